#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/unicode.h"

namespace platform {
namespace {

std::string context_of(std::string_view call, const std::filesystem::path& path) {
  return fmt::format("{} {}", call, path.string());
}

// errno is read before the context is built: the order in which arguments are evaluated is not
// fixed, and formatting allocates, which may leave errno changed.
std::unexpected<Error> errno_error(std::string_view call, const std::filesystem::path& path) {
  const int code = errno;
  return std::unexpected(error_from_errno(code, context_of(call, path)));
}

// Saves errno before the message is formatted, for the same reason as errno_error, but names both
// paths.
std::unexpected<Error> rename_error(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int code = errno;
  return std::unexpected(error_from_errno(code, fmt::format("rename {} to {}", from.string(), to.string())));
}

constexpr std::string_view kFreshPrefix = ".~korvi-";
constexpr std::string_view kFreshSuffix = ".tmp";
constexpr std::size_t kRandomDigits = 16;

bool all_digits(std::string_view text, bool hex) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
  });
}

std::string fresh_token(pid_t pid, std::uint64_t n, std::uint64_t random) {
  return fmt::format("{}-{}-{:016x}", pid, n, random);
}

// The part of the target's name that a fresh temporary name keeps beside `token`.
std::string kept_name(std::string_view target_name, std::size_t token_size) {
  return std::string(fit_in_name(target_name, kFreshPrefix.size() + 1 + token_size + kFreshSuffix.size()));
}

// What the file system of a folder lacks, as renames there found out.
enum Lacks : unsigned {
  kLacksNoReplace = 1,
  kLacksExchange = 2,
  kLacksHardLinks = 4,
};

// Folders (by path) whose file system lacks something, shared by every thread. Kept small: a
// forgotten folder only costs one failed call again.
struct FolderLimits {
  std::mutex mu;
  std::unordered_map<std::string, unsigned> lacks;  // Guarded by mu.
};

FolderLimits& folder_limits() {
  static FolderLimits limits;
  return limits;
}

std::string folder_of(const std::filesystem::path& path) {
  std::string folder = path.parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

unsigned lacks_of(const std::string& folder) {
  auto& limits = folder_limits();
  std::lock_guard lock(limits.mu);
  const auto it = limits.lacks.find(folder);
  return it == limits.lacks.end() ? 0u : it->second;
}

void remember_lack(const std::string& folder, unsigned lack) {
  constexpr std::size_t kMaxFolders = 4096;
  auto& limits = folder_limits();
  std::lock_guard lock(limits.mu);
  if (limits.lacks.size() >= kMaxFolders && !limits.lacks.contains(folder)) limits.lacks.clear();
  limits.lacks[folder] |= lack;
}

std::atomic<bool> simulate_no_flags{false};
std::atomic<bool> simulate_no_links{false};
std::atomic<std::uint64_t> flag_calls{0};

int flagged_rename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
  flag_calls.fetch_add(1);
  if (simulate_no_flags.load()) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

int hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (simulate_no_links.load()) {
    errno = EPERM;
    return -1;
  }
  return ::link(from.c_str(), to.c_str());
}

