// The one capability that lets pages use the command channel, the permission sets it grants, and
// the fixed list of command keys that the resolved capability comes to. Plain constant data; safe
// to read from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The only window whose pages may call commands.
inline constexpr std::string_view kCapabilityWindow = "main";
inline constexpr std::string_view kCapabilityIdentifier = "remote_app_capability";

// Name of the app module's command that reports the shell's own version. Its row sorts between
// "supports_multiple_windows" and "version", where the module's rows put it.
inline constexpr std::string_view kShellVersionCommand = "toolkit_version";

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // glob patterns
  std::vector<std::string> webviews;  // glob patterns
  bool local = false;                 // pages that the shell serves itself
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;  // identifiers of permissions and permission sets, in order
};

// app_origin followed by "/*".
std::string remote_page_pattern(std::string_view app_origin);

// remote_app_capability for pages of app_origin.
Capability remote_app_capability(std::string_view app_origin);

// The command keys the capability grants, in ascending byte order: "file_sync_now",
// "plugin:window|title" and so on; 135 of them. Fixed data, so nothing is resolved at start.
std::span<const std::string_view> granted_command_keys();

}  // namespace config
