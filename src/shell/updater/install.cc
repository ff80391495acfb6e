/*
 * Swaps a package into an executable's place and starts the result. The new program is built
 * completely under a temporary name, and the rename over the target is the last step, so a failure
 * before it leaves the old program at its path. Starting it replaces the process image, which is
 * why a return from exec_executable is itself the failure.
 */
#include "shell/updater/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/fs.h"

namespace shell::updater {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

std::string temp_name_for(const std::filesystem::path& executable, int attempt) {
  // Hidden, beside the target, unique per process and attempt: O_EXCL makes a collision fail
  // rather than reuse a planted file.
  const auto stamp = platform::sha256_hex(
      fmt::format("{}:{}:{}", ::getpid(), attempt, std::chrono::steady_clock::now().time_since_epoch().count()));
  return fmt::format(".{}.update-{}", executable.filename().string(), stamp.substr(0, 12));
}

// A read-only file system reports EROFS, which is matched by its code here so that it gets the
// same advice as a folder without write permission.
bool permission_error(const platform::Error& error) {
  return error.kind == platform::ErrorKind::kPermissionDenied || error.code == EROFS;
}

}  // namespace

std::filesystem::path without_deleted_mark(std::string_view link_target) {
  if (link_target.ends_with(kDeletedMark)) link_target.remove_suffix(kDeletedMark.size());
  return std::filesystem::path(link_target);
}

std::expected<std::filesystem::path, std::string> running_executable() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long target without an error, so a result that fills the buffer counts as a
  // failure.
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    return std::unexpected(fmt::format("cannot find the running executable: {}", std::strerror(errno)));
  }
  return without_deleted_mark(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

std::expected<void, std::string> install_executable(const std::filesystem::path& executable,
                                                    std::string_view package) {
  // The temporary file shares the target's folder because rename works only within one file
  // system.
  const std::filesystem::path folder = executable.parent_path();
  std::filesystem::path temp;
  std::expected<platform::UniqueFd, platform::Error> file = std::unexpected(platform::Error{});
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = folder / temp_name_for(executable, attempt);
    file = platform::create_new_file(temp, 0700);
    // Only a name already in use is worth another try, with a new name; success or a different
    // error ends the loop.
    if (file || file.error().kind != platform::ErrorKind::kAlreadyExists) break;
  }
  if (!file) {
    if (permission_error(file.error())) {
      return std::unexpected(fmt::format(
          "cannot install the update: the program's folder {} is not writable by this user ({}); updates "
          "install only where the user can write the program's folder",
          folder.string(), file.error().to_string()));
    }
    return std::unexpected("cannot install the update: " + file.error().to_string());
  }
  // For failures once the temporary file exists: closes it and removes it before reporting.
  auto fail = [&](const platform::Error& error) -> std::expected<void, std::string> {
    file->reset();
    ::unlink(temp.c_str());
    return std::unexpected("cannot install the update: " + error.to_string());
  };
  if (auto r = platform::write_all(file->get(), package, temp.string()); !r) return fail(r.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the program's
  // name on an incomplete file.
  if (auto r = platform::sync_fd(file->get(), temp.string()); !r) return fail(r.error());
  // Exactly 0755 whatever the creation mask, set before the file takes the program's place.
  if (::fchmod(file->get(), 0755) != 0) {
    return fail(platform::error_from_errno(errno, "chmod " + temp.string()));
  }
  // Closed before the rename, so a late write error still stops the install, and because Linux
  // refuses to exec a file that is open for writing.
  if (auto r = file->close(); !r) return fail(r.error());
  if (auto r = platform::rename_replace(temp, executable); !r) return fail(r.error());
  return {};
}

std::expected<void, std::string> exec_executable(const std::filesystem::path& executable,
                                                 std::span<const std::string> args) {
  std::vector<std::string> owned(args.begin(), args.end());
  if (owned.empty()) owned.push_back(executable.string());
  std::vector<char*> argv;
  // Pointers are taken once `owned` has its final size; a later push_back could move the strings
  // and leave them dangling.
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // A successful exec discards this process's stdio buffers, so pending output is written out
  // first.
  std::fflush(nullptr);
  ::execv(executable.c_str(), argv.data());
  return std::unexpected(fmt::format("cannot restart into the update: {}", std::strerror(errno)));
}

}  // namespace shell::updater
