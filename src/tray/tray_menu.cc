/*
 * Turns a TrayStatus into a menu by first listing the steps that make and append each item, then
 * running them in order, and looks up the embedded PNG for an icon kind. The steps share the local
 * `handles`, which receives the menu and the items that run_tray_pass later changes in place.
 */
#include "tray/tray_menu.h"

#include <functional>
#include <string>
#include <vector>

#include "texts/texts.h"
#include "config/embedded.h"

namespace config {
// Generated from assets/icons/tray_*.png when building.
std::span<const EmbeddedFile> embedded_tray_images();
}  // namespace config

namespace tray {

namespace {

using Item = std::expected<std::shared_ptr<shell::MenuItem>, platform::Error>;

}  // namespace

std::expected<TrayMenuHandles, platform::Error> build_tray_menu(shell::App& app, const TrayStatus& status) {
  auto menu = app.new_menu();
  if (!menu) return std::unexpected(menu.error());
  TrayMenuHandles handles;
  handles.menu = *menu;

  // Appends what `made` holds and hands the item back, or the first error.
  auto append = [&](Item made) -> Item {
    if (!made) return made;
    if (auto added = handles.menu->append(*made); !added) return std::unexpected(added.error());
    return made;
  };
  auto text = [](std::string_view id) { return std::string(texts::localized_text(id)); };

  // Each step runs only when all before it succeeded, so a failure stops the build where it is.
  using Step = std::function<std::expected<void, platform::Error>()>;
  // Only prepares a step; the item is made when the loop below runs it. The id and label are
  // therefore moved into the step, while the rest is captured by reference. `keep` points into
  // `handles`, which must stay where it is until the loop has finished.
  auto item = [&](std::string id, std::string label, bool enabled,
                  std::shared_ptr<shell::MenuItem>* keep = nullptr) -> Step {
    return [&, id = std::move(id), label = std::move(label), enabled, keep]() -> std::expected<void, platform::Error> {
      auto made = append(app.new_menu_item(id, label, enabled));
      if (!made) return std::unexpected(made.error());
      if (keep != nullptr) *keep = *made;
      return {};
    };
  };
  // Both separators of the longer menu are copies of this step, and each run creates a separator
  // of its own.
  Step separator = [&]() -> std::expected<void, platform::Error> {
    if (auto made = append(app.new_separator()); !made) return std::unexpected(made.error());
    return {};
  };

  std::vector<Step> steps;
  if (!status.sync_on) {
    // No item is kept here, so the three item handles stay null, which run_tray_pass tests before
    // it sets a text.
    steps = {item("files", text("menu_turn_on"), true), separator, item("show", text("menu_show"), true),
             item("quit", text("menu_quit"), true)};
  } else {
    steps.push_back(item("status", status.status_line, false, &handles.status_item));
    if (!status.detail_line.empty()) steps.push_back(item("detail", status.detail_line, false, &handles.detail_item));
    if (status.hold_line) steps.push_back(item("hold", *status.hold_line, true, &handles.hold_item));
    // The label of "pause" and the enabled state of "sync_now" hang on all_paused and their
    // handles are not kept, so a change of it needs a new menu.
    steps.insert(steps.end(),
                 {separator, item("status_page", text("menu_status_page"), true),
                  item("files", text("menu_folder"), true),
                  item("sync_now", text("menu_sync_now"), !status.all_paused),
                  item("pause", text(status.all_paused ? "menu_resume" : "menu_pause"), true), separator,
                  item("show", text("menu_show"), true), item("quit", text("menu_quit"), true)});
  }
  for (const auto& step : steps) {
    if (auto done = step(); !done) return std::unexpected(done.error());
  }
  return handles;
}

// The name becomes a path, "normal" giving "/tray_normal.png"; a name without an image gives an
// empty span.
std::span<const std::uint8_t> tray_image(std::string_view name) {
  std::string path = "/tray_" + std::string(name) + ".png";
  for (const auto& file : config::embedded_tray_images()) {
    if (file.path == path) return file.bytes;
  }
  return {};
}

std::span<const std::uint8_t> tray_image_for(std::string_view kind) {
  if (kind == "attention" || kind == "syncing") return tray_image(kind);
  return tray_image("normal");
}

}  // namespace tray
