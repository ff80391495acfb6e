// The tray menu and image for a tray status: the two menu layouts, the handles of the items whose
// texts change in place, and the three built-in tray images. Main thread only (the tray thread
// calls these through App::post_and_wait).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "shell/shell.h"
#include "tray/tray_status.h"

namespace tray {

// The menu the tray icon shows and the items of it whose texts can change without a new menu. The
// menu keeps every item alive; only these three handles are kept.
struct TrayMenuHandles {
  std::shared_ptr<shell::Menu> menu;
  std::shared_ptr<shell::MenuItem> status_item;
  std::shared_ptr<shell::MenuItem> detail_item;
  std::shared_ptr<shell::MenuItem> hold_item;
};

// Builds the menu for `status` with texts in the current language. Sync off: "files" (turn on), a
// separator, "show", "quit". Sync on: "status", "detail" (when there is a detail line), "hold" (when
// there is a hold line), a separator, "status_page", "files", "sync_now" (disabled when all is
// paused), "pause" (resume when all is paused), a separator, "show", "quit". The first failing
// step ends the build with its error and the half-built menu is dropped.
std::expected<TrayMenuHandles, platform::Error> build_tray_menu(shell::App& app, const TrayStatus& status);

// The PNG bytes of the image for a kind: "attention" and "syncing" have their own, every other
// kind (the empty one too) the normal image.
std::span<const std::uint8_t> tray_image_for(std::string_view kind);

// The three images by name ("normal", "attention", "syncing").
std::span<const std::uint8_t> tray_image(std::string_view name);

}  // namespace tray
