// The shell's own modules as every backend serves them: the module commands that the page API
// scripts of the configuration (assets/page_api/) and pages call ("plugin:notification|...",
// "plugin:shell|open", "plugin:app|..."). A backend supplies only what touches the system (showing
// a notification, starting the default application).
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

// Notifications with the commands that the notification page script uses: "notify" (arguments
// {"title", "body"}), "permission_state", "request_permission" (both "granted") and
// "is_permission_granted" (true). The module's other commands are not known.
class NotificationModule : public NotificationService {
 public:
  bool handle_command(std::string_view command, InvokeRequest& call) override;
};

using OpenFunction = std::function<std::expected<void, std::string>(std::string_view url)>;

// Whether the open service may open `url`: an http, https, mailto or tel address.
bool open_service_allows(std::string_view url);

// The shell module (name "shell") with its one command "open" (arguments {"path": url}), which
// opens an address that open_service_allows with `open` and refuses every other one. `open` gets
// the parsed address as it serializes, never the page's raw text: what was checked is what opens.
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
