#include "download/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  const int dir_fd = ::dirfd(listing);
  while (const dirent* item = ::readdir(listing)) {
    const auto owner = temp_download_owner(item->d_name);
    if (!owner || !platform::left_by_ended_process(*owner, self, running)) continue;
    // Looked at and removed through the folder's descriptor, by its name in there: a link is seen
    // as a link, and unlinkat never removes a folder, nor anything a link points to.
    struct stat st {};
    if (::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dir_fd, item->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace download
