#include "platform/folder_lock_fake.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "platform/fs.h"

namespace platform {

// A folder by its device and inode, as the real locks know it: not by its name, which a folder
// made anew takes over.
using FolderKey = std::pair<std::uint64_t, std::uint64_t>;

struct FakeFolderLocks::State {
  mutable std::mutex mu;
  std::set<FolderKey> held;       // Guarded by mu.
  std::optional<Error> failure;   // Guarded by mu.
};

namespace {

std::optional<FolderKey> key_of(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderKey{st.st_dev, st.st_ino};
}

// Lets its folder go when dropped; the table outlives the factory if need be. It keeps the folder
// open, as the real lock does, so that a folder made anew never gets the held one's inode.
class FakeLock final : public FolderLock {
 public:
  FakeLock(std::shared_ptr<FakeFolderLocks::State> state, FolderKey key, UniqueFd folder)
      : state_(std::move(state)), key_(key), folder_(std::move(folder)) {}
  ~FakeLock() override {
    std::lock_guard lock(state_->mu);
    state_->held.erase(key_);
  }
  bool holds(const std::filesystem::path& folder) const override { return key_of(folder) == key_; }

 private:
  std::shared_ptr<FakeFolderLocks::State> state_;
  FolderKey key_;
  UniqueFd folder_;
};

}  // namespace

FakeFolderLocks::FakeFolderLocks() : state_(std::make_shared<State>()) {}
FakeFolderLocks::~FakeFolderLocks() = default;

std::expected<std::unique_ptr<FolderLock>, Error> FakeFolderLocks::try_lock(const std::filesystem::path& folder,
                                                                           const std::filesystem::path&) {
  UniqueFd open_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto key = open_folder ? key_of(folder) : std::nullopt;
  if (!key) return std::unexpected(error_from_errno(ENOENT, "open " + folder.string()));
  std::lock_guard lock(state_->mu);
  if (state_->failure) return std::unexpected(*state_->failure);
  if (!state_->held.insert(*key).second) return nullptr;
  return std::make_unique<FakeLock>(state_, *key, std::move(open_folder));
}

void FakeFolderLocks::fail_with(std::optional<Error> error) {
  std::lock_guard lock(state_->mu);
  state_->failure = std::move(error);
}

bool FakeFolderLocks::held(const std::filesystem::path& folder) const {
  const auto key = key_of(folder);
  std::lock_guard lock(state_->mu);
  return key && state_->held.contains(*key);
}

}  // namespace platform
