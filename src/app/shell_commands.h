// The application's small shell commands (badge, tray tooltip, notifications, settings, external
// URLs, the language) and the lookup of the tray icon they change. Main thread only.
#pragma once

#include <memory>

#include "shell/shell.h"
#include "shell/tray.h"

namespace app {

// The tray icon "main" that setup builds, or nullptr when there is none (yet).
std::shared_ptr<shell::TrayIcon> find_main_tray(shell::App& app);

}  // namespace app
