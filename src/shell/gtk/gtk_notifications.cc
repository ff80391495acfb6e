// Notifications over libnotify. Showing is a blocking call on the session bus, so notifications are
// shown on the async run time, one after another (libnotify keeps one process-wide connection): a
// burst held up by a slow daemon waits on one worker, not on every worker of the pool.
//
// Without a notification daemon every notification fails. libnotify would print a warning of its
// own for each; the failure is told once in a line of ours instead, until one is shown again.
#include <libnotify/notify.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "shell/async.h"
#include "shell/gtk/gtk_services.h"
#include "shell/modules.h"

namespace shell::gtk {

namespace {

// The daemon takes UTF-8 only, and texts may come from anywhere (a file's name, say): bytes that
// are not UTF-8 become U+FFFD instead of upsetting the bus library.
std::string as_utf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Texts are plain text; a daemon that renders markup in the body would otherwise show a page's
// "<b>", links and images. The summary is never markup.
bool renders_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// libnotify warns where its calls also return the failure (no daemon: "Failed to connect to
// proxy", once per notification); that failure is reported from what notify_notification_show
// returns, so its warnings would only repeat it. Its other levels keep the default handling.
void quiet_libnotify_warnings() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler("libnotify", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                      nullptr);
  });
}

// The error's text without the bus's "GDBus.Error:name: " in front.
std::string error_text(const GError* error) {
  if (error == nullptr) return "unknown error";
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string out = copy->message;
  g_error_free(copy);
  return out;
}

std::string escaped(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

class LibnotifyNotifications final : public NotificationModule {
 public:
  explicit LibnotifyNotifications(std::string app_name) : shared_(std::make_shared<Shared>()) {
    shared_->app_name = std::move(app_name);
    quiet_libnotify_warnings();
  }

  void show(Notification notification) override {
    in_turn_.spawn([shared = shared_, notification = std::move(notification)] {
      std::lock_guard lock(shared->mu);
      if (!shared->initialised) shared->initialised = notify_init(shared->app_name.c_str()) != FALSE;
      if (!shared->initialised) return;
      std::string body = as_utf8(notification.body);
      if (renders_body_markup()) body = escaped(body);
      NotifyNotification* shown = notify_notification_new(as_utf8(notification.title).c_str(), body.c_str(), nullptr);
      GError* error = nullptr;
      if (notify_notification_show(shown, &error) != FALSE) {
        shared->failing = false;
      } else if (!shared->failing) {
        shared->failing = true;
        std::fprintf(stderr, "[notifications] notifications are not shown: %s\n", error_text(error).c_str());
      }
      g_clear_error(&error);
      g_object_unref(shown);
    });
  }

 private:
  struct Shared {
    std::mutex mu;  // taken by one showing task at a time
    std::string app_name;
    bool initialised = false;  // Guarded by mu.
    bool failing = false;      // the last one failed and that was told; Guarded by mu.
  };
  std::shared_ptr<Shared> shared_;
  async::Serial in_turn_;
};

}  // namespace

std::shared_ptr<NotificationService> make_notification_service(std::string app_name) {
  return std::make_shared<LibnotifyNotifications>(std::move(app_name));
}

}  // namespace shell::gtk
