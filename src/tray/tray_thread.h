// The thread "tray": once a second it computes the tray status again and, only when the status or
// the language changed, sets the icon's image, changes the status items' texts in place, or hands
// the tray icon a new menu. Every tray and menu operation runs on the main thread while the tray
// thread waits for it (App::post_and_wait); the main thread never waits for the tray thread.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.h"
#include "tray/tray_menu.h"
#include "tray/tray_status.h"

namespace tray {

// What the tray shows now: the current menu's handles and the status and language it was made from.
// Owned by the tray thread once it has started.
struct TrayView {
  TrayMenuHandles handles;
  TrayStatus last;
  std::string last_language;
};

// One pass after the status `next` in `language` was computed. Nothing reaches the shell when both
// equal what `view` shows. The image is set (and marked a template) only when the kind changed;
// texts change in place when the menu keeps its shape (sync on, all paused, a hold line, a detail
// line) and the language is the same; otherwise a new menu is built, and only a complete one
// replaces the old menu and its handles. Failures are dropped; `view` then takes `next` and
// `language` as shown either way, so a failed build is not retried until something changes again.
// Any thread; the shell operations go through post_and_wait.
void run_tray_pass(shell::App& app, shell::TrayIcon& tray, TrayView& view, const TrayStatus& next,
                   const std::string& language);

// The body of thread "tray": never returns.
[[noreturn]] void run_tray_status(shell::App& app, std::shared_ptr<shell::TrayIcon> tray, TrayView view);

}  // namespace tray
