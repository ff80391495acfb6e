#include "file_sync/settings/leftovers.h"

#include <optional>
#include <string>
#include <system_error>

#include "file_sync/settings/config.h"
#include "file_sync/settings/state_file.h"
#include "file_sync/settings/token_store.h"
#include "platform/fs.h"

namespace file_sync {

void remove_store_leftovers(const std::filesystem::path& data_dir, const std::function<bool(std::int64_t)>& running) {
  platform::remove_leftover_temp_files(data_dir / kConfigFileName, running);
  platform::remove_leftover_temp_files(data_dir / kTokenFileName, running);
  // State files are one per account, also of accounts no longer configured: each temporary name
  // found names its own state file.
  const std::filesystem::path states = data_dir / kStateFolderName;
  std::error_code error;
  for (std::filesystem::directory_iterator it(states, error), end; !error && it != end; it.increment(error)) {
    const auto target = platform::fixed_temp_target(it->path().filename().string());
    if (target && target->ends_with(".json")) platform::remove_leftover_temp_files(states / *target, running);
  }
}

}  // namespace file_sync
