/*
 * Maps an account's state to fixed lower-case text; the views point at string literals, so they
 * stay valid for the whole run.
 */
#include "file_sync/settings/account_status.h"

namespace file_sync {

std::string_view account_state_text(AccountState state) {
  switch (state) {
    case AccountState::kIdle: return "idle";
    case AccountState::kPaused: return "paused";
    case AccountState::kSyncing: return "syncing";
    case AccountState::kRevoked: return "revoked";
    case AccountState::kOffline: return "offline";
    case AccountState::kNoAccess: return "no_access";
    case AccountState::kError: return "error";
  }
  // Reached only by a value that matches no case; having no default label lets compilers warn
  // about an enumerator left out.
  return "idle";
}

}  // namespace file_sync
