#include "shell/gtk/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <fstream>
#include <utility>

#include "platform/crypto.h"
#include "shell/private_folder.h"

namespace shell::gtk {

namespace {

platform::Error tray_error(std::string message, std::string_view what) {
  return platform::make_error(platform::ErrorKind::kIo, std::move(message), what);
}

// Runs one of the application's tray handlers from a toolkit callback. A handler that throws
// loses that one event: the exception must not unwind through the toolkit, which would end the
// process. The line names only which handler it was, never what the exception says.
template <class F>
void run_handler(const char* which, F&& handler) {
  try {
    handler();
  } catch (...) {
    std::fprintf(stderr, "[korvi] the tray's %s handler failed; the event is dropped\n", which);
    std::fflush(stderr);
  }
}

// Where a menu's choices go: the tray icon that shows the menu sets it. Shared by a menu and its
// items, so that an item being chosen never outlives what it calls.
struct MenuRoute {
  std::function<void(const std::string& id)> choose;
};

// A label as the mnemonic rule writes it: each "_" doubled, so that none marks an access key. The
// exported menu carries labels by that rule; a label set once at creation and one changed later
// must both pass through here, or the later one loses its "_".
std::string mnemonic_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

class GtkMenuItemImpl final : public MenuItem {
 public:
  GtkMenuItemImpl(std::string id, std::string_view label, bool enabled, bool separator)
      : id_(std::move(id)), separator_(separator) {
    widget_ = separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_mnemonic(mnemonic_label(label).c_str());
    g_object_ref_sink(widget_);
    gtk_widget_set_sensitive(widget_, enabled ? TRUE : FALSE);
    gtk_widget_show(widget_);
    if (!separator) g_signal_connect(widget_, "activate", G_CALLBACK(&GtkMenuItemImpl::on_activate), this);
  }
  ~GtkMenuItemImpl() override {
    g_signal_handlers_disconnect_by_data(widget_, this);
    g_object_unref(widget_);
  }

  const std::string& id() const override { return id_; }
  bool is_separator() const override { return separator_; }
  std::expected<void, platform::Error> set_text(std::string_view text) override {
    if (separator_) return std::unexpected(tray_error("a separator has no text", "set menu item text"));
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), mnemonic_label(text).c_str());
    return {};
  }

  GtkWidget* widget() const { return widget_; }
  void route_to(std::shared_ptr<MenuRoute> route) { route_ = std::move(route); }

 private:
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<GtkMenuItemImpl*>(data);
    // Copies: the handler may replace the menu, and this item with it.
    auto route = self->route_;
    std::string id = self->id_;
    if (!route || !route->choose) return;
    auto choose = route->choose;
    choose(id);
  }

  std::string id_;
  bool separator_;
  GtkWidget* widget_;
  std::shared_ptr<MenuRoute> route_;
};

class GtkMenuImpl final : public Menu {
 public:
  GtkMenuImpl() : menu_(gtk_menu_new()), route_(std::make_shared<MenuRoute>()) { g_object_ref_sink(menu_); }
  ~GtkMenuImpl() override { g_object_unref(menu_); }

  std::expected<void, platform::Error> append(const std::shared_ptr<MenuItem>& item) override {
    auto gtk_item = std::dynamic_pointer_cast<GtkMenuItemImpl>(item);
    if (!gtk_item) return std::unexpected(tray_error("the item is not of this shell", "append menu item"));
    if (gtk_widget_get_parent(gtk_item->widget()) != nullptr) {
      return std::unexpected(tray_error("the item is in a menu already", "append menu item"));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_item->widget());
    gtk_item->route_to(route_);
    items_.push_back(std::move(gtk_item));
    return {};
  }

  GtkWidget* widget() const { return menu_; }
  const std::shared_ptr<MenuRoute>& route() const { return route_; }
  // The widget of the item with `id`, or nullptr.
  GtkWidget* item_widget(std::string_view id) const {
    for (const auto& item : items_) {
      if (!item->is_separator() && item->id() == id) return item->widget();
    }
    return nullptr;
  }

 private:
  GtkWidget* menu_;
  std::shared_ptr<MenuRoute> route_;
  std::vector<std::shared_ptr<GtkMenuItemImpl>> items_;
};

