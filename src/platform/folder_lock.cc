#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "platform/fs.h"

namespace platform {
namespace {

std::atomic<bool> simulate_refused{false};

class FlockLock final : public FolderLock {
 public:
  FlockLock(UniqueFd fd, const struct stat& folder) : fd_(std::move(fd)), device_(folder.st_dev), inode_(folder.st_ino) {}

  bool holds(const std::filesystem::path& folder) const override {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  }

 private:
  UniqueFd fd_;  // the lock lasts while it is open
  dev_t device_;
  ino_t inode_;
};

// An exclusive flock on `fd` without waiting: the lock holding `fd`, taken for the folder of
// status `folder`, or a null lock when another holder has it; none when the file system refuses
// it (errno says why).
std::optional<std::unique_ptr<FolderLock>> exclusive_flock(UniqueFd& fd, const struct stat& folder,
                                                           bool simulated_refusal) {
  if (simulated_refusal) {
    errno = EBADF;  // what NFS answers for a lock on a folder, which opens for reading only
    return std::nullopt;
  }
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::make_unique<FlockLock>(std::move(fd), folder);
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unique_ptr<FolderLock>();
    return std::nullopt;
  }
}

std::unexpected<Error> lock_error(std::string_view call, const std::filesystem::path& path) {
  const int code = errno;
  return std::unexpected(error_from_errno(code, fmt::format("{} {}", call, path.string())));
}

class SystemFolderLocks final : public FolderLocks {
 public:
  std::expected<std::unique_ptr<FolderLock>, Error> try_lock(const std::filesystem::path& folder,
                                                            const std::filesystem::path& fallback_dir) override {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return lock_error("open", folder);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return lock_error("stat", folder);
    if (auto answer = exclusive_flock(dir, st, simulate_refused.load())) return std::move(*answer);
    if (auto made = create_dir_all(fallback_dir); !made) return std::unexpected(made.error());
    const std::filesystem::path file =
        fallback_dir / fmt::format("sync-folder-{}-{}.lock", static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino));
    UniqueFd lock(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return lock_error("open", file);
    if (auto answer = exclusive_flock(lock, st, false)) return std::move(*answer);
    return lock_error("lock", file);
  }
};

}  // namespace

FolderLocks& system_folder_locks() {
  static SystemFolderLocks locks;
  return locks;
}

void simulate_folder_locks_refused(bool refused) { simulate_refused.store(refused); }

}  // namespace platform
