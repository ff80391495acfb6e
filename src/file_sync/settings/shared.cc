/*
 * Wakes the worker and records the outcome of a sync in the status map. Each status function makes
 * its whole change under one `status` lock, so readers never see a state beside problems from a
 * half-made update.
 */
#include "file_sync/settings/shared.h"

namespace file_sync {

void wake_sync(SyncShared& shared) {
  {
    auto wake = shared.wake.lock();
    wake->wake_now = true;
  }
  shared.wake_signal.notify_all();
}

void set_status_from_error(SyncShared& shared, std::int64_t workspace_id, const SyncError& error) {
  auto status = shared.status.lock();
  AccountStatus& entry = (*status)[workspace_id];
  struct Apply {
    AccountStatus& entry;
    const SyncError& error;
    void operator()(const Offline&) const { entry.state = AccountState::kOffline; }
    void operator()(const Revoked&) const { entry.state = AccountState::kRevoked; }
    void operator()(const NoAccess&) const { entry.state = AccountState::kNoAccess; }
    void operator()(const Stopped&) const { entry.state = AccountState::kPaused; }
    void operator()(const Api&) const { fail(); }
    void operator()(const Local&) const { fail(); }
    void fail() const {
      entry.state = AccountState::kError;
      // Discards problems gathered earlier; the four overloads above leave the list as it was.
      entry.problems.assign(1, Problem{"", error_code(error), error_message(error)});
    }
  };
  // There is no catch-all overload, so a new kind of error does not compile until it is given a
  // state.
  std::visit(Apply{entry, error}, error);
  entry.current.reset();
}

void set_idle_status(SyncShared& shared, std::int64_t workspace_id) {
  auto status = shared.status.lock();
  AccountStatus& entry = (*status)[workspace_id];
  entry.state = AccountState::kIdle;
  entry.problems.clear();
}

}  // namespace file_sync
