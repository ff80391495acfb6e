// Tray icons and their menus as the application sees them: an image decoded from PNG bytes, menus of
// items and separators, and tray icons looked up by id.
//
// Threads: menus, items, images and tray icons belong to the main thread. Every member here, and
// the App members that make them (App::new_menu, new_menu_item, new_separator, image_from_png,
// create_tray_icon, tray_by_id), may be called on the main thread only; another thread (the tray
// thread) reaches them through App::post_and_wait and gets the result back. Every operation returns
// its failure as a value; none ends the process.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace shell {

class App;

// An image decoded from one PNG. `png` keeps the file's bytes, which the backends hand on (the
// indicator takes image files); width and height come from the decoded image.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> png;
};

// One menu entry: an item with an id and a label, or a separator (empty id).
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual bool is_separator() const = 0;
  // Changes the label in place; the item keeps its place in its menu.
  virtual std::expected<void, platform::Error> set_text(std::string_view text) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
  // Places `item` after those appended before it. The menu keeps the item alive.
  virtual std::expected<void, platform::Error> append(const std::shared_ptr<MenuItem>& item) = 0;
};

// What happened to the icon itself (not its menu).
struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
};

// Called on the main thread with the chosen item's id.
using TrayMenuHandler = std::function<void(App& app, std::string_view item_id)>;
// Called on the main thread for every icon event.
using TrayIconEventHandler = std::function<void(App& app, const TrayIconEvent& event)>;

struct TrayIconOptions {
  std::string id;
  Image image;
  bool icon_as_template = false;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  TrayMenuHandler on_menu;
  TrayIconEventHandler on_icon_event;
  // Panels that deliver no click on the icon itself choose this menu item (by id) on the icon's
  // secondary activation (a middle click) instead; empty: such a click reaches on_icon_event, where
  // the panel can deliver it.
  std::string click_item_id;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual std::expected<void, platform::Error> set_image(const Image& image) = 0;
  // A template image is drawn by its shape only, in the panel's own colour.
  virtual std::expected<void, platform::Error> set_icon_as_template(bool is_template) = 0;
  virtual std::expected<void, platform::Error> set_menu(std::shared_ptr<Menu> menu) = 0;
  virtual std::expected<void, platform::Error> set_tooltip(std::string_view text) = 0;
  // The last tooltip set (the panel may not show tooltips at all).
  virtual std::string tooltip() const = 0;
};

// The width and height of a PNG from its header, after checking the signature and the header
// chunk; an error of kind kInvalidInput for anything that is not a PNG. Decoding the pixels is the
// backends' work.
std::expected<Image, platform::Error> read_png_header(std::span<const std::uint8_t> png);

}  // namespace shell
