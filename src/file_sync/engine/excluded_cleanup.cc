#include "file_sync/engine/excluded_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_sync/engine/local_ops.h"
#include "file_sync/engine/scan_step.h"
#include "file_sync/names/names.h"
#include "file_sync/scan/open_beneath.h"
#include "platform/fs.h"
#include "platform/unicode.h"

namespace file_sync {
namespace {

struct Listing {
  const RunContext& ctx;
  const LocalScan& scan;
  const PathIndex& index;
};

bool same_identity(const struct stat& st, const LocalEntry& e) {
  return static_cast<std::uint64_t>(st.st_dev) == e.device && static_cast<std::uint64_t>(st.st_ino) == e.inode;
}

// Whether everything in the open folder `dir_fd` (relative path `rel`) is a synced folder or a
// synced file unchanged since it was saved, by a fresh listing of the disk. Takes over dir_fd.
bool contents_safe(const Listing& l, int dir_fd, const std::string& rel) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return false;
  }
  bool safe = true;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) safe = false;  // a listing cut short says nothing about the rest
      break;
    }
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    // What the scan passed over (a name that is not UTF-8 or that sync ignores) is the user's
    // alone: the service never had it.
    if (!platform::is_valid_utf8(name) || is_ignored_name(name)) {
      safe = false;
      break;
    }
    const std::string child = rel + "/" + name;
    const auto found = l.scan.by_key.find(relative_key(child));
    // A second item whose name differs only in letter case shares its twin's key; only the twin
    // was scanned.
    if (found == l.scan.by_key.end() || l.scan.entries[found->second].path != child) {
      safe = false;
      break;
    }
    const LocalEntry& e = l.scan.entries[found->second];
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_identity(st, e)) {
      safe = false;
      break;
    }
    const auto id = l.index.entry_ids.find(found->second);
    if (id == l.index.entry_ids.end()) {
      safe = false;
      break;
    }
    if (S_ISDIR(st.st_mode) && e.is_dir) {
      const int child_fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0 || !contents_safe(l, child_fd, child)) {
        safe = false;
        break;
      }
      continue;
    }
    if (!S_ISREG(st.st_mode) || e.is_dir) {
      safe = false;  // a link, a FIFO, a device...
      break;
    }
    const auto file = l.ctx.state->files.find(id->second);
    const std::int64_t mtime = time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (file == l.ctx.state->files.end() || file->second.size != static_cast<std::uint64_t>(st.st_size) ||
        file->second.mtime_ms != mtime || e.size != file->second.size || e.mtime_ms != file->second.mtime_ms) {
      safe = false;
      break;
    }
  }
  ::closedir(dir);
  return safe;
}

// Lists the scanned folder `entry` afresh, through descriptors that cannot leave the sync folder.
bool folder_safe(const Listing& l, const LocalEntry& entry) {
  platform::UniqueFd root(::open(l.ctx.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return false;
  const int fd = open_folder_beneath(root.get(), entry.path);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !same_identity(st, entry)) {
    ::close(fd);
    return false;
  }
  return contents_safe(l, fd, entry.path);
}

}  // namespace

std::expected<void, SyncError> refresh_state(RunContext& ctx) {
  CurrentScan current;
  return refresh_state(ctx, current);
}

std::expected<void, SyncError> refresh_state(RunContext& ctx, CurrentScan& current) {
  SyncState& state = *ctx.state;
  std::vector<std::int64_t> excluded;
  for (const auto& [id, folder] : state.folders) {
    if (!folder.parent_id && ctx.excluded.contains(id)) excluded.push_back(id);
  }
  if (excluded.empty()) return {};

  if (auto ready = current.refresh(ctx); !ready) return std::unexpected(std::move(ready.error()));
  const LocalScan& scan = *current.scan;
  const PathIndex& index = *current.index;
  const Listing listing{ctx, scan, index};

  for (const std::int64_t id : excluded) {
    const auto found = index.folder_entries.find(id);
    if (found == index.folder_entries.end()) {
      // Unseen is not gone where the scan could not look: forgotten, a folder still there would
      // come back as a new local one.
      if (!under_unreadable(ctx.unreadable, folder_path(state, id))) forget_folder_subtree(state, id);
      continue;
    }
    const LocalEntry& entry = scan.entries[found->second];
    const std::string& path = entry.path;
    if (under_unreadable(ctx.unreadable, path)) continue;
    const std::string inside = relative_key(path) + "/";
    bool unreadable_inside = false;
    for (const std::string& key : ctx.unreadable) unreadable_inside = unreadable_inside || key.starts_with(inside);
    if (unreadable_inside) continue;
    if (!folder_safe(listing, entry)) continue;

    ++ctx.disk_changes;
    if (auto trashed = trash_scanned_item(ctx, entry); !trashed) {
      record_local_problem(ctx, path, trashed.error());
      continue;
    }
    forget_folder_subtree(state, id);
    const std::string prefix = path + "/";
    for (auto it = state.skipped.begin(); it != state.skipped.end();) {
      it = it->first.starts_with(prefix) ? state.skipped.erase(it) : std::next(it);
    }
  }
  current.saved_changed();
  return {};
}

}  // namespace file_sync
