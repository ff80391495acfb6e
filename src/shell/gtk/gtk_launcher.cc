/*
 * Turns a badge count into one session bus signal, sent without waiting for any reply.
 */
#include "shell/gtk/gtk_launcher.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace shell::gtk {

void send_launcher_badge(std::string_view identifier, std::optional<std::int64_t> count) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  bool visible = count.has_value() && *count != 0;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // Reading *count needs a value, so nullopt and 0 both send only a false count-visible, while 5
  // sends the count and true.
  if (visible) g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(*count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(visible ? TRUE : FALSE));
  std::string app_uri = fmt::format("application://{}.desktop", identifier);
  // g_variant_new consumes the builder and the emit call takes the floating result.
  g_dbus_connection_emit_signal(bus, nullptr, "/", "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
  g_object_unref(bus);
}

}  // namespace shell::gtk
