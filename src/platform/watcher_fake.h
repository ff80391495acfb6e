// A folder watcher for tests: it watches nothing on disk. Tests see which watchers are alive and
// for which folders, make the next watchers fail, and deliver events and errors to a live watcher
// by hand, on the calling thread. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/watcher.h"

namespace platform {

class FakeWatcherFactory final : public WatcherFactory {
 public:
  FakeWatcherFactory();
  ~FakeWatcherFactory() override;

  std::expected<std::unique_ptr<FolderWatcher>, Error> make_watcher(WatchCallback callback) override;

  // Makes later make_watcher calls fail (as when too many are open).
  void refuse_make(bool refuse);
  // Makes later watch_recursive calls fail (as at the system's watch limit).
  void refuse_watch(bool refuse);

  // How many watchers were made, dropped ones included.
  std::size_t made() const;
  // The folders of the live watchers, one entry per watch, in the order the watchers were made.
  std::vector<std::filesystem::path> live_folders() const;
  // Calls the callback of the live watcher of `folder` (as it was given to watch_recursive) with
  // `notice`. False when no live watcher watches it.
  bool deliver(const std::filesystem::path& folder, const WatchNotice& notice);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
