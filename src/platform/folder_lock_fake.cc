#include "platform/folder_lock_fake.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace platform {

struct FakeFolderLocks::State {
  mutable std::mutex mu;
  std::set<std::filesystem::path> held;  // Guarded by mu.
  std::optional<Error> failure;           // Guarded by mu.
};

namespace {

// Lets its folder go when dropped; the table outlives the factory if need be.
class FakeLock final : public FolderLock {
 public:
  FakeLock(std::shared_ptr<FakeFolderLocks::State> state, std::filesystem::path folder)
      : state_(std::move(state)), folder_(std::move(folder)) {}
  ~FakeLock() override {
    std::lock_guard lock(state_->mu);
    state_->held.erase(folder_);
  }

 private:
  std::shared_ptr<FakeFolderLocks::State> state_;
  std::filesystem::path folder_;
};

}  // namespace

FakeFolderLocks::FakeFolderLocks() : state_(std::make_shared<State>()) {}
FakeFolderLocks::~FakeFolderLocks() = default;

std::expected<std::unique_ptr<FolderLock>, Error> FakeFolderLocks::try_lock(const std::filesystem::path& folder,
                                                                           const std::filesystem::path&) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(error_from_errno(ENOENT, "open " + folder.string()));
  const std::filesystem::path key = std::filesystem::canonical(folder, ec);
  std::lock_guard lock(state_->mu);
  if (state_->failure) return std::unexpected(*state_->failure);
  if (!state_->held.insert(key).second) return nullptr;
  return std::make_unique<FakeLock>(state_, key);
}

void FakeFolderLocks::fail_with(std::optional<Error> error) {
  std::lock_guard lock(state_->mu);
  state_->failure = std::move(error);
}

bool FakeFolderLocks::held(const std::filesystem::path& folder) const {
  std::error_code ec;
  const std::filesystem::path key = std::filesystem::canonical(folder, ec);
  std::lock_guard lock(state_->mu);
  return state_->held.contains(key);
}

}  // namespace platform
