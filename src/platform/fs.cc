#include "platform/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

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

std::unexpected<Error> rename_error(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int code = errno;
  return std::unexpected(error_from_errno(code, fmt::format("rename {} to {}", from.string(), to.string())));
}

// A name unlikely to be taken, made from the process id, a process-wide counter and random bits,
// under the prefix that file sync leaves alone so a temporary file never syncs.
std::string fresh_temp_name(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
  std::string token = fmt::format("{}-{}-{:016x}", ::getpid(), counter.fetch_add(1), random);
  constexpr std::string_view kPrefix = ".~korvi-";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kNameMax = 255;
  std::size_t budget = kNameMax - kPrefix.size() - 1 - token.size() - kSuffix.size();
  std::string name = target.filename().string();
  return fmt::format("{}{}.{}{}", kPrefix, truncate_to_bytes(name, budget), token, kSuffix);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // close(2) releases the descriptor even when it reports EINTR, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, Error> UniqueFd::close() {
  int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(error_from_errno(errno, "close"));
  return {};
}

std::expected<UniqueFd, Error> create_new_file(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno_error("create", path);
  return UniqueFd(fd);
}

std::expected<UniqueFd, Error> open_read_nofollow(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_error("open", path);
  return UniqueFd(fd);
}

std::expected<void, Error> write_all(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno, context));
    }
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

std::expected<void, Error> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                             std::string_view temp_name, ReplacedMode replaced) {
  if (!path.has_filename()) {
    return std::unexpected(make_error(ErrorKind::kInvalidInput, "no file name", context_of("write", path)));
  }
  std::filesystem::path dir = path.parent_path();
  std::filesystem::path temp;
  std::expected<UniqueFd, Error> file = std::unexpected(Error{});
  if (!temp_name.empty()) {
    temp = dir / std::string(temp_name);
    // A fixed name may be left over from an interrupted write, or planted; unlinking removes a
    // link itself, never what it points to.
    ::unlink(temp.c_str());
    file = create_new_file(temp, mode);
  } else {
    for (int attempt = 0; attempt < 8; ++attempt) {
      temp = dir / fresh_temp_name(path);
      file = create_new_file(temp, mode);
      if (file || file.error().kind != ErrorKind::kAlreadyExists) break;
    }
  }
  if (!file) return std::unexpected(file.error());

  auto fail = [&](Error error) -> std::expected<void, Error> {
    file->reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (replaced == ReplacedMode::kKeep) {
    struct stat target {};
    if (::lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
        ::fchmod(file->get(), target.st_mode & 0777) != 0) {
      return fail(error_from_errno(errno, context_of("chmod", temp)));
    }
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
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return rename_error(from, to);
  }
  return {};
}

std::expected<void, Error> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_error("remove", path);
  return {};
}

}  // namespace platform
