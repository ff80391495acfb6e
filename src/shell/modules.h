// The shell's own modules as every backend serves them: the page scripts of the notification
// service, the open service and the opener, and the module commands those scripts and pages call
// ("plugin:notification|...", "plugin:shell|open", "plugin:app|..."). A backend supplies only what
// touches the system (showing a notification, starting the default application).
//
// The access table decides who may call a module at all; a call reaches these handlers only when
// it admitted the caller. Module commands run on the main thread, one at a time.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/services.h"

namespace shell {

// Page scripts, put into every frame of every page after the shell's page API.
std::string notification_page_script();  // replaces window.Notification
std::string open_page_script();          // target="_blank" links to the open service
std::string opener_page_script();        // Control- and Shift-clicks to the opener's command

// Notifications with the page script and the commands it uses: "notify" (arguments {"title",
// "body"}), "permission_state", "request_permission" (both "granted") and "is_permission_granted"
// (true). The module's other commands are not known.
class NotificationModule : public NotificationService {
 public:
  std::vector<std::string> page_scripts() const override;
  bool handle_command(std::string_view command, InvokeRequest& call) override;
};

// The opener with its page script. Its commands are refused by the access table, so it knows none.
class OpenerModule : public Opener {
 public:
  std::vector<std::string> page_scripts() const override;
};

using OpenFunction = std::function<std::expected<void, std::string>(std::string_view url)>;

// Whether the open service may open `url`: an http, https, mailto or tel address.
bool open_service_allows(std::string_view url);

// The shell module (name "shell") with its one command "open" (arguments {"path": url}), which
// opens an address that open_service_allows with `open` and refuses every other one; and the open
// service's page script.
std::shared_ptr<Service> make_shell_open_service(OpenFunction open);

// What the app module's read-only commands answer.
struct AppModuleInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::string toolkit_version;  // the web engine's version
};

// The app module (name "app"): "name", "version", "identifier", "toolkit_version", "bundle_type"
// (null: the program is not run from a bundle) and "supports_multiple_windows" (true).
std::shared_ptr<Service> make_app_module(AppModuleInfo info);

}  // namespace shell
