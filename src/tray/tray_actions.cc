/*
 * Turns the id of a chosen menu item or a click on the icon into an action on the window, the
 * accounts or the application. on_tray_menu dispatches by id, and whatever opens a page goes
 * through open_app_path, which brings the window forward first. The account list is read and
 * changed under its lock, which is released before the opener, the window or the sync worker is
 * called.
 */
#include "tray/tray_actions.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "file_sync/settings/config.h"
#include "file_sync/settings/origins.h"
#include "file_sync/settings/shared.h"
#include "platform/url.h"
#include "shell/services.h"

namespace tray {

namespace {

std::shared_ptr<file_sync::SyncShared> shared_of(shell::App& app) {
  auto shared = app.get_state<file_sync::SyncShared>();
  return shared ? *shared : nullptr;
}

// With sync off no account matches, so the same "files" item lands on "/documents".
void open_sync_folder(shell::App& app) {
  auto shared = shared_of(app);
  if (!shared) return open_app_path(app, "/documents");
  std::optional<std::filesystem::path> root;
  {
    auto accounts = shared->accounts.lock();
    for (const auto& account : *accounts) {
      if (file_sync::same_origin(account.api_base, shared->app_origin)) {
        // The path is copied so the lock is not held while the folder opens. Only the first match
        // counts: when its folder is gone, later accounts are not tried.
        root = account.root;
        break;
      }
    }
  }
  std::error_code ec;
  if (!root || !std::filesystem::exists(*root, ec)) return open_app_path(app, "/documents");
  auto opener = app.service<shell::Opener>();
  if (!opener || !opener->open(root->string())) open_app_path(app, "/documents");
}

void toggle_pause(shell::App& app) {
  auto shared = shared_of(app);
  if (!shared) return;
  {
    auto accounts = shared->accounts.lock();
    // As the tray status has it: some account of the app origin, and all of those paused.
    bool any = false;
    bool all_paused = true;
    for (const auto& account : *accounts) {
      if (!file_sync::same_origin(account.api_base, shared->app_origin)) continue;
      any = true;
      all_paused = all_paused && account.paused;
    }
    all_paused = all_paused && any;
    // The change is made on a copy, so a failed save leaves the live list as it was. With one
    // account paused and one running, all_paused is false and both become paused; the next choice
    // resumes both.
    std::vector<file_sync::Account> changed = *accounts;
    for (auto& account : changed) {
      if (file_sync::same_origin(account.api_base, shared->app_origin)) account.paused = !all_paused;
    }
    if (file_sync::save_config(shared->data_dir, changed)) *accounts = std::move(changed);
  }
  file_sync::wake_sync(*shared);
}

}  // namespace

void show_main_window(shell::App& app) {
  auto window = app.window("main");
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void open_app_path(shell::App& app, std::string_view path) {
  show_main_window(app);
  auto window = app.window("main");
  if (!window) return;
  auto url = platform::url::parse(window->url());
  // Any other page stays as it is, though the window has already come forward.
  if (!url || (url->scheme != "http" && url->scheme != "https")) return;
  url->set_pathname(path);
  url->query.reset();
  url->fragment.reset();
  (void)window->navigate(url->href());
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::kClick) show_main_window(app);
}

void on_tray_menu(shell::App& app, std::string_view item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "hold" || item_id == "status_page") {
    open_app_path(app, "/documents/sync");
  } else if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "files") {
    open_sync_folder(app);
  } else if (item_id == "pause") {
    toggle_pause(app);
  } else if (item_id == "sync_now") {
    if (auto shared = shared_of(app)) file_sync::wake_sync(*shared);
  }
}

}  // namespace tray
