/*
 * Carries out single operations on items in the sync folder: rename, trash, create a folder, and
 * test whether a folder still holds anything of the user's. Paths come in relative to the root
 * with "/" between parts, and local_path turns them into disk paths. Rename and trash first
 * confirm that the disk still has the scanned item, then act. Containment is judged on resolved
 * paths, so a folder reached through a link counts by where it really is. resolve_root stores the
 * resolved root in the run context for the containment checks that take the context.
 */
#include "file_sync/engine/local_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "file_sync/names/names.h"
#include "platform/fs.h"
#include "platform/unicode.h"

namespace file_sync {
namespace {

namespace fs = std::filesystem;

// Resolves links, "." and "..", which needs the whole path to exist; a missing folder therefore
// comes back as an error.
std::expected<std::string, platform::Error> real_path(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(platform::error_from_errno(errno, "realpath " + path.string()));
  return std::string(buffer);
}

platform::Error changed_error(std::string_view what, const fs::path& path) {
  return platform::make_error(platform::ErrorKind::kInvalidInput, "The item changed while sync was working on it",
                              std::string(what) + " " + path.string());
}

}  // namespace

fs::path local_path(const fs::path& root, std::string_view relative) {
  fs::path out = root;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view piece =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Skipping empty pieces makes "a//b" equal "a/b" and keeps a leading "/" from replacing the
    // root, as appending an absolute path would. An empty relative path gives the root itself.
    if (!piece.empty()) out /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "a/b/c.txt" gives "a/b", and "c.txt" gives "", which local_path maps to the root. The result is
// a view into the argument, so that string must outlive it.
std::string_view parent_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
}

std::expected<void, platform::Error> check_inside_root(const fs::path& root, std::string_view relative_folder) {
  auto real_root = real_path(root);
  if (!real_root) return std::unexpected(real_root.error());
  return check_inside_root(root, *real_root, relative_folder);
}

std::expected<void, platform::Error> check_inside_root(const RunContext& ctx, std::string_view relative_folder) {
  if (ctx.real_root.empty()) return check_inside_root(ctx.root, relative_folder);
  return check_inside_root(ctx.root, ctx.real_root, relative_folder);
}

// A failure is stored as an empty string, which makes the check taking the context resolve the
// root afresh and return the error then.
void resolve_root(RunContext& ctx) {
  auto real_root = real_path(ctx.root);
  ctx.real_root = real_root ? std::move(*real_root) : std::string();
}

std::expected<void, platform::Error> check_inside_root(const fs::path& root, const std::string& real_root,
                                                       std::string_view relative_folder) {
  const fs::path folder = local_path(root, relative_folder);
  auto real_folder = real_path(folder);
  if (!real_folder) return std::unexpected(real_folder.error());
  const std::string& r = real_root;
  const std::string& f = *real_folder;
  // The character after the prefix must be a separator: with root "/home/u/Sync", "/home/u/Sync/a"
  // passes but "/home/u/Sync2" does not. A root of "/" already ends in one, hence the r.back()
  // test, which needs a non-empty real_root.
  const bool inside = f == r || (f.size() > r.size() && f.compare(0, r.size(), r) == 0 &&
                                 (r.back() == '/' || f[r.size()] == '/'));
  if (!inside) {
    return std::unexpected(platform::make_error(platform::ErrorKind::kInvalidInput,
                                                "The folder is not inside the sync folder", "check " + folder.string()));
  }
  return {};
}

// Identity is kind, device and inode, not size or time: a file edited in place still passes, while
// one replaced by a new file under the same name fails. lstat doesn't follow a link at the last
// part only, so the parent folder gets its own containment check.
std::expected<void, platform::Error> check_scanned_item(const fs::path& root, const LocalEntry& entry,
                                                        std::string_view what) {
  const fs::path path = local_path(root, entry.path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(platform::error_from_errno(errno, std::string(what) + " " + path.string()));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(platform::make_error(platform::ErrorKind::kSymbolicLink,
                                                "The item has become a symbolic link",
                                                std::string(what) + " " + path.string()));
  }
  const bool kind_ok = entry.is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!kind_ok || static_cast<std::uint64_t>(st.st_dev) != entry.device ||
      static_cast<std::uint64_t>(st.st_ino) != entry.inode) {
    return std::unexpected(changed_error(what, path));
  }
  return check_inside_root(root, parent_of(entry.path));
}

// A dangling link counts as existing, since it occupies the name. False covers every lstat
// failure, not just a missing item.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, platform::Error> rename_scanned_item(const fs::path& root, const LocalEntry& entry,
                                                         std::string_view new_relative_path) {
  if (auto ok = check_scanned_item(root, entry, "rename"); !ok) return ok;
  // The item already carries the name (a new service name with the same local form): done. A
  // rename that must not replace anything would refuse it, the item itself being "in the way".
  if (new_relative_path == entry.path) return {};
  // A move may land in another folder, so the destination's parent is checked as well; it must
  // already exist.
  if (auto ok = check_inside_root(root, parent_of(new_relative_path)); !ok) return ok;
  return platform::rename_noreplace(local_path(root, entry.path), local_path(root, new_relative_path));
}

std::expected<void, platform::Error> trash_scanned_item(const RunContext& ctx, const LocalEntry& entry) {
  if (auto ok = check_scanned_item(ctx.root, entry, "trash"); !ok) return ok;
  if (!ctx.settings || !ctx.settings->trash) {
    return std::unexpected(platform::make_error(platform::ErrorKind::kUnsupported, "No Trash is available",
                                                "trash " + entry.path));
  }
  return ctx.settings->trash(local_path(ctx.root, entry.path));
}

// Creates one level only, so the parent must exist. kMade also covers a real folder that was
// already there.
std::expected<MakeFolder, platform::Error> make_local_folder(const fs::path& root, std::string_view relative_path) {
  if (auto ok = check_inside_root(root, parent_of(relative_path)); !ok) return std::unexpected(ok.error());
  const fs::path path = local_path(root, relative_path);
  if (::mkdir(path.c_str(), 0777) == 0) return MakeFolder::kMade;
  // Saved at once, because building the message could overwrite errno.
  const int code = errno;
  if (code != EEXIST) return std::unexpected(platform::error_from_errno(code, "create folder " + path.string()));
  // Only a real folder may stand for the new one: a link there would later be judged by where it
  // points, and a file or FIFO is simply another item of the user's.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return MakeFolder::kMade;
  return MakeFolder::kNameTaken;
}

// Stops at the first name that is not ignored; a subfolder counts even when empty. A link in place
// of the folder is an error, because of O_NOFOLLOW.
std::expected<bool, platform::Error> folder_holds_user_items(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::error_from_errno(errno, "list " + folder.string()));
  // On success the stream owns fd and closedir closes it; only the failure branch closes it
  // directly.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(platform::error_from_errno(code, "list " + folder.string()));
  }
  bool holds = false;
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // A name that is not valid UTF-8 counts as the user's, and testing this first means
    // is_ignored_name sees only valid text.
    if (!platform::is_valid_utf8(name) || !is_ignored_name(name)) {
      holds = true;
      break;
    }
  }
  ::closedir(dir);
  // A listing cut short says nothing about the rest of the folder.
  if (!holds && failure != 0) return std::unexpected(platform::error_from_errno(failure, "list " + folder.string()));
  return holds;
}

}  // namespace file_sync