// The icon's file names for an image: "<name>.png", and "<name>-symbolic.png" beside it.
std::string image_name(const Image& image) {
  std::string_view bytes(reinterpret_cast<const char*>(image.png.data()), image.png.size());
  return fmt::format("tray-{}", platform::sha256_hex(bytes).substr(0, 32));
}

std::expected<void, platform::Error> write_once(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {};
  auto partial = path;
  partial += fmt::format(".{}.part", getpid());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return std::unexpected(tray_error("the image file could not be written", "write tray image"));
  }
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return std::unexpected(tray_error("the image file could not be written", "write tray image"));
  }
  return {};
}

// Puts the folder of the tray images on the default icon theme's search path. Without a panel the
// indicator falls back to a status icon, and looking for this folder on that path it reads past the
// end of the path list unless it finds the folder there.
void add_to_icon_theme(const std::filesystem::path& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = folder == path[i];
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(App& app, TrayIconOptions options, std::filesystem::path folder, std::string indicator_id)
      : app_(app), options_(std::move(options)), folder_(std::move(folder)) {
    add_to_icon_theme(folder_);
    indicator_ = app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
    // The target of a secondary activation: an item the panel never shows.
    click_item_ = gtk_menu_item_new();
    g_object_ref_sink(click_item_);
    gtk_widget_set_no_show_all(click_item_, TRUE);
    g_signal_connect(click_item_, "activate", G_CALLBACK(&GtkTrayIcon::on_click), this);
  }
  ~GtkTrayIcon() override {
    g_signal_handlers_disconnect_by_data(click_item_, this);
    if (GtkWidget* parent = gtk_widget_get_parent(click_item_)) gtk_container_remove(GTK_CONTAINER(parent), click_item_);
    g_object_unref(click_item_);
    g_object_unref(indicator_);
  }

  std::expected<void, platform::Error> setup() {
    if (auto shown = show_image(); !shown) return shown;
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    auto menu = options_.menu;
    if (!menu) menu = std::make_shared<GtkMenuImpl>();
    if (auto set = set_menu(std::move(menu)); !set) return set;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  const std::string& id() const override { return options_.id; }

  std::expected<void, platform::Error> set_image(const Image& image) override {
    Image previous = std::exchange(options_.image, image);
    if (auto shown = show_image(); !shown) {
      options_.image = std::move(previous);
      return shown;
    }
    return {};
  }
  std::expected<void, platform::Error> set_icon_as_template(bool is_template) override {
    bool previous = std::exchange(options_.icon_as_template, is_template);
    if (auto shown = show_image(); !shown) {
      options_.icon_as_template = previous;
      return shown;
    }
    return {};
  }
  std::expected<void, platform::Error> set_menu(std::shared_ptr<Menu> menu) override {
    auto gtk_menu = std::dynamic_pointer_cast<GtkMenuImpl>(menu);
    if (!gtk_menu) return std::unexpected(tray_error("the menu is not of this shell", "set tray menu"));
    gtk_menu->route()->choose = [this](const std::string& item_id) {
      if (options_.on_menu) run_handler("menu", [&] { options_.on_menu(app_, item_id); });
    };
    // The click target moves along before the old menu may go. It joins the new menu only once
    // the indicator shows that menu: the indicator looks up the target's menu when the target
    // moves, and a menu it does not show (attached to nothing) sets off a GTK critical warning.
    // The old target may be an item of the old menu, which can go once it is replaced.
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    if (GtkWidget* parent = gtk_widget_get_parent(click_item_)) gtk_container_remove(GTK_CONTAINER(parent), click_item_);
    app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu->widget()));
    // The indicator activates only a target that is shown and enabled, which the hidden click item
    // never is: an item of the menu named for it stands in where there is one.
    GtkWidget* stand_in =
        options_.click_item_id.empty() ? nullptr : gtk_menu->item_widget(options_.click_item_id);
    if (stand_in != nullptr) {
      app_indicator_set_secondary_activate_target(indicator_, stand_in);
    } else {
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu->widget()), click_item_);
      app_indicator_set_secondary_activate_target(indicator_, click_item_);
    }
    if (menu_ && menu_ != gtk_menu) menu_->route()->choose = nullptr;
    menu_ = std::move(gtk_menu);
    options_.menu = menu_;
    return {};
  }
  std::expected<void, platform::Error> set_tooltip(std::string_view text) override {
    options_.tooltip = std::string(text);
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    return {};
  }
  std::string tooltip() const override { return options_.tooltip; }

 private:
  static void on_click(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    if (!self->options_.on_icon_event) return;
    run_handler("icon event", [&] { self->options_.on_icon_event(self->app_, TrayIconEvent{TrayIconEvent::Kind::kClick}); });
  }

  std::expected<void, platform::Error> show_image() {
    const Image& image = options_.image;
    if (image.png.empty()) return std::unexpected(tray_error("the tray icon has no image", "show tray image"));
    std::string name = image_name(image);
    if (auto written = write_once(folder_ / (name + ".png"), image.png); !written) return written;
    if (options_.icon_as_template) {
      if (auto written = write_once(folder_ / (name + "-symbolic.png"), image.png); !written) return written;
      name += "-symbolic";
    }
    app_indicator_set_icon_full(indicator_, name.c_str(), options_.tooltip.c_str());
    return {};
  }

  App& app_;
  TrayIconOptions options_;
  std::filesystem::path folder_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* click_item_ = nullptr;
  std::shared_ptr<GtkMenuImpl> menu_;
};

}  // namespace

