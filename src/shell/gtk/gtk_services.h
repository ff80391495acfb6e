// The GTK backend's services: notifications over libnotify, the opener (default applications
// through GIO, the file manager through org.freedesktop.FileManager1), the shell module's open
// command and the app module. Register them on the AppBuilder. Their page scripts are among the
// configuration's page API scripts, which every page gets whether a service is registered or not.
//
// Any thread may call the notification service and the opener; module commands arrive on the main
// thread.
#pragma once

#include <memory>
#include <string>

#include "shell/services.h"

namespace shell::gtk {

// `app_name` is what the notification daemon shows as the sender.
std::shared_ptr<NotificationService> make_notification_service(std::string app_name = "Korvi");
// "plugin:shell|open": http, https, mailto and tel addresses, with the default application.
std::shared_ptr<Service> make_open_service();
std::shared_ptr<Opener> make_opener();
// "plugin:app|...": the read-only facts of the built-in configuration.
std::shared_ptr<Service> make_app_module(std::string name, std::string version, std::string identifier);

}  // namespace shell::gtk