// The answers of a file system (or a kernel) that does not take renameat2's flags (ENOTSUP is
// EOPNOTSUPP on Linux).
bool flags_unsupported(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

// The answers of a file system that has no hard links (ENOTSUP is EOPNOTSUPP on Linux). A folder
// answers EPERM too, on every file system: that says nothing about the file system.
bool links_refused(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOSYS; }

bool is_folder_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// rename_noreplace where the flag is missing; `lacks` is what the folder of `to` is known to lack.
std::expected<void, Error> rename_noreplace_in_steps(const std::filesystem::path& from,
                                                     const std::filesystem::path& to, const std::string& folder,
                                                     unsigned lacks) {
  if ((lacks & kLacksHardLinks) == 0) {
    if (hard_link(from, to) == 0) {
      if (::unlink(from.c_str()) == 0) return {};
      // Still under its old name: the new one goes again, so that the move did not happen at all.
      const int code = errno;
      ::unlink(to.c_str());
      errno = code;
      return rename_error(from, to);
    }
    const int code = errno;
    if (!links_refused(code)) return rename_error(from, to);
    if (!is_folder_no_follow(from)) remember_lack(folder, kLacksHardLinks);
  }
  // Something may still arrive at `to` between the look and the rename, which would then replace
  // it: on a file system without both the flag and hard links, nothing narrows that window.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return rename_error(from, to);
  }
  if (errno != ENOENT) return rename_error(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return rename_error(from, to);
  return {};
}

// Whether the regular file at `to` is the very file at `from` under a second name (the same device
// and inode), neither name reached through a link.
bool second_name_of(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat at_from {};
  struct stat at_to {};
  return ::lstat(from.c_str(), &at_from) == 0 && ::lstat(to.c_str(), &at_to) == 0 && S_ISREG(at_from.st_mode) &&
         at_from.st_dev == at_to.st_dev && at_from.st_ino == at_to.st_ino;
}

std::expected<void, Error> rename_noreplace_once(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string folder = folder_of(to);
  const unsigned lacks = lacks_of(folder);
  if ((lacks & kLacksNoReplace) != 0) return rename_noreplace_in_steps(from, to, folder, lacks);
  if (flagged_rename(from, to, RENAME_NOREPLACE) == 0) return {};
  if (!flags_unsupported(errno)) return rename_error(from, to);
  auto moved = rename_noreplace_in_steps(from, to, folder, lacks);
  // EINVAL also means a folder moved into itself; the steps then answer it again, and the file
  // system is not to blame.
  if (moved || !flags_unsupported(moved.error().code)) remember_lack(folder, kLacksNoReplace);
  return moved;
}

}  // namespace

void simulate_rename_without_flags(bool no_flags, bool refuse_links) {
  simulate_no_flags.store(no_flags);
  simulate_no_links.store(refuse_links);
  flag_calls.store(0);
  auto& limits = folder_limits();
  std::lock_guard lock(limits.mu);
  limits.lacks.clear();
}

std::uint64_t rename_flag_calls() { return flag_calls.load(); }

// `other` gives up its descriptor first, then reset closes the one held here, so each descriptor
// keeps exactly one owner.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// `fd` must not be the descriptor already held: it would be closed and its dead number stored.
void UniqueFd::reset(int fd) {
  // close(2) releases the descriptor even when it reports EINTR, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, Error> UniqueFd::close() {
  // Ownership is dropped before the call, so the destructor cannot close the same number again
  // after another thread has been given it. An empty object reports success.
  int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(error_from_errno(errno, "close"));
  return {};
}

std::expected<UniqueFd, Error> create_new_file(const std::filesystem::path& path, mode_t mode) {
  // O_EXCL makes the check and the creation one step. O_CLOEXEC is set in the open itself, so a
  // program started meanwhile by another thread does not inherit the descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno_error("create", path);
  return UniqueFd(fd);
}

std::expected<UniqueFd, Error> open_read_nofollow(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_error("open", path);
  return UniqueFd(fd);
}

// On failure a leading part of `bytes` may already be in the file; the caller has to discard or
// accept it.
std::expected<void, Error> write_all(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno, context));
    }
    // If 4 of 10 bytes were taken, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, Error> read_all(int fd, std::size_t max_bytes, std::string_view context) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno, context));
    }
    if (n == 0) return out;
    // out.size() never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100 and
    // 60 bytes held, a read of 40 fits and one of 41 fails. Content of exactly max_bytes passes,
    // since the next read returns 0.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return std::unexpected(
          make_error(ErrorKind::kInvalidInput, fmt::format("larger than {} bytes", max_bytes), context));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, Error> sync_fd(int fd, std::string_view context) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(error_from_errno(errno, context));
  }
  return {};
}

std::expected<std::string, Error> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error("open", path);
  UniqueFd file(fd);
  return read_all(file.get(), max_bytes, context_of("read", path));
}

std::vector<std::filesystem::path> path_names(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> names;
  for (const auto& name : path) {
    if (name.empty() || (name == "." && !names.empty())) continue;
    names.push_back(name);
  }
  return names;
}

