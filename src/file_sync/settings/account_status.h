// What one account is doing and has done, as the page and the tray show it, and the user's queued
// answers to held deletions. Plain values, deep-copied out of SyncShared (shared.h) under its
// `status` and `decisions` locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_sync/settings/sync_state.h"

namespace file_sync {

// Something that did not sync. `path` is relative to the sync folder ("/"-separated), empty when
// the problem concerns the whole account.
struct Problem {
  std::string path;
  std::string code;
  std::string message;

  friend bool operator==(const Problem&, const Problem&) = default;
};

// One held item: a folder or a file by its service id.
struct HoldItem {
  bool is_folder = false;
  std::int64_t id = 0;

  friend bool operator==(const HoldItem&, const HoldItem&) = default;
};

// A group of deletions waiting for the user's decision. `side` is where the deletions were found:
// "computer" (deleted on this computer) or "korvi" (deleted in the web application).
struct Hold {
  std::vector<std::string> paths;  // for display
  std::string key;                 // named by file_sync_decide
  std::vector<HoldItem> items;
  std::string side;
  std::uint64_t files = 0;
  std::uint64_t folders = 0;

  friend bool operator==(const Hold&, const Hold&) = default;
};

// The user's answer to a hold. keep = true: keep the items (or put them back); false: delete them
// on the other side too.
struct Decision {
  std::vector<HoldItem> items;
  std::string side;
  bool keep = false;

  friend bool operator==(const Decision&, const Decision&) = default;
};

enum class AccountState { kIdle, kPaused, kSyncing, kRevoked, kOffline, kNoAccess, kError };

// "idle", "paused", "syncing", "revoked", "offline", "no_access", "error".
std::string_view account_state_text(AccountState state);

// A top-level folder of the workspace as of the last completed run.
struct TopFolder {
  std::int64_t id = 0;
  std::string name;

  friend bool operator==(const TopFolder&, const TopFolder&) = default;
};

// The value of the status map. A default-constructed entry is the one created on first write.
struct AccountStatus {
  std::optional<std::int64_t> last_synced_at;  // ms since 1970 (UTC)
  std::vector<Problem> problems;
  std::vector<TopFolder> top_folders;  // ignored names left out, in name order
  std::vector<Hold> holds;
  std::vector<Activity> recent;        // copy of the state's activity: at most 200, oldest first
  std::optional<std::string> current;  // the item being transferred now
  AccountState state = AccountState::kIdle;
  std::uint64_t synced_files = 0;

  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

}  // namespace file_sync
