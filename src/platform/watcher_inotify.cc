// The inotify watcher. Each folder of a watched tree has a watch of its own, since inotify does not
// watch below one folder. The thread reads the events, keeps the watches in step with folders that
// come and go, and calls the callback without holding the watcher's lock.
//
// Access events (open, read, close without writing) are not asked for: nothing here needs them, and
// every read of a synced file, the engine's own among them, would wake the thread.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/fs.h"
#include "platform/watcher.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Limits of the system: the watcher cannot cover the tree, whichever folder it is. Out of watches
// (ENOSPC) or memory, or of descriptors to list a folder with (EMFILE, ENFILE): the folder itself
// may be readable, so it cannot be passed over as one that is not.
bool is_limit(int code) { return code == ENOSPC || code == ENOMEM || code == EMFILE || code == ENFILE; }

// Opens `folder` for listing: none when it went meanwhile or cannot be read, an error when the
// system's limits refuse it.
std::expected<DIR*, Error> open_listing(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (is_limit(code)) return std::unexpected(error_from_errno(code, "open " + folder.string()));
    return nullptr;
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int code = errno;
    ::close(fd);
    if (is_limit(code)) return std::unexpected(error_from_errno(code, "fdopendir " + folder.string()));
  }
  return listing;
}

WatchEventKind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return WatchEventKind::kCreate;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) return WatchEventKind::kRemove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return WatchEventKind::kModify;
  if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) return WatchEventKind::kAccess;
  return WatchEventKind::kOther;
}

