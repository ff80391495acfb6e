// Folder watchers: a watcher calls one callback with each change below the folders it watches, or
// with an error when it can no longer tell what changed. On Linux it is inotify
// (watcher_inotify.cc); tests use FakeWatcherFactory (watcher_fake.h), which they drive by hand.
//
// A watcher calls its callback on a thread of its own, one call at a time, with full paths. Dropping
// the watcher stops its events: when its destructor returns, the callback has returned for the last
// time and has been destroyed. The destructor must not run on the watcher's own thread (from inside
// the callback). Making and dropping watchers may happen on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

enum class WatchEventKind {
  kAny,     // something changed; the watcher cannot say what
  kAccess,  // read, opened or closed without a change
  kCreate,  // made, or moved in
  kModify,  // content or attributes changed
  kRemove,  // deleted, or moved away
  kOther,
};

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::kAny;
  std::vector<std::filesystem::path> paths;  // absolute, below a watched folder (or the folder)

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

// Why a watcher stopped knowing what happened below its folders.
struct WatchError {
  enum class Kind {
    kOverflow,  // the system dropped events
    kRootLost,  // a watched folder was deleted, moved away or unmounted
    kLimit,     // the system's limits keep it from watching a folder that appeared
    kIo,        // the watcher could not read its events
  };
  Kind kind = Kind::kIo;
  std::filesystem::path path;  // the watched folder concerned, when known
  std::string message;

  friend bool operator==(const WatchError&, const WatchError&) = default;
};

// One call of a watcher's callback: an event, or an error.
using WatchNotice = std::expected<WatchEvent, WatchError>;
using WatchCallback = std::function<void(const WatchNotice&)>;

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  // Watches `folder` and everything below it: folders made or moved in later are watched as they
  // appear, folders that go are dropped. Fails when the folder cannot be watched, and also when the
  // system's limits keep the watcher from covering the whole tree (a partly watched tree would miss
  // changes without saying so); folders below that cannot be read are left out silently until a
  // change of their attributes lets them be read. A folder that appears later and cannot be watched
  // for the same reason is reported as an error.
  virtual std::expected<void, Error> watch_recursive(const std::filesystem::path& folder) = 0;
};

class WatcherFactory {
 public:
  virtual ~WatcherFactory() = default;
  // A watcher that watches nothing yet and will call `callback`. Fails when the system has no
  // watcher left to give (too many open).
  virtual std::expected<std::unique_ptr<FolderWatcher>, Error> make_watcher(WatchCallback callback) = 0;
};

// Whether a watcher hears of every change on a file system of this type (a statfs f_type): true
// for the local disk file systems (ext2/3/4, btrfs, xfs, f2fs, zfs, bcachefs) and tmpfs. Network
// and user-space file systems (NFS, CIFS, FUSE), overlays and unknown types change without telling
// it, or tell it only of what this computer did.
bool watcher_sees_all_changes(std::uint64_t file_system_type);

// The inotify watchers.
class InotifyWatcherFactory final : public WatcherFactory {
 public:
  std::expected<std::unique_ptr<FolderWatcher>, Error> make_watcher(WatchCallback callback) override;
};

// The process-wide inotify factory.
WatcherFactory& system_watchers();

}  // namespace platform
