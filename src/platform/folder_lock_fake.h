// Folder locks for tests: held in a table of this object instead of on disk, so that two workers
// given the same FakeFolderLocks behave as two processes would. A folder is known by its device
// and inode, as by the real locks. A folder that does not exist is
// kNotFound, as for the real locks. Tests may make the next attempts fail. Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/folder_lock.h"

namespace platform {

class FakeFolderLocks final : public FolderLocks {
 public:
  FakeFolderLocks();
  ~FakeFolderLocks() override;

  std::expected<std::unique_ptr<FolderLock>, Error> try_lock(const std::filesystem::path& folder,
                                                            const std::filesystem::path& fallback_dir) override;

  // Makes later try_lock calls fail with `error` (none: succeed again).
  void fail_with(std::optional<Error> error);
  // Whether some lock object holds `folder`.
  bool held(const std::filesystem::path& folder) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
