/*
 * Makes and recognises the names of hidden download files and clears out those whose process has
 * ended; maker and recogniser must agree on the prefix and on one number after the process id, or
 * leftovers stay unrecognised.
 */
#include "download/temp_files.h"

#include "platform/fs.h"

namespace download {
namespace {

constexpr std::string_view kTempPrefix = ".korvi-download-";

}  // namespace

std::string temp_download_name(std::int64_t pid, std::uint64_t n) {
  return platform::process_temp_name(kTempPrefix, pid, {n});
}

std::optional<std::int64_t> temp_download_owner(std::string_view name) {
  return platform::process_temp_owner(name, kTempPrefix, 1);
}

void remove_leftover_downloads(const std::filesystem::path& folder, std::int64_t self,
                               const std::function<bool(std::int64_t)>& running) {
  if (folder.empty()) return;
  // A folder or a link of such a name is not ours.
  platform::remove_named_items(
      folder,
      [&](std::string_view name) {
        const auto owner = temp_download_owner(name);
        // A name without an owner stops here, before the dereference, and is kept.
        return owner && platform::left_by_ended_process(*owner, self, running);
      },
      platform::RemovableItems::kRegularFiles);
}

}  // namespace download