std::string_view fit_in_name(std::string_view part, std::size_t rest) {
  return truncate_to_bytes(part, rest < kNameMax ? kNameMax - rest : 0);
}

// A name unlikely to be taken, made from the process id, a process-wide counter and random bits,
// under the prefix that file sync leaves alone so a temporary file never syncs.
std::string fresh_temp_name(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
  const std::string token = fresh_token(::getpid(), counter.fetch_add(1), random);
  return fmt::format("{}{}.{}{}", kFreshPrefix, kept_name(target.filename().string(), token.size()), token,
                     kFreshSuffix);
}

std::optional<pid_t> fresh_temp_owner(std::string_view name, std::string_view target_name) {
  if (!name.starts_with(kFreshPrefix) || !name.ends_with(kFreshSuffix)) return std::nullopt;
  std::string_view rest = name.substr(kFreshPrefix.size(), name.size() - kFreshPrefix.size() - kFreshSuffix.size());
  // "{kept name}.{pid}-{counter}-{random}": the token is the part after the last ".".
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view token = rest.substr(dot + 1);
  const std::size_t first = token.find('-');
  const std::size_t second = first == std::string_view::npos ? first : token.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = token.substr(0, first);
  const std::string_view random = token.substr(second + 1);
  if (!all_digits(pid_text, false) || !all_digits(token.substr(first + 1, second - first - 1), false) ||
      random.size() != kRandomDigits || !all_digits(random, true)) {
    return std::nullopt;
  }
  if (rest.substr(0, dot) != kept_name(target_name, token.size())) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size()) return std::nullopt;
  return pid;
}

std::string fixed_temp_name(const std::filesystem::path& target) {
  return target.filename().string() + std::string(kFreshSuffix);
}

std::optional<std::string> fixed_temp_target(std::string_view name) {
  if (name.size() <= kFreshSuffix.size() || !name.ends_with(kFreshSuffix)) return std::nullopt;
  return std::string(name.substr(0, name.size() - kFreshSuffix.size()));
}

