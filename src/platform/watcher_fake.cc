/*
 * Simulates folder watchers in memory. make_watcher appends an entry to a State shared by the
 * factory and its watchers, and each watcher reaches its own entry by index. Watching a folder
 * only records its path; deliver looks for that path among the live entries and runs the callback
 * found.
 */
#include "platform/watcher_fake.h"

#include <utility>

namespace platform {

// Entries are marked dead but not erased, so the index a watcher holds stays valid.
struct FakeWatcherFactory::State {
  struct Entry {
    std::vector<std::filesystem::path> folders;
    WatchCallback callback;
    bool alive = true;
  };
  std::mutex mu;
  bool refuse_make = false;   // Guarded by mu.
  bool refuse_watch = false;  // Guarded by mu.
  std::vector<Entry> entries; // Guarded by mu. in the order made
};

namespace {

class FakeFolderWatcher final : public FolderWatcher {
 public:
  FakeFolderWatcher(std::shared_ptr<FakeWatcherFactory::State> state, std::size_t index)
      : state_(std::move(state)), index_(index) {}
  ~FakeFolderWatcher() override {
    // Declared before the lock, so it is destroyed after the mutex is released: destructors of
    // what the callback holds may then use the factory without a deadlock.
    WatchCallback dropped;
    std::lock_guard lock(state_->mu);
    auto& entry = state_->entries[index_];
    entry.alive = false;
    dropped = std::move(entry.callback);
  }

  std::expected<void, Error> watch_recursive(const std::filesystem::path& folder) override {
    std::lock_guard lock(state_->mu);
    if (state_->refuse_watch) {
      return std::unexpected(make_error(ErrorKind::kNoSpace, "No space left on device",
                                        "inotify_add_watch " + folder.string()));
    }
    state_->entries[index_].folders.push_back(folder);
    return {};
  }

 private:
  // Shared ownership, so a watcher may outlive its factory.
  std::shared_ptr<FakeWatcherFactory::State> state_;
  std::size_t index_;
};

}  // namespace

FakeWatcherFactory::FakeWatcherFactory() : state_(std::make_shared<State>()) {}
FakeWatcherFactory::~FakeWatcherFactory() = default;

std::expected<std::unique_ptr<FolderWatcher>, Error> FakeWatcherFactory::make_watcher(WatchCallback callback) {
  std::lock_guard lock(state_->mu);
  if (state_->refuse_make) return std::unexpected(make_error(ErrorKind::kIo, "Too many open files", "inotify_init1"));
  state_->entries.push_back(State::Entry{{}, std::move(callback), true});
  // Still under the lock, so the last entry is the one just added.
  return std::make_unique<FakeFolderWatcher>(state_, state_->entries.size() - 1);
}

void FakeWatcherFactory::refuse_make(bool refuse) {
  std::lock_guard lock(state_->mu);
  state_->refuse_make = refuse;
}

void FakeWatcherFactory::refuse_watch(bool refuse) {
  std::lock_guard lock(state_->mu);
  state_->refuse_watch = refuse;
}

std::size_t FakeWatcherFactory::made() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

std::vector<std::filesystem::path> FakeWatcherFactory::live_folders() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::filesystem::path> out;
  for (const auto& entry : state_->entries) {
    if (entry.alive) out.insert(out.end(), entry.folders.begin(), entry.folders.end());
  }
  return out;
}

bool FakeWatcherFactory::deliver(const std::filesystem::path& folder, const WatchNotice& notice) {
  // Copied under the lock but called without it, so the callback may use the factory itself.
  WatchCallback callback;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& entry : state_->entries) {
      if (!entry.alive) continue;
      for (const auto& watched : entry.folders) {
        // Paths are compared as written, so "/a/b" does not match "/a/b/". The search goes on
        // after a match: of several live watchers of one folder, the last made is called.
        if (watched == folder) callback = entry.callback;
      }
    }
  }
  if (!callback) return false;
  callback(notice);
  return true;
}

}  // namespace platform
