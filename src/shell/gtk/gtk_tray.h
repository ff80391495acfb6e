// Tray icons and menus on GTK menus and AppIndicator (the StatusNotifierItem protocol). Main thread
// only, like every tray operation (shell/tray.h).
//
// AppIndicator takes icon files, not pixels: each image is written once, named by its content, into
// a private folder (the identifier's "tray" folder under $XDG_RUNTIME_DIR, else under the cache
// folder). A template image is also written under a name ending "-symbolic", which the icon
// carries, so that panels that recolour symbolic icons draw it in their own colour. AppIndicator has
// no tooltip: the tooltip goes to the indicator's title and is remembered for tooltip(). Nor does it
// report clicks on the icon: its secondary activation (a middle click) is delivered as a click.
// Without a StatusNotifier host the indicator is made all the same and appears when a host starts.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "shell/tray.h"

namespace shell::gtk {

class TrayIcons {
 public:
  // `app` is handed to the menu and icon handlers and must outlive this.
  explicit TrayIcons(App& app) : app_(app) {}

  std::expected<std::shared_ptr<Menu>, platform::Error> new_menu();
  std::expected<std::shared_ptr<MenuItem>, platform::Error> new_menu_item(std::string id, std::string label,
                                                                           bool enabled);
  std::expected<std::shared_ptr<MenuItem>, platform::Error> new_separator();
  std::expected<std::shared_ptr<TrayIcon>, platform::Error> create_tray_icon(TrayIconOptions options);
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id);

 private:
  std::expected<std::filesystem::path, platform::Error> image_folder();

  App& app_;
  std::filesystem::path folder_;  // made on first use
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> icons_;
};

// Decodes a PNG with GdkPixbuf; the Image keeps the file's bytes.
std::expected<Image, platform::Error> decode_png(std::span<const std::uint8_t> png);

}  // namespace shell::gtk
