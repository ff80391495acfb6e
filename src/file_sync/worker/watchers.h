// The folder watchers of the synced folders and the local-change wake-ups they give the worker.
//
// The watcher map belongs to the worker thread: update_watchers and ensure_watcher run only there.
// on_watch_event and note_local_change run on the watchers' threads (or any thread) and take only the
// wake mutex of SyncShared, for one short write each, broadcasting the wake signal after unlocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/watcher.h"

namespace file_sync {

// What a watcher's callback tells the worker about its root, beside the wake-up: whether the
// watcher failed, and when it last noted a change. Written on the watcher's thread and read on the
// worker's, without a lock.
class WatchHealth {
 public:
  void note_change(platform::MonotonicTime at) { last_change_.store(at.time_since_epoch().count()); }
  void note_error() { failed_.store(true); }
  bool failed() const { return failed_.load(); }
  // Whether a change was noted at or after `since`.
  bool changed_since(platform::MonotonicTime since) const {
    const auto last = last_change_.load();
    return last != kNone && last >= since.time_since_epoch().count();
  }

 private:
  static constexpr platform::Duration::rep kNone = std::numeric_limits<platform::Duration::rep>::min();
  std::atomic<bool> failed_{false};
  std::atomic<platform::Duration::rep> last_change_{kNone};
};

// One root's watcher, with what the worker needs to know to trust it.
struct WatchedRoot {
  std::unique_ptr<platform::FolderWatcher> watcher;
  std::shared_ptr<WatchHealth> health;
  platform::MonotonicTime since;  // from then on it watched the whole tree
  bool sees_all_changes = false;  // the root's file system tells the watcher of every change
  // The folder the root led to just before it was watched (device and inode count).
  std::optional<platform::FileStamp> folder;
};

// Keyed by watch_key of the root, so "a//b/" and "a/b" are one root.
using WatcherMap = std::map<std::filesystem::path, WatchedRoot>;

// The type of the file system that holds a folder (statfs), as the worker asks it.
using FileSystemTypeFunction =
    std::function<std::expected<std::uint64_t, platform::Error>(const std::filesystem::path& folder)>;

// Where file systems are mounted, as the worker asks it.
using MountPointsFunction = std::function<std::expected<std::vector<std::filesystem::path>, platform::Error>()>;

// Whether a file system is mounted somewhere inside `root` (at the root itself does not count): what
// the root's file system tells its watcher says nothing of it. Also true when the links in `root`
// cannot be resolved or the mounts cannot be listed.
bool mounted_inside(const std::filesystem::path& root, const MountPointsFunction& mount_points);

// The path made of the non-empty components of `root`.
std::filesystem::path watch_key(const std::filesystem::path& root);

// Takes and clears reset_watchers (wake lock). When it was set every watcher goes; otherwise each
// watcher whose root is no unpaused account's root of the snapshot.
void update_watchers(SyncShared& shared, const std::vector<Account>& snapshot, WatcherMap& watchers);

// After an attempt: a watcher for `root` unless there is one or the root is not a folder (a link to
// a folder counts). A watcher that cannot be made or cannot cover the tree is discarded silently;
// the next attempt tries again. The callback keeps a reference to `shared`. The file system of the
// root is asked once per watcher.
void ensure_watcher(const std::filesystem::path& root, const std::shared_ptr<SyncShared>& shared,
                    WatcherMap& watchers, platform::WatcherFactory& factory, const platform::Clock& clock,
                    const FileSystemTypeFunction& file_system_type);

// Whether `root` still leads to the folder its watcher watches: a link led elsewhere, or a file
// system mounted over it, changes nothing the watcher sees.
bool watches_folder_at(const WatchedRoot& watched, const std::filesystem::path& root);

// A watcher's callback: an error asks for all watchers to be rebuilt and wakes the worker; access
// events do nothing; any other event wakes it unless the final name of every path is valid UTF-8
// and ignored by sync, `root` (the watched folder, whatever its name) aside. `health`, when given,
// hears of the error or of the change first. Touches no file.
void on_watch_event(SyncShared& shared, const platform::Clock& clock, const platform::WatchNotice& notice,
                    WatchHealth* health = nullptr, const std::filesystem::path& root = {});

// last_change := now (wake lock), then a broadcast of the wake signal.
void note_local_change(SyncShared& shared, const platform::Clock& clock);

}  // namespace file_sync
