// Permission manifests: for the application's own commands and for the shell's modules, which
// permissions exist, which commands each allows or denies, and which permission sets group them.
// Plain constant data built on demand; safe to use from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// Key under which the application's own manifest sits among the shell modules' manifests.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;  // members, in the set's own order
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;        // ordered by identifier
  std::map<std::string, PermissionSet> permission_sets;  // by name within the manifest
};

// Keyed by the manifest's key: kAppManifestKey, "core", "core:window", "notification", ...
using Manifests = std::map<std::string, Manifest, std::less<>>;

// The application's 26 commands, in the manifest's order.
std::span<const std::string_view> app_command_names();

// "allow-" / "deny-" followed by the command name with every "_" written "-".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// The application's manifest: 52 permissions (allow and deny for each command), no sets.
Manifest app_manifest();

// The shell's fourteen manifests ("core" and its nine modules, and the notification, opener,
// shell and updater plugins) with the permissions and default sets this application relies on.
Manifests shell_manifests();

// The application's manifest under kAppManifestKey together with the shell's fourteen.
Manifests all_manifests();

}  // namespace config
