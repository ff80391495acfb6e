// Exclusive locks that keep a folder to one process: while one lock object holds a folder, no other
// process, and no other lock object of this process, gets it. A lock is held until its object goes
// away or the process ends; its descriptors are not passed to programs this process starts.
// FolderLocks may be used from any thread; a FolderLock belongs to whoever holds it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "platform/error.h"

namespace platform {

// A held lock; dropping it lets the folder go. It holds the folder it was taken on: one removed
// and made anew under the same name is another folder, which it does not hold.
class FolderLock {
 public:
  virtual ~FolderLock() = default;
  // Whether `folder` (links followed) is still the folder this lock was taken on.
  virtual bool holds(const std::filesystem::path& folder) const = 0;
};

class FolderLocks {
 public:
  virtual ~FolderLocks() = default;
  // Takes the lock of `folder` (links followed) without waiting. A null lock: another holder has
  // it. Where the folder's file system takes no lock on the folder itself (NFS, for one), the lock
  // is a file in `fallback_dir` named by the folder's device and inode
  // ("sync-folder-{device}-{inode}.lock"; the folder is made when missing), which holds only among
  // processes that share that folder. An error: the folder cannot be opened (kNotFound when it is
  // not there), or neither lock can be taken at all.
  virtual std::expected<std::unique_ptr<FolderLock>, Error> try_lock(const std::filesystem::path& folder,
                                                                    const std::filesystem::path& fallback_dir) = 0;
};

// flock(2) on an open descriptor of the folder, else on the lock file.
FolderLocks& system_folder_locks();

// For tests: makes this process's locks on folders themselves fail as on a file system that takes
// none, so that the lock files stand in; off again with false.
void simulate_folder_locks_refused(bool refused);

}  // namespace platform
