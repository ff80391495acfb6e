/*
 * Builds the permission manifests from two tables of command names, one for the application and
 * one for the shell's modules. Each name goes through add_command(), which derives an allow and a
 * deny permission from it, so the identifiers are not written out by hand. shell_manifests() also
 * collects each module's default commands into a set and lets the "core" manifest refer to the
 * sets of the "core:" modules. all_manifests() joins both sides in one map. The maps are built
 * anew on each call and belong to the caller.
 */
#include "config/permissions.h"

#include <array>
#include <utility>

#include "config/capability.h"

namespace config {
namespace {

// The size must equal the number of names: a spare slot would hold an empty name and yield the
// permissions "allow-" and "deny-".
constexpr std::array<std::string_view, 26> kAppCommands = {
    "current_device_token", "file_sync_decide",   "file_sync_disable",     "file_sync_enable",
    "file_sync_info",       "file_sync_now",      "file_sync_open_folder", "file_sync_pause",
    "file_sync_reveal",     "file_sync_set_excluded", "is_push_enabled",   "local_file_bind",
    "local_file_drop",      "local_file_known",   "local_file_read",       "local_file_write",
    "local_pending",        "office_download",    "open_app_settings",     "open_external_url",
    "save_downloaded_bytes", "set_app_language",  "set_badge_count",       "set_push_enabled",
    "set_tray_tooltip",     "show_notification",
};

// A shell module: its manifest key, the members of its default set (each the "allow-" permission
// of one command, in the set's order), and its further commands that nothing grants.
struct ModuleCommands {
  // The "core:" prefix has a meaning here: shell_manifests() adds the default set of such a module
  // to the default set of "core".
  std::string_view key;
  std::vector<std::string_view> default_commands;
  std::vector<std::string_view> other_commands;
};

// Both lists of a module give allow and deny permissions; only the first also fills its default
// set. Moving a name between them therefore changes what a reference such as "core:window:default"
// covers, while the permissions that exist stay the same.
std::vector<ModuleCommands> module_commands() {
  return {
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"core:window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
        "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
        "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention", "show",
        "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent", "webview_close",
        "webview_hide", "webview_show"}},
      {"core:app",
       {"version", "name", kShellVersionCommand, "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"},
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"core:resources", {"close"}, {}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
        "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
        "set_checked", "set_icon"},
       {}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
       {}},
      {"notification",
       {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
        "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
        "list_channels", "delete_channel", "create_channel", "permission_state"},
       {}},
      // Nothing of these three is granted but "shell:allow-open"; their default sets are the
      // shell's business and stay empty here.
      {"opener", {}, {"open_path", "open_url", "reveal_item_in_dir"}},
      {"shell", {}, {"execute", "kill", "open", "spawn", "stdin_write"}},
      {"updater", {}, {"check", "download", "install", "download_and_install"}},
  };
}

// Works on a copy: "file_sync_now" becomes "file-sync-now", and a name without an underscore comes
// back as it is.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (auto& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// For "set_icon" this files "allow-set-icon", which lists the command as allowed, and
// "deny-set-icon", which lists it as denied. Only the identifiers are hyphenated; the command
// keeps its underscores. Adding a command a second time replaces both entries with equal ones.
void add_command(Manifest& manifest, std::string_view command) {
  auto allow = allow_permission_id(command);
  auto deny = deny_permission_id(command);
  manifest.permissions[allow] = Permission{allow, {std::string(command)}, {}, std::nullopt};
  manifest.permissions[deny] = Permission{deny, {}, {std::string(command)}, std::nullopt};
}

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const std::string_view> app_command_names() { return kAppCommands; }

std::string allow_permission_id(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_permission_id(std::string_view command) { return "deny-" + hyphenated(command); }

// Leaves default_set empty and adds no sets, so application commands are granted through their
// single permissions.
Manifest app_manifest() {
  Manifest manifest;
  for (auto command : kAppCommands) add_command(manifest, command);
  return manifest;
}

// Each module gets a "default" set even when it has no default commands; for "opener", "shell" and
// "updater" that set is empty.
Manifests shell_manifests() {
  Manifests manifests;
  PermissionSet core_default{"default", {}};
  for (const auto& module : module_commands()) {
    Manifest manifest;
    PermissionSet set{"default", {}};
    for (auto command : module.default_commands) {
      add_command(manifest, command);
      set.permissions.push_back(allow_permission_id(command));
    }
    for (auto command : module.other_commands) add_command(manifest, command);
    // The set is stored twice, as default_set and by name. The copy has to come before the move,
    // which leaves `set` without its contents.
    manifest.default_set = set;
    manifest.permission_sets.emplace("default", std::move(set));
    // "core:path" contributes "core:path:default", while "notification" has no such prefix and
    // stays out of "core".
    if (module.key.starts_with("core:")) core_default.permissions.push_back(std::string(module.key) + ":default");
    manifests.emplace(std::string(module.key), std::move(manifest));
  }
  // "core" has no permissions of its own: its set holds only references to the modules' sets,
  // which a reader must look up in their manifests.
  Manifest core;
  core.default_set = core_default;
  core.permission_sets.emplace("default", std::move(core_default));
  manifests.emplace("core", std::move(core));
  return manifests;
}

Manifests all_manifests() {
  Manifests manifests = shell_manifests();
  manifests.emplace(std::string(kAppManifestKey), app_manifest());
  return manifests;
}

}  // namespace config
