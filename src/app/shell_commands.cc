#include "app/shell_commands.h"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "app/args.h"
#include "app/commands.h"
#include "app/setup.h"
#include "texts/texts.h"
#include "shell/services.h"

namespace app {
namespace {

// Shows `count` on the launcher icon (0 removes the badge) and in the tray tooltip. Failures to
// apply either are dropped: the page has nothing to do about them.
void set_badge_count(shell::InvokeRequest& call) {
  auto count = read_arg<std::uint32_t>(call, "count");
  if (!count) return call.responder.reject(count.error());
  if (call.app) {
    if (auto window = call.app->window("main")) {
      (void)window->set_badge_count(*count == 0 ? std::nullopt : std::optional<std::int64_t>(*count));
    }
    if (auto tray = find_main_tray(*call.app)) {
      // U+2014 between single spaces.
      std::string tooltip = *count == 0 ? std::string(kProductName) : fmt::format("{} \u2014 {} unread", kProductName, *count);
      (void)tray->set_tooltip(tooltip);
    }
  }
  call.responder.resolve_json("null");
}

void set_tray_tooltip(shell::InvokeRequest& call) {
  auto text = read_arg<std::string>(call, "text");
  if (!text) return call.responder.reject(text.error());
  if (call.app) {
    if (auto tray = find_main_tray(*call.app)) (void)tray->set_tooltip(*text);
  }
  call.responder.resolve_json("null");
}

// Hands the notification to the shell's service, which shows it later; nothing waits for it.
void show_notification(shell::InvokeRequest& call) {
  auto args = Args::of(call);
  auto title = args.read<std::string>("title");
  if (!title) return call.responder.reject(title.error());
  auto body = args.read<std::string>("body");
  if (!body) return call.responder.reject(body.error());
  if (call.app) {
    if (auto service = call.app->service<shell::NotificationService>()) {
      service->show(shell::Notification{std::move(*title), std::move(*body)});
    }
  }
  call.responder.resolve_json("null");
}

// The application has no settings window; the page's button is answered and nothing happens.
void open_app_settings(shell::InvokeRequest& call) { call.responder.resolve_json("null"); }

// Only web addresses pass the check, and even those are not opened here: the page's own links go
// through the shell's open service, and device links through the navigation filter.
void open_external_url(shell::InvokeRequest& call) {
  auto url = read_arg<std::string>(call, "url");
  if (!url) return call.responder.reject(url.error());
  const bool passes = url->starts_with("https://") || url->starts_with("http://");
  (void)passes;
  call.responder.resolve_json("null");
}

void set_app_language_command(shell::InvokeRequest& call) {
  auto lang = read_arg<std::string>(call, "lang");
  if (!lang) return call.responder.reject(lang.error());
  texts::set_app_language(*lang);
  call.responder.resolve_json("null");
}

constexpr std::array kShellCommands = {
    CommandEntry{"set_badge_count", set_badge_count},
    CommandEntry{"set_tray_tooltip", set_tray_tooltip},
    CommandEntry{"show_notification", show_notification},
    CommandEntry{"open_app_settings", open_app_settings},
    CommandEntry{"open_external_url", open_external_url},
    CommandEntry{"set_app_language", set_app_language_command},
};

}  // namespace

std::shared_ptr<shell::TrayIcon> find_main_tray(shell::App& app) { return app.tray_by_id("main"); }

std::span<const CommandEntry> shell_commands() { return kShellCommands; }

}  // namespace app
