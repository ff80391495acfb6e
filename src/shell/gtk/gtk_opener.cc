/*
 * Opens addresses and reveals files through the desktop's own services. Both launch_default and
 * reveal_in_file_manager turn paths into URIs with file_uri, so a path that gives none fails
 * before anything is started. launch_default reports a failed start to its caller, whereas
 * revealing hands the bus call and its fallback to a task whose outcome is not reported.
 */
#include "shell/gtk/gtk_opener.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "shell/async.h"
#include "shell/gtk/gtk_services.h"
#include "shell/modules.h"

namespace shell::gtk {

namespace {

// g_filename_to_uri accepts absolute paths only, so a relative one is first resolved against the
// current directory. It also escapes characters: "/tmp/a b" ends in "/tmp/a%20b".
std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  GError* error = nullptr;
  char* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string why = error != nullptr ? error->message : "the path gives no URI";
    g_clear_error(&error);
    return std::unexpected(why);
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

// ShowItems over the session bus; false when the file manager is absent or refuses.
bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The "^as" format reads a C array of strings up to its null entry, so the terminator is
  // required.
  const char* uris[] = {uri.c_str(), nullptr};
  // Blocks its thread for up to 10000 ms, which is why it runs inside a spawned task.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// The opener's module commands are refused by the access table, so it knows none.
class GtkOpener final : public Opener {
 public:
  std::expected<void, std::string> open(std::string_view url_or_path) override { return launch_default(url_or_path); }
  std::expected<void, std::string> reveal(const std::filesystem::path& item) override {
    return reveal_in_file_manager(item);
  }
};

}  // namespace

std::expected<void, std::string> launch_default(std::string_view url_or_path) {
  std::string uri(url_or_path);
  // Only a leading '/' marks a path; anything else, a relative path included, goes to GIO
  // unchanged.
  if (!uri.empty() && uri.front() == '/') {
    auto made = file_uri(std::filesystem::path(uri));
    if (!made) return std::unexpected(made.error());
    uri = std::move(*made);
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) == FALSE) {
    std::string why = error != nullptr ? error->message : "no application could be started";
    g_clear_error(&error);
    return std::unexpected(why);
  }
  return {};
}

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& item) {
  auto uri = file_uri(item);
  if (!uri) return std::unexpected(uri.error());
  auto folder = item.parent_path();
  // The file manager may have to be started first, so nobody waits for it.
  async::spawn([uri = std::move(*uri), folder] {
    if (show_items(uri)) return;
    (void)launch_default(folder.string());
  });
  // Success means the URI was made and the task handed over, not that a file manager has appeared.
  return {};
}

std::shared_ptr<Service> make_open_service() { return make_shell_open_service(&launch_default); }

std::shared_ptr<Opener> make_opener() { return std::make_shared<GtkOpener>(); }

std::shared_ptr<Service> make_app_module(std::string name, std::string version, std::string identifier) {
  // These functions report the WebKit library loaded at run time, which may differ from the
  // headers; 2, 44 and 1 give "2.44.1".
  return shell::make_app_module(AppModuleInfo{std::move(name), std::move(version), std::move(identifier),
                                              fmt::format("{}.{}.{}", webkit_get_major_version(),
                                                          webkit_get_minor_version(), webkit_get_micro_version())});
}

}  // namespace shell::gtk
