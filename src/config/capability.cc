/*
 * Describes what pages may call, in two forms that are kept side by side: a Capability, built for
 * a given origin from permission identifiers, and a constant list of the command keys those
 * permissions come to. Neither is computed from the other here, so a change to the permissions has
 * to be made in the key list as well. The origin affects the Capability alone; the keys are the
 * same for every origin.
 */
#include "config/capability.h"

#include <array>

#include "config/permissions.h"

namespace config {
namespace {

// The capability resolved: the application's commands bare, each shell module's command as
// "plugin:<module>|<command>", in ascending byte order. A test resolves the capability over the
// permission manifests and compares the result with this list.
constexpr std::array<std::string_view, 135> kGrantedCommandKeys = {
    "current_device_token",
    "file_sync_decide",
    "file_sync_disable",
    "file_sync_enable",
    "file_sync_info",
    "file_sync_now",
    "file_sync_open_folder",
    "file_sync_pause",
    "file_sync_reveal",
    "file_sync_set_excluded",
    "is_push_enabled",
    "local_file_bind",
    "local_file_drop",
    "local_file_known",
    "local_file_read",
    "local_file_write",
    "local_pending",
    "office_download",
    "open_app_settings",
    "open_external_url",
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|toolkit_version",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
    "save_downloaded_bytes",
    "set_app_language",
    "set_badge_count",
    "set_push_enabled",
    "set_tray_tooltip",
    "show_notification",
};

}  // namespace

std::string remote_page_pattern(std::string_view app_origin) { return std::string(app_origin) + "/*"; }

// Puts together a new value on each call and checks nothing, so the origin should already have
// passed the configuration's check. The webviews list is left empty; the capability names its
// target by window.
Capability remote_app_capability(std::string_view app_origin) {
  Capability capability;
  capability.identifier = std::string(kCapabilityIdentifier);
  capability.windows = {std::string(kCapabilityWindow)};
  // Pages that the shell serves itself are covered by this flag, as the remote pattern matches
  // just the service's addresses.
  capability.local = true;
  capability.remote_urls = {remote_page_pattern(app_origin)};
  // The application's own commands are granted one by one, in the order of app_command_names, so a
  // name added there is granted here without further change. Its key still has to be added to the
  // constant list above.
  for (auto name : app_command_names()) capability.permissions.push_back(allow_permission_id(name));
  capability.permissions.emplace_back("core:default");
  capability.permissions.emplace_back("notification:default");
  // A single permission rather than a default set: "plugin:shell|open" is the one shell key in the
  // list above.
  capability.permissions.emplace_back("shell:allow-open");
  return capability;
}

// The span views a constant array that lives as long as the program, so callers may keep it. The
// array's size is written out: with more than 135 keys it does not compile, but with fewer the
// rest would silently be empty texts at the end, which breaks the ascending order. That order is
// by bytes over the whole key, so the bare names stand on both sides of the "plugin:" block:
// "open_external_url" before it, "save_downloaded_bytes" after it.
std::span<const std::string_view> granted_command_keys() { return kGrantedCommandKeys; }

}  // namespace config