void remove_named_items(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& wanted,
                        RemovableItems removable) {
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  while (const dirent* item = ::readdir(listing)) {
    if (!wanted(item->d_name)) continue;
    // unlinkat removes a link itself, never what it points to, and no folder without AT_REMOVEDIR.
    struct stat st {};
    if (::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (removable == RemovableItems::kRegularFiles && !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dir_fd, item->d_name, 0);
  }
  ::closedir(listing);
}

void remove_leftover_temp_files(const std::filesystem::path& target, const std::function<bool(std::int64_t)>& running) {
  const std::string target_name = target.filename().string();
  const std::string fixed = fixed_temp_name(target);
  const pid_t self = ::getpid();
  remove_named_items(
      target.parent_path(),
      [&](std::string_view name) {
        if (name == fixed) return true;
        const auto owner = fresh_temp_owner(name, target_name);
        return owner && left_by_ended_process(*owner, self, running);
      },
      RemovableItems::kAnyButFolders);
}

std::expected<void, Error> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                             std::string_view temp_name, ReplacedMode replaced) {
  if (!path.has_filename()) {
    return std::unexpected(make_error(ErrorKind::kInvalidInput, "no file name", context_of("write", path)));
  }
  std::filesystem::path dir = path.parent_path();
  // The target's bits are known before the temporary file exists, which is created with them (the
  // mask can only narrow them): someone who opens it before the exact bits are set would otherwise
  // hold a descriptor through which they read the content written next.
  std::optional<mode_t> kept_mode;
  if (replaced == ReplacedMode::kKeep) {
    struct stat target {};
    if (::lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) kept_mode = target.st_mode & 0777;
  }
  const mode_t create_mode = kept_mode.value_or(mode);
  std::filesystem::path temp;
  std::expected<UniqueFd, Error> file = std::unexpected(Error{});
  if (!temp_name.empty()) {
    temp = dir / std::string(temp_name);
    // A fixed name may be left over from an interrupted write, or planted; unlinking removes a
    // link itself, never what it points to.
    ::unlink(temp.c_str());
    file = create_new_file(temp, create_mode);
  } else {
    for (int attempt = 0; attempt < 8; ++attempt) {
      temp = dir / fresh_temp_name(path);
      file = create_new_file(temp, create_mode);
      if (file || file.error().kind != ErrorKind::kAlreadyExists) break;
    }
  }
  if (!file) return std::unexpected(file.error());

  auto fail = [&](Error error) -> std::expected<void, Error> {
    file->reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  // Exactly the target's bits, whatever the mask took away.
  if (kept_mode && ::fchmod(file->get(), *kept_mode) != 0) {
    return fail(error_from_errno(errno, context_of("chmod", temp)));
  }
  if (auto r = write_all(file->get(), bytes, context_of("write", temp)); !r) return fail(r.error());
  if (auto r = sync_fd(file->get(), context_of("fsync", temp)); !r) return fail(r.error());
  if (auto r = file->close(); !r) {
    r.error().context = context_of("close", temp);
    return fail(r.error());
  }
  if (auto r = rename_replace(temp, path); !r) return fail(r.error());
  return {};
}

std::expected<void, Error> write_file_in_place(const std::filesystem::path& path, std::string_view bytes,
                                               mode_t mode, ExistingMode existing) {
  // O_TRUNC empties an existing file at open, so a later failure leaves it empty or partly
  // written. `mode` matters to open only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno_error("open", path);
  UniqueFd file(fd);
  // Tightened before a byte is written, so the new content never sits in a looser file.
  if (existing == ExistingMode::kSet && ::fchmod(file.get(), mode) != 0) return errno_error("chmod", path);
  if (auto r = write_all(file.get(), bytes, context_of("write", path)); !r) return r;
  if (auto r = file.close(); !r) {
    r.error().context = context_of("close", path);
    return r;
  }
  return {};
}

// Tries the folder itself first and climbs only on ENOENT. For "a/b/c" with just "a" present,
// mkdir fails, the recursion creates "a/b", and the second mkdir creates "a/b/c". Parents created
// before a failure stay.
std::expected<void, Error> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    std::filesystem::path parent = path.parent_path();
    // A path ending in "/" has itself as its parent; strip the separator once.
    if (parent == path) parent = path.parent_path().parent_path();
    if (parent.empty() || parent == path) {
      return std::unexpected(error_from_errno(error, context_of("create folder", path)));
    }
    if (auto r = create_dir_all(parent); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    error = errno;
  }
  // Also reached when another thread or process created the folder first. stat follows links, so a
  // link to a folder counts as one, while a file or a dangling link keeps the EEXIST error.
  if (error == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return std::unexpected(error_from_errno(error, context_of("create folder", path)));
}

std::expected<void, Error> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return rename_error(from, to);
  return {};
}

std::expected<void, Error> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto moved = rename_noreplace_once(from, to);
  if (moved || moved.error().kind != ErrorKind::kAlreadyExists || !second_name_of(from, to)) return moved;
  // A move by hard link that was stopped before its unlink: it ends by dropping the old name.
  if (::unlink(from.c_str()) != 0) return rename_error(from, to);
  return {};
}

std::expected<void, Error> rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string folder = folder_of(b);
  const auto context = fmt::format("exchange {} {}", a.string(), b.string());
  auto unsupported = [&](int code) {
    Error error = make_error(ErrorKind::kUnsupported, "the file system cannot exchange names", context);
    error.code = code;
    return std::unexpected(std::move(error));
  };
  if ((lacks_of(folder) & kLacksExchange) != 0) return unsupported(EINVAL);
  if (flagged_rename(a, b, RENAME_EXCHANGE) == 0) return {};
  const int code = errno;
  // EINVAL also answers an exchange of a folder with one inside it; only files are exchanged here.
  if (flags_unsupported(code) && !is_folder_no_follow(a) && !is_folder_no_follow(b)) {
    remember_lack(folder, kLacksExchange);
    return unsupported(code);
  }
  return std::unexpected(error_from_errno(code, context));
}

