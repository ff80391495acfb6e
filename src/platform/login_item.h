// The Linux side of the login item: the desktop's autostart entry. A desktop entry in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, by default ~/.config/autostart) is started by the
// session at login. What goes into it and when it is written is file sync's (file_sync/settings/
// login_item.h); this header says where it lives and what the running program is. Pure apart from
// current_login_item_environment; safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// What a login item is made from, gathered once so that tests can give their own.
struct LoginItemEnvironment {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  // The path of the running program as the system reports it (bytes, not resolved further).
  std::expected<std::string, Error> executable = std::unexpected(Error{});
  // The install prefix the build was configured with; the program counts as installed only when
  // it lies below it.
  std::string install_prefix;
};

// HOME, XDG_CONFIG_HOME and the running program (/proc/self/exe) of this process.
LoginItemEnvironment current_login_item_environment(std::string install_prefix);

inline constexpr std::string_view kAutostartFileName = "com.korvi.chat.login.desktop";

// HOME when it holds an absolute path. An empty or relative HOME would put the item wherever the
// program happens to run, so it counts as no home folder.
std::optional<std::filesystem::path> home_dir(const LoginItemEnvironment& env);

// $XDG_CONFIG_HOME/autostart when that variable holds an absolute path, else
// HOME/.config/autostart; none when neither is usable (no home folder).
std::optional<std::filesystem::path> autostart_dir(const LoginItemEnvironment& env);

// The program's path from the text of the /proc/self/exe link. Once the program file has been
// replaced or removed (as a package upgrade does) the kernel appends " (deleted)"; the item must
// name the path itself, where the new program lies.
std::string program_path_from_link(std::string link);

// True when `executable` lies below `prefix` (a non-empty absolute folder).
bool is_below_prefix(std::string_view executable, std::string_view prefix);

// The desktop entry that starts `executable` with "--background" at login. The path is quoted
// and escaped as desktop entries require, so that any path names the same program.
std::string autostart_entry_text(std::string_view executable, std::string_view app_name);

}  // namespace platform