bool is_below_or_at(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(UniqueFd inotify, UniqueFd stop, WatchCallback callback)
      : inotify_(std::move(inotify)), stop_(std::move(stop)), callback_(std::move(callback)) {}

  ~InotifyWatcher() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  std::expected<void, Error> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(error_from_errno(e.code().value(), "start the watcher thread"));
    }
    return {};
  }

  std::expected<void, Error> watch_recursive(const fs::path& folder) override {
    std::vector<WatchNotice> ignored;
    std::lock_guard lock(mu_);
    // The folder itself may be a link to a folder; links below it are not followed.
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kChangeMask | IN_ONLYDIR);
    if (wd < 0) return std::unexpected(error_from_errno(errno, "inotify_add_watch " + folder.string()));
    roots_.insert(wd);
    remember(wd, folder);
    return add_below(folder, /*initial=*/true, ignored);
  }

 private:
  void remember(int wd, const fs::path& path) {
    if (auto old = watched_.find(wd); old != watched_.end()) by_path_.erase(old->second);
    watched_[wd] = path;
    by_path_[path] = wd;
  }

  void forget(int wd) {
    auto it = watched_.find(wd);
    if (it == watched_.end()) return;
    by_path_.erase(it->second);
    watched_.erase(it);
  }

  // Watches every folder below `top` (already watched). A system limit fails the whole: a tree
  // watched in part would miss changes without saying so, and those who trust the watcher would not
  // look. That holds for a folder that cannot be listed for want of descriptors as for one that
  // cannot be watched. A folder that went meanwhile or cannot be read is passed over. With
  // `initial` false, the items found are reported as created, since they may have come before the
  // watch.
  std::expected<void, Error> add_below(const fs::path& top, bool initial, std::vector<WatchNotice>& out) {
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
      const fs::path dir = std::move(pending.back());
      pending.pop_back();
      auto opened = open_listing(dir);
      if (!opened) return std::unexpected(std::move(opened.error()));
      DIR* listing = *opened;
      if (listing == nullptr) continue;
      const int fd = ::dirfd(listing);
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path child = dir / name;
        if (!initial) out.push_back(WatchEvent{WatchEventKind::kCreate, {child}});
        if (!is_folder(fd, *entry)) continue;
        auto watched = watch_folder(child);
        if (!watched) {
          ::closedir(listing);
          return std::unexpected(std::move(watched.error()));
        }
        if (*watched) pending.push_back(std::move(child));
      }
      ::closedir(listing);
    }
    return {};
  }

  static bool is_folder(int dir_fd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  // Watches `folder` itself, a link there not followed: false when it went meanwhile or cannot be
  // read, an error when the system's limits refuse it.
  std::expected<bool, Error> watch_folder(const fs::path& folder) {
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kChangeMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      const int code = errno;
      if (is_limit(code)) return std::unexpected(error_from_errno(code, "inotify_add_watch " + folder.string()));
      return false;
    }
    remember(wd, folder);
    return true;
  }

  // A folder that appeared (or could not be read before): watched with everything below it, which
  // is reported as created. One that is not there or cannot be read is passed over.
  std::expected<void, Error> watch_appeared(const fs::path& folder, std::vector<WatchNotice>& out) {
    auto watched = watch_folder(folder);
    if (!watched) return std::unexpected(std::move(watched.error()));
    if (!*watched) return {};
    return add_below(folder, /*initial=*/false, out);
  }

  // After the attributes of `folder` changed: new permissions may let it, or the folders right in
  // it, be read where the walk had to pass over them, and what is in them must not go unreported.
  std::expected<void, Error> watch_left_out(const fs::path& folder, std::vector<WatchNotice>& out) {
    if (!by_path_.contains(folder)) return watch_appeared(folder, out);
    auto opened = open_listing(folder);
    if (!opened) return std::unexpected(std::move(opened.error()));
    DIR* listing = *opened;
    if (listing == nullptr) return {};
    const int fd = ::dirfd(listing);
    std::vector<fs::path> left_out;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || !is_folder(fd, *entry)) continue;
      fs::path child = folder / name;
      if (!by_path_.contains(child)) left_out.push_back(std::move(child));
    }
    ::closedir(listing);
    for (const fs::path& child : left_out) {
      if (auto added = watch_appeared(child, out); !added) return added;
    }
    return {};
  }

  void forget_tree(const fs::path& top) {
    for (auto it = by_path_.lower_bound(top); it != by_path_.end() && is_below_or_at(it->first, top);) {
      ::inotify_rm_watch(inotify_.get(), it->second);
      watched_.erase(it->second);
      it = by_path_.erase(it);
    }
  }

  // What one inotify event means, appended to `out`. Runs under mu_.
  void handle(const inotify_event& ev, std::vector<WatchNotice>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back(std::unexpected(WatchError{WatchError::Kind::kOverflow, {}, "the system dropped events"}));
      return;
    }
    const auto it = watched_.find(ev.wd);
    if (it == watched_.end()) return;  // a watch dropped meanwhile
    const fs::path dir = it->second;
    if (roots_.contains(ev.wd) && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
      lost_ = true;
      out.push_back(std::unexpected(WatchError{WatchError::Kind::kRootLost, dir, "the watched folder is gone"}));
      return;
    }
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
      // A folder below went; its parent reports the deletion itself (an unmount it does not).
      forget(ev.wd);
      if (ev.mask & IN_UNMOUNT) out.push_back(WatchEvent{WatchEventKind::kAny, {dir}});
      return;
    }
    if (ev.mask & IN_MOVE_SELF) return;  // its parent reports the move
    const fs::path path = ev.len > 0 && ev.name[0] != '\0' ? dir / ev.name : dir;
    out.push_back(WatchEvent{kind_of(ev.mask), {path}});
    if (!(ev.mask & IN_ISDIR)) return;
    if (ev.mask & IN_MOVED_FROM) forget_tree(path);
    std::expected<void, Error> added;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      added = watch_appeared(path, out);
    } else if (ev.mask & IN_ATTRIB) {
      added = watch_left_out(path, out);
    }
    if (!added) out.push_back(std::unexpected(WatchError{WatchError::Kind::kLimit, path, added.error().to_string()}));
  }

  void run() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{stop_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        deliver({std::unexpected(WatchError{WatchError::Kind::kIo, {}, std::strerror(errno)})});
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        deliver({std::unexpected(WatchError{WatchError::Kind::kIo, {}, std::strerror(errno)})});
        return;
      }
      std::vector<WatchNotice> notices;
      {
        std::lock_guard lock(mu_);
        for (ssize_t at = 0; at < got;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + at);
          if (!lost_) handle(*ev, notices);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      deliver(notices);
    }
  }

  void deliver(const std::vector<WatchNotice>& notices) {
    for (const WatchNotice& notice : notices) callback_(notice);
  }

  UniqueFd inotify_;
  UniqueFd stop_;  // an eventfd; written once to end the thread
  WatchCallback callback_;
  std::thread thread_;
  std::mutex mu_;
  std::unordered_map<int, fs::path> watched_;  // Guarded by mu_. wd -> folder
  std::map<fs::path, int> by_path_;            // Guarded by mu_. folder -> wd
  std::unordered_set<int> roots_;              // Guarded by mu_.
  bool lost_ = false;                          // Guarded by mu_. a root went: nothing more is reported
};

}  // namespace

std::expected<std::unique_ptr<FolderWatcher>, Error> InotifyWatcherFactory::make_watcher(WatchCallback callback) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(error_from_errno(errno, "inotify_init1"));
  UniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop) return std::unexpected(error_from_errno(errno, "eventfd"));
  auto watcher = std::make_unique<InotifyWatcher>(std::move(inotify), std::move(stop), std::move(callback));
  if (auto started = watcher->start(); !started) return std::unexpected(started.error());
  return watcher;
}

WatcherFactory& system_watchers() {
  static InotifyWatcherFactory factory;
  return factory;
}

}  // namespace platform
