// The real GTK shell with its services registered as the application registers them (single-instance
// hand-off first, notifications, the open service, the opener, the app module), window "main" with
// a navigation filter and a download hook, and tray icon "main". It reports on standard output what
// reached its hooks (with the origins of the page's other frames, when there are any, and whether
// it counts as the user's gesture, for a navigation), for the services' end-to-end tests.
//
//   services_e2e_host --origin=ORIGIN --url=URL --downloads=FOLDER [--tray-label=TEXT]... [ARG]...
//
// Each --tray-label adds a disabled tray menu item with that text after item "status".
//
// Page commands it answers (the access table admits them from ORIGIN):
//   show_notification {title, body, thread, invalid}  shows a notification, from another thread when
//                                            asked, with bytes that are no UTF-8 appended when asked
//   set_badge_count {count}                  sets the launcher badge
//   file_sync_reveal {path}                  reveals path in the file manager
//   set_tray_tooltip {text, labels}          from another thread: sets the tooltip and item "status",
//                                            and the --tray-label items' texts to `labels` when given
//   set_app_language {lang}                  prints lang and the window's committed URL; a lang of
//                                            "click-at X Y [X Y]..." clicks the page at each X, Y
//                                            in turn instead, as the user's pointer would (XTest),
//                                            all sent before the page sees the first, and one of
//                                            "press-key NAME" presses the key of that keysym name
//
// Its tray menu handler throws for the item "show".
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/access.h"
#include "shell/gtk/gtk_services.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/services.h"
#include "shell/single_instance.h"

namespace {

// The user's clicks at each (x, y) of the page in turn, as the window system delivers them.
void click_web_view_at(const std::vector<std::pair<int, int>>& points) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
    if (child == nullptr || g_strcmp0(G_OBJECT_TYPE_NAME(child), "WebKitWebView") != 0) continue;
    int left = 0;
    int top = 0;
    gdk_window_get_origin(gtk_widget_get_window(child), &left, &top);
    Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(child));
    for (const auto& [x, y] : points) {
      XTestFakeMotionEvent(display, -1, left + x, top + y, CurrentTime);
      XTestFakeButtonEvent(display, 1, True, CurrentTime);
      XTestFakeButtonEvent(display, 1, False, CurrentTime);
    }
    XFlush(display);
  }
  g_list_free(toplevels);
}

