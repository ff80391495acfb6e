#include "file_sync/settings/save_state.h"

#include <algorithm>
#include <optional>

#include "file_sync/settings/state_file.h"
#include "platform/fs.h"

namespace file_sync {

bool save_sync_state(SyncShared& shared, const Account& account, const SyncState& state,
                     const std::filesystem::path& path) {
  std::optional<platform::Error> failure;
  {
    auto accounts = shared.accounts.lock();
    const bool configured = std::any_of(accounts->begin(), accounts->end(), [&](const Account& a) {
      return a.api_base == account.api_base && a.device_id == account.device_id;
    });
    if (!configured) return false;
    if (path.has_parent_path()) {
      if (auto made = platform::create_dir_all(path.parent_path()); !made) failure = made.error();
    }
    if (!failure) {
      const std::string text = sync_state_text(state);
      // A fresh temporary file, flushed before the rename: after a crash the state file is the
      // old or the new text, and a planted link at the temporary name is never followed.
      auto written = platform::write_file_atomic(path, text, 0666, platform::fixed_temp_name(path));
      if (!written) failure = written.error();
    }
  }
  if (!failure) return true;
  auto status = shared.status.lock();
  (*status)[account.workspace_id].problems.push_back(Problem{"", "local", failure->to_string()});
  return false;
}

}  // namespace file_sync