std::expected<void, Error> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_error("remove", path);
  return {};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace {

std::atomic<SimulatedBirthTime> simulated_birth{SimulatedBirthTime::kReal};

}  // namespace

std::expected<ItemStatus, Error> item_status_at(int dir_fd, const char* name) {
  struct statx sx;  // filled by the call; a scan makes one per item, so it is not cleared first
  // AT_NO_AUTOMOUNT as stat has it: a mount point below the sync folder is not mounted by looking.
  constexpr unsigned kWanted =
      STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted, &sx) != 0) {
    return std::unexpected(error_from_errno(errno));
  }
  ItemStatus status;
  status.mode = sx.stx_mode;
  status.size = sx.stx_size;
  status.mtime_sec = sx.stx_mtime.tv_sec;
  status.mtime_nsec = sx.stx_mtime.tv_nsec;
  status.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  status.inode = sx.stx_ino;
  switch (simulated_birth.load(std::memory_order_relaxed)) {
    case SimulatedBirthTime::kReal: break;
    case SimulatedBirthTime::kNone: sx.stx_mask &= ~STATX_BTIME; break;
    case SimulatedBirthTime::kZero: sx.stx_btime = {}; break;
    case SimulatedBirthTime::kFarAhead:
      sx.stx_btime = {};
      sx.stx_btime.tv_sec = 4'102'444'800;  // 2100
      break;
  }
  // Some file systems fill in one time for every item that no birth has: 0, or one after the
  // item's last change, which its birth was too. Taken for a birth time, it would make every item
  // the one that held its numbers before.
  const auto after_change = [&] {
    return (sx.stx_mask & STATX_CTIME) != 0 &&
           (sx.stx_btime.tv_sec != sx.stx_ctime.tv_sec ? sx.stx_btime.tv_sec > sx.stx_ctime.tv_sec
                                                       : sx.stx_btime.tv_nsec > sx.stx_ctime.tv_nsec);
  };
  std::int64_t birth = 0;
  if ((sx.stx_mask & STATX_BTIME) != 0 &&
      !__builtin_mul_overflow(sx.stx_btime.tv_sec, std::int64_t{1'000'000'000}, &birth) &&
      !__builtin_add_overflow(birth, std::int64_t{sx.stx_btime.tv_nsec}, &birth) && birth != 0 && !after_change()) {
    status.birth_ns = birth;
  }
  return status;
}

std::expected<ItemStatus, Error> item_status(const std::filesystem::path& path) {
  return item_status_at(AT_FDCWD, path.c_str());
}

void simulate_no_birth_time(bool on) {
  simulate_birth_time(on ? SimulatedBirthTime::kNone : SimulatedBirthTime::kReal);
}

void simulate_birth_time(SimulatedBirthTime simulated) { simulated_birth.store(simulated); }

std::expected<std::uint64_t, Error> file_system_type(const std::filesystem::path& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::unexpected(error_from_errno(errno, "statfs " + path.string()));
  // f_type is a signed word; the magic numbers are 32-bit patterns.
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_type));
}

std::expected<std::vector<std::filesystem::path>, Error> mount_points() {
  auto text = read_file("/proc/self/mountinfo", std::size_t{16} << 20);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_mount_points(*text);
}

std::vector<std::filesystem::path> parse_mount_points(std::string_view mountinfo) {
  std::vector<std::filesystem::path> points;
  while (!mountinfo.empty()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    for (int field = 0; field < 4 && !line.empty(); ++field) {
      const std::size_t space = line.find(' ');
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    const std::string_view escaped = line.substr(0, line.find(' '));
    if (escaped.empty()) continue;
    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      const auto octal = [&](std::size_t at) { return escaped[at] >= '0' && escaped[at] <= '7'; };
      if (escaped[i] == '\\' && i + 3 < escaped.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        point += static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 + (escaped[i + 3] - '0'));
        i += 3;
      } else {
        point += escaped[i];
      }
    }
    points.emplace_back(std::move(point));
  }
  return points;
}

}  // namespace platform
