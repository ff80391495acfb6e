// What the tray's menu items and icon events do. Main thread only: the shell calls these there.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace tray {

// The tray icon's menu handler. "show" brings window "main" forward; "hold" and "status_page" open
// "/documents/sync" in it; "files" opens the first synced folder of the app origin with its
// default application, falling back to "/documents"; "pause" pauses every account of the app
// origin, or resumes them all when all were paused; "sync_now" wakes the worker; "quit" ends the
// application with exit code 0. Every other id does nothing. Nothing is reported.
void on_tray_menu(shell::App& app, std::string_view item_id);

// The tray icon's event handler: every click brings window "main" forward.
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

// Unminimizes, shows and focuses window "main", each step's failure ignored; nothing without it.
void show_main_window(shell::App& app);

// Brings window "main" forward and, when it shows an http or https page, navigates it to `path` on
// the same origin, without query and fragment.
void open_app_path(shell::App& app, std::string_view path);

}  // namespace tray
