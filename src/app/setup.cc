#include "app/setup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "app/navigation.h"
#include "app/page_scripts.h"
#include "config/app_config.h"
#include "download/download.h"
#include "download/save.h"
#include "download/temp_files.h"
#include "file_sync/settings/config.h"
#include "file_sync/settings/leftovers.h"
#include "file_sync/settings/shared.h"
#include "file_sync/worker/worker.h"
#include "local_files/local_files.h"
#include "local_files/store.h"
#include "platform/fs.h"
#include "platform/url.h"
#include "shell/services.h"
#include "tray/tray.h"
#include "updates/update_thread.h"

namespace app {
namespace {

// Starts a detached thread named `name`. A thread that cannot be started is left out: the
// application runs on without it.
template <class F>
void start_detached(const char* name, F body) {
  try {
    std::thread thread(std::move(body));
    // Named before detach(), after which the handle no longer refers to the thread. Linux accepts
    // at most 15 bytes here, which "file-sync" fits; a longer name would be refused without
    // notice.
    pthread_setname_np(thread.native_handle(), name);
    thread.detach();
  } catch (const std::system_error&) {
  }
}

// The Notifier of the sync worker: hands the notification to the shell's service and returns.
// The worker calls it while it holds two locks of SyncShared, so it must take none of them.
file_sync::Notifier make_notifier(shell::App& app) {
  // The service is looked up at each call, so a notification is dropped when none is registered.
  return [&app](const std::string& title, const std::string& body) {
    if (auto service = app.service<shell::NotificationService>()) service->show(shell::Notification{title, body});
  };
}

}  // namespace

bool starts_in_background(const std::vector<std::string>& args) {
  // Begins at 1 because args[0] is the program path; an empty list gives false.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--background") return true;
  }
  return false;
}

shell::WindowOptions main_window_options(shell::App& app, std::string home_url, bool visible) {
  shell::WindowOptions options;
  options.label = "main";
  options.url = std::move(home_url);
  options.title = std::string(kProductName);
  options.size = {1200, 800};
  options.min_size = shell::Size{480, 600};
  options.centered = true;
  options.user_agent = std::string(kUserAgent);
  options.visible = visible;
  // A dropped file reaches the page as a drag-and-drop event instead of replacing it.
  options.file_drop_enabled = false;
  options.page_scripts = {std::string(local_files_init_script()), std::string(bridge_init_script())};
  options.on_download = [&app](shell::Window& window, shell::DownloadEvent& event) {
    return download::on_download(app, window, event);
  };
  std::string app_origin;
  if (auto home = platform::url::parse(options.url)) app_origin = home->origin().serialize();
  options.on_navigation = [&app, app_origin](const platform::url::Url& url, const shell::NavigationSource& source) {
    return on_navigation(app, url, source, app_origin);
  };
  return options;
}

std::expected<void, std::string> setup_app(shell::App& app) {
  return setup_app(app, config::compiled_build_settings().app_origin + "/home");
}

std::expected<void, std::string> setup_app(shell::App& app, std::string_view home_url) {
  auto home = platform::url::parse(home_url);
  if (!home) return std::unexpected("home_url " + std::string(home_url) + ": " + home.error().message);

  auto window = app.create_window(main_window_options(app, home->href(), !starts_in_background(app.args())));
  if (!window) return std::unexpected(window.error().to_string());

  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error().to_string());
  auto home_dir = shell::home_dir();
  if (!home_dir) return std::unexpected(home_dir.error().to_string());
  std::string app_origin = home->origin().serialize();

  // This is the one running instance, and nothing has written yet: what interrupted writes of the
  // stores left beside them goes now.
  file_sync::remove_store_leftovers(*data_dir);
  if (auto store = local_files::local_files_store_path(app)) platform::remove_leftover_temp_files(*store);
  // What downloads of a process that ended without clearing up left in the download folder goes
  // too, beside start-up: that folder may be large, or on a slow disk.
  start_detached("download-clear", [folder = app.download_dir()] {
    download::remove_leftover_downloads(folder, ::getpid());
  });

  auto accounts = file_sync::load_accounts(*data_dir);
  app.manage(std::make_shared<file_sync::SyncShared>(*data_dir, *home_dir, std::move(app_origin), std::move(accounts)));

  if (auto shared = app.get_state<file_sync::SyncShared>()) {
    *(*shared)->notifier.lock() = make_notifier(app);
    start_detached("file-sync", [shared = *shared] { file_sync::sync_thread_main(shared); });
  }

  if (auto tray = tray::setup_tray(app); !tray) return std::unexpected(tray.error());
  updates::start_update_thread(app);
  return {};
}

void on_close_requested(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::kCloseRequested) return;
  (void)window.hide();
  // Without this the close would go ahead, and a later reopen would find no window "main" to show.
  event.prevent_close();
}

std::optional<std::filesystem::path> local_path_of_file_url(std::string_view url) {
  auto parsed = platform::url::parse(url);
  if (!parsed || parsed->has_opaque_path() || parsed->path.empty()) return std::nullopt;
  if (parsed->host) {
    const auto& host = *parsed->host;
    // The host of a URL whose scheme is not a known one stays as written, so only "localhost"
    // itself names this computer there.
    bool local = host.kind == platform::url::HostKind::kEmpty ||
                 ((host.kind == platform::url::HostKind::kDomain || host.kind == platform::url::HostKind::kOpaque) &&
                  host.text == "localhost");
    if (!local) return std::nullopt;
  }
  std::string path;
  for (const auto& segment : parsed->path) path += "/" + platform::url::percent_decode(segment);
  return std::filesystem::path(path);
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::kOpened: {
      std::vector<std::filesystem::path> paths;
      for (const auto& url : event.urls) {
        if (auto path = local_path_of_file_url(url)) paths.push_back(std::move(*path));
      }
      local_files::open_local_documents(app, paths);
      break;
    }
    case shell::RunEvent::Kind::kReopen:
      if (event.has_visible_windows) break;
      if (auto window = app.window("main")) {
        (void)window->show();
        (void)window->set_focus();
      }
      break;
    case shell::RunEvent::Kind::kExit:
      // Nothing waits for the office downloads still arriving; what they wrote so far goes now.
      download::end_office_downloads();
      break;
    default:
      break;
  }
}

}  // namespace app
