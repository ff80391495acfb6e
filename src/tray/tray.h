// The tray icon "main": its first menu and image, built by setup, and the thread "tray" that keeps
// them in step with file sync.
#pragma once

#include <expected>
#include <string>

#include "shell/shell.h"

namespace tray {

// Setup's tray steps, on the main thread: computes the tray status, builds the first menu in the
// current language, chooses the image, creates the tray icon "main" (template image, tooltip
// "Korvi", the menu and icon handlers) and starts thread "tray". A failing menu, item, separator,
// image or tray operation is returned as its error text; a thread that cannot start is left out.
std::expected<void, std::string> setup_tray(shell::App& app);

}  // namespace tray