// The user's press of the key named `name` (a keysym name, "Return"), to the window that has the focus.
void press_key(const std::string& name) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XFlush(display);
}

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::vector<std::uint8_t> make_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> png(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "|") + part;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string origin;
  std::string url;
  std::string downloads;
  std::vector<std::string> tray_labels;
  for (const std::string& arg : args) {
    if (arg.starts_with("--tray-label=")) tray_labels.push_back(arg.substr(13));
    if (arg.starts_with("--origin=")) origin = arg.substr(9);
    if (arg.starts_with("--url=")) url = arg.substr(6);
    if (arg.starts_with("--downloads=")) downloads = arg.substr(12);
  }
  auto table = config::build_command_access_table(origin);
  if (!table) return 2;

  shell::AppBuilder builder;
  builder.identifier("com.korvi.chat").args(args).command_check(shell::check_with_table(*table));
  builder.service(shell::make_single_instance([](shell::App&, std::vector<std::string> later, std::filesystem::path cwd) {
    say("second launch args=" + joined(later) + " cwd=" + cwd.string());
  }));
  builder.service(shell::gtk::make_notification_service());
  builder.service(shell::gtk::make_open_service());
  builder.service(shell::gtk::make_opener());
  builder.service(shell::gtk::make_app_module("Korvi", "1.1.3", "com.korvi.chat"));
  builder.invoke_handler([](shell::InvokeRequest& call) {
    auto args = nlohmann::json::parse(call.body.json, nullptr, false);
    shell::App& app = *call.app;
    if (call.command == "show_notification") {
      shell::Notification notification{args.value("title", ""), args.value("body", "")};
      if (args.value("invalid", false)) {
        // As a file's name may come: bytes that are no UTF-8.
        notification.title += "\xff";
        notification.body += "\xc3(";
      }
      auto service = app.service<shell::NotificationService>();
      if (args.value("thread", false)) {
        std::thread([service, notification] { service->show(notification); }).join();
      } else {
        service->show(notification);
      }
    } else if (call.command == "set_badge_count") {
      (void)app.window("main")->set_badge_count(args.value("count", std::int64_t{0}));
    } else if (call.command == "file_sync_reveal") {
      auto revealed = app.service<shell::Opener>()->reveal(args.value("path", ""));
      say(std::string("reveal asked: ") + (revealed ? "ok" : revealed.error()));
    } else if (call.command == "set_tray_tooltip") {
      std::string text = args.value("text", "");
      std::vector<std::string> labels = args.value("labels", std::vector<std::string>{});
      // As the tray thread does: through post_and_wait, from a thread of its own.
      std::thread([&app, text, labels] {
        std::string outcome = "no tray";
        app.post_and_wait([&] {
          auto tray = app.tray_by_id("main");
          if (!tray) return;
          auto tooltip = tray->set_tooltip(text);
          auto item = app.get_state<std::shared_ptr<shell::MenuItem>>();
          auto text_set = item ? (**item)->set_text(text) : std::expected<void, platform::Error>();
          auto labelled = app.get_state<std::vector<std::shared_ptr<shell::MenuItem>>>();
          for (std::size_t i = 0; labelled && i < labels.size() && i < (*labelled)->size(); ++i) {
            if (text_set) text_set = (**labelled)[i]->set_text(labels[i]);
          }
          outcome = tooltip && text_set ? "tooltip " + tray->tooltip() : "failed";
        });
        say("tray " + outcome);
      }).detach();
    } else if (call.command == "set_app_language" && args.value("lang", "").starts_with("click-at ")) {
      std::istringstream words(args.value("lang", "").substr(std::string_view("click-at ").size()));
      std::vector<std::pair<int, int>> points;
      for (int x = 0, y = 0; words >> x >> y;) points.emplace_back(x, y);
      app.post([points] { click_web_view_at(points); });
    } else if (call.command == "set_app_language" && args.value("lang", "").starts_with("press-key ")) {
      app.post([name = args.value("lang", "").substr(std::string_view("press-key ").size())] { press_key(name); });
    } else if (call.command == "set_app_language") {
      auto window = app.window("main");
      say("page says " + args.value("lang", "") + " url=" + (window ? window->url() : ""));
    } else {
      return false;
    }
    call.responder.resolve_json("null");
    return true;
  });
  builder.setup([url, downloads, tray_labels](shell::App& app) -> std::expected<void, std::string> {
    shell::WindowOptions options;
    options.label = "main";
    options.url = url;
    options.title = "Korvi";
    options.file_drop_enabled = false;
    options.on_navigation = [](const platform::url::Url& target, const shell::NavigationSource& source) {
      std::string frames;
      for (const std::string& origin : source.subframe_origins) frames += " " + origin;
      say("navigation " + target.href() + (frames.empty() ? "" : " frames:" + frames) + (source.user_gesture ? " gesture" : ""));
      return target.scheme != "tel";
    };
    options.on_download = [downloads](shell::Window& window, shell::DownloadEvent& event) {
      if (event.kind == shell::DownloadEvent::Kind::kRequested) {
        say("download requested " + event.url + " suggested " + event.destination.value_or("").filename().string());
        event.destination = std::filesystem::path(downloads) / "saved.txt";
      } else {
        say("download finished " + event.url + " success=" + (event.success ? "1" : "0") +
            " destination=" + event.destination.value_or("").string());
        (void)window.eval("window.__afterDownload && window.__afterDownload()");
      }
      return true;
    };
    auto window = app.create_window(options);
    if (!window) return std::unexpected(window.error().to_string());

    // Tray icon "main" with a small menu, the way the application builds its first one.
    auto menu = app.new_menu();
    auto status = app.new_menu_item("status", "Status line", false);
    auto separator = app.new_separator();
    auto show = app.new_menu_item("show", "Show Korvi", true);
    auto quit = app.new_menu_item("quit", "Quit Korvi", true);
    auto image = app.image_from_png(make_png());
    if (!menu || !status || !separator || !show || !quit || !image) return std::unexpected(std::string("tray parts"));
    std::vector<std::shared_ptr<shell::MenuItem>> items{*status};
    std::vector<std::shared_ptr<shell::MenuItem>> labelled;
    for (const auto& text : tray_labels) {
      auto item = app.new_menu_item("label", text, false);
      if (!item) return std::unexpected(std::string("tray parts"));
      items.push_back(*item);
      labelled.push_back(*item);
    }
    items.insert(items.end(), {*separator, *show, *quit});
    for (const auto& item : items) {
      if (auto appended = (*menu)->append(item); !appended) return std::unexpected(appended.error().to_string());
    }
    say("tray image " + std::to_string(image->width) + "x" + std::to_string(image->height));
    shell::TrayIconOptions tray;
    tray.id = "main";
    tray.image = *image;
    tray.icon_as_template = true;
    tray.tooltip = "Korvi";
    tray.menu = *menu;
    tray.on_menu = [](shell::App& app, std::string_view id) {
      say("menu " + std::string(id));
      if (id == "quit") std::thread([&app] { app.exit(0); }).detach();
      // A handler that fails: the exception's text must reach nobody.
      if (id == "show") throw std::runtime_error("secret menu failure");
    };
    auto icon = app.create_tray_icon(std::move(tray));
    if (!icon) return std::unexpected(icon.error().to_string());
    app.manage(std::make_shared<std::shared_ptr<shell::MenuItem>>(*status));
    app.manage(std::make_shared<std::vector<std::shared_ptr<shell::MenuItem>>>(std::move(labelled)));

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    say(std::string("bus ") + (bus != nullptr ? g_dbus_connection_get_unique_name(bus) : "none"));
    if (bus != nullptr) g_object_unref(bus);
    say("window ready");
    return {};
  });

  auto app = shell::gtk::build(std::move(builder));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().c_str());
    return 2;
  }
  return (*app)->run([](shell::App&, const shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::kExit) say("exit " + std::to_string(event.exit_code));
  });
}
