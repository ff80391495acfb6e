/*
 * Turns the error that ended an attempt into marks on the account's record, which hold back later
 * attempts, and into its shared status.
 */
#include "file_sync/worker/account_runtime.h"

namespace file_sync {

bool record_attempt_error(SyncShared& shared, const Account& account, AccountRuntime& runtime,
                          const SyncError& error, platform::MonotonicTime now) {
  if (std::holds_alternative<NoAccess>(error)) runtime.next_attempt = now + kNoAccessPause;
  if (std::holds_alternative<Revoked>(error)) runtime.revoked_mark = true;
  set_status_from_error(shared, account.workspace_id, error);
  return false;
}

}  // namespace file_sync
