/*
 * Gathers the process facts behind an autostart entry, then derives from them the folder the entry
 * belongs in, whether the program lies below a prefix, and the entry's text. The environment and
 * /proc are read in one step; the later functions work on the values they are handed. A missing
 * variable stays an empty optional and a failed link read stays an error inside the struct, so
 * gathering does not fail and the reader of a field decides what a gap means.
 */
#include "platform/login_item.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::expected<std::string, Error> read_self_exe() {
  // readlink does not report truncation. A result as long as the buffer may be cut, so only a
  // shorter one is accepted: a 256-byte path fills the first buffer and is read again with 512.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(error_from_errno(errno, "readlink /proc/self/exe"));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return program_path_from_link(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

LoginItemEnvironment current_login_item_environment(std::string install_prefix) {
  LoginItemEnvironment env;
  env.home = env_var("HOME");
  env.xdg_config_home = env_var("XDG_CONFIG_HOME");
  env.executable = read_self_exe();
  env.install_prefix = std::move(install_prefix);
  return env;
}

std::optional<std::filesystem::path> home_dir(const LoginItemEnvironment& env) {
  if (!env.home || !env.home->starts_with('/')) return std::nullopt;
  return std::filesystem::path(*env.home);
}

std::optional<std::filesystem::path> autostart_dir(const LoginItemEnvironment& env) {
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (env.xdg_config_home && !env.xdg_config_home->empty() && env.xdg_config_home->front() == '/') {
    return std::filesystem::path(*env.xdg_config_home) / "autostart";
  }
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart";
}

std::string program_path_from_link(std::string link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
  return link;
}

bool is_below_prefix(std::string_view executable, std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty() || prefix.front() != '/') return false;
  // Root already ends in the slash that the general test looks for after the prefix.
  if (prefix == "/") return executable.size() > 1 && executable.front() == '/';
  // The slash keeps siblings out: with "/opt/app", "/opt/app/bin" passes and "/opt/application"
  // fails. The size test comes first, which keeps the index in range.
  return executable.size() > prefix.size() + 1 && executable.starts_with(prefix) &&
         executable[prefix.size()] == '/';
}

std::string autostart_entry_text(std::string_view executable, std::string_view app_name) {
  // Two levels: the Exec argument is quoted (with ", `, $ and \ escaped inside the quotes, and %
  // doubled because it starts a field code), then the whole value gets the string escapes of
  // the entry format (\ doubled, control characters as \n, \t, \r).
  std::string argument = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  argument += '"';
  std::string value;
  // For /opt/a$b the first pass gives "/opt/a\$b" and this one doubles the backslash, giving
  // "/opt/a\\$b" --background.
  for (char c : argument + " --background") {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  std::string name;
  // A line break would end the Name line and start another key.
  for (char c : app_name) name += (c == '\n' || c == '\r') ? ' ' : c;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      name, value);
}

}  // namespace platform
