/*
 * Makes or adopts a folder and checks what is really at the path before returning it, so an
 * existing folder passes the same tests as a new one.
 */
#include "shell/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace shell {

std::expected<std::filesystem::path, std::string> make_private_folder(const std::filesystem::path& folder) {
  auto failed = [](std::string_view what) { return std::unexpected(fmt::format("{}: {}", what, std::strerror(errno))); };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed("make the folder");
  struct stat st{};
  // lstat doesn't follow a link, so a link to a folder fails the S_ISDIR test below; stat would
  // accept it.
  if (::lstat(folder.c_str(), &st) != 0) return failed("look at the folder");
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return std::unexpected(std::string("the folder is not a folder of this user"));
  }
  // Mode 0755 & 077 leaves 055, so it is narrowed; 0700 leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return failed("make the folder private");
  return folder;
}

std::expected<std::filesystem::path, std::string> private_runtime_folder(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
  return make_private_folder(std::filesystem::path(runtime) / name);
}

}  // namespace shell