std::expected<Image, platform::Error> decode_png(std::span<const std::uint8_t> png) {
  auto header = read_png_header(png);
  if (!header) return header;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return std::unexpected(tray_error("no PNG decoder", "read PNG image"));
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != FALSE;
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) != FALSE && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::expected<Image, platform::Error> result =
      std::unexpected(platform::make_error(platform::ErrorKind::kInvalidInput,
                                           error != nullptr ? error->message : "the PNG does not decode",
                                           "read PNG image"));
  if (pixbuf != nullptr) {
    Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    image.png.assign(png.begin(), png.end());
    result = std::move(image);
  }
  g_clear_error(&error);
  g_object_unref(loader);
  return result;
}

std::expected<std::shared_ptr<Menu>, platform::Error> TrayIcons::new_menu() {
  return std::make_shared<GtkMenuImpl>();
}

std::expected<std::shared_ptr<MenuItem>, platform::Error> TrayIcons::new_menu_item(std::string id, std::string label,
                                                                                    bool enabled) {
  return std::make_shared<GtkMenuItemImpl>(std::move(id), label, enabled, false);
}

std::expected<std::shared_ptr<MenuItem>, platform::Error> TrayIcons::new_separator() {
  return std::make_shared<GtkMenuItemImpl>(std::string(), "", true, true);
}

std::expected<std::filesystem::path, platform::Error> TrayIcons::image_folder() {
  if (!folder_.empty()) return folder_;
  std::string name = app_.identifier().empty() ? std::string("korvi") : app_.identifier();
  auto base = private_runtime_folder(name);
  if (!base) {
    std::filesystem::path cache = g_get_user_cache_dir();
    std::error_code ec;
    std::filesystem::create_directories(cache / name, ec);
    base = make_private_folder(cache / name);
  }
  if (!base) return std::unexpected(tray_error(base.error(), "make the tray image folder"));
  auto folder = make_private_folder(*base / "tray");
  if (!folder) return std::unexpected(tray_error(folder.error(), "make the tray image folder"));
  folder_ = *folder;
  return folder_;
}

std::expected<std::shared_ptr<TrayIcon>, platform::Error> TrayIcons::create_tray_icon(TrayIconOptions options) {
  if (icons_.contains(options.id)) {
    return std::unexpected(platform::make_error(platform::ErrorKind::kAlreadyExists, "a tray icon with this id exists",
                                                "create tray icon " + options.id));
  }
  auto folder = image_folder();
  if (!folder) return std::unexpected(folder.error());
  std::string indicator_id = fmt::format("{}-{}", app_.identifier().empty() ? "korvi" : app_.identifier(), options.id);
  std::string id = options.id;
  auto icon = std::make_shared<GtkTrayIcon>(app_, std::move(options), *folder, indicator_id);
  if (auto made = icon->setup(); !made) return std::unexpected(made.error());
  icons_.emplace(id, icon);
  return icon;
}

std::shared_ptr<TrayIcon> TrayIcons::tray_by_id(std::string_view id) {
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second;
}

}  // namespace shell::gtk
