// Notifications over libnotify. Showing is a blocking call on the session bus, so each notification
// is handed to a task of the async run time; the tasks take turns, since libnotify keeps one
// process-wide connection.
#include <libnotify/notify.h>

#include <mutex>

#include "shell/async.h"
#include "shell/gtk/gtk_services.h"
#include "shell/modules.h"

namespace shell::gtk {

namespace {

class LibnotifyNotifications final : public NotificationModule {
 public:
  explicit LibnotifyNotifications(std::string app_name) : shared_(std::make_shared<Shared>()) {
    shared_->app_name = std::move(app_name);
  }

  void show(Notification notification) override {
    async::spawn([shared = shared_, notification = std::move(notification)] {
      std::lock_guard lock(shared->mu);
      if (!shared->initialised) shared->initialised = notify_init(shared->app_name.c_str()) != FALSE;
      if (!shared->initialised) return;
      NotifyNotification* shown =
          notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
      GError* error = nullptr;
      // A failure (no notification daemon, say) is dropped.
      notify_notification_show(shown, &error);
      g_clear_error(&error);
      g_object_unref(shown);
    });
  }

 private:
  struct Shared {
    std::mutex mu;  // taken by one showing task at a time
    std::string app_name;
    bool initialised = false;  // Guarded by mu.
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<NotificationService> make_notification_service(std::string app_name) {
  return std::make_shared<LibnotifyNotifications>(std::move(app_name));
}

}  // namespace shell::gtk
