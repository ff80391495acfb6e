// The shell's services that the application calls: notifications, the opener (default applications
// and the file manager) and the single-instance hand-off. Each is a Service registered on the
// AppBuilder in the order start-up wants; the application finds them with App::service<T>().
//
// Every backend has its own implementations (the GTK backend's in shell/gtk/, recording fakes in
// shell/fake/); the application depends only on these interfaces.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace shell {

struct Notification {
  std::string title;
  std::string body;
};

// Native notifications. Module name "notification" (it answers the page script's module commands).
class NotificationService : public Service {
 public:
  std::string_view name() const override { return "notification"; }
  // Any thread. Hands the notification over to be shown later, as a task of the async run time;
  // never blocks the caller, takes no lock of the caller's and drops any failure.
  virtual void show(Notification notification) = 0;
};

// Opens URLs and files with the system's default application, and reveals items in the file
// manager. Module name "opener". Any thread; nothing waits for the started application.
class Opener : public Service {
 public:
  std::string_view name() const override { return "opener"; }
  // A URL ("tel:+49...", "https://...") or an absolute path. The error is the system's text when no
  // application could be started.
  virtual std::expected<void, std::string> open(std::string_view url_or_path) = 0;
  // Shows `item` selected in the file manager (or, failing that, opens its folder).
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& item) = 0;
};

// A later launch handed to the running instance: its arguments (program path first) and working
// folder. Called on a worker thread of the async run time.
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> args, std::filesystem::path working_folder)>;

}  // namespace shell
