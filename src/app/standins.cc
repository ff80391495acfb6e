// Stand-ins for what start-up calls from areas that have not landed yet (see app/standins.h).
#include "app/standins.h"

#include <condition_variable>
#include <mutex>

#include "file_sync/settings/login_item.h"

namespace local_files {

// stand-in until localfiles lands
void open_local_documents(shell::App& /*app*/, const std::vector<std::filesystem::path>& /*paths*/) {}

}  // namespace local_files

namespace download {

// stand-in until localfiles lands: downloads go where the web view suggests.
bool on_download(shell::App& /*app*/, shell::Window& /*window*/, shell::DownloadEvent& /*event*/) { return true; }

}  // namespace download

namespace app {

// stand-in until localfiles lands: every page loads.
bool on_navigation(shell::App& /*app*/, const platform::url::Url& /*url*/) { return true; }

// stand-in until localfiles lands: a launch without arguments brings window "main" to the front.
void on_second_instance(shell::App& app, std::vector<std::string> args, std::filesystem::path /*working_folder*/) {
  if (args.size() > 1) return;
  app.post([&app] {
    if (auto window = app.window("main")) {
      (void)window->unminimize();
      (void)window->show();
      (void)window->set_focus();
    }
  });
}

}  // namespace app

namespace file_sync {

// stand-in until worker lands: the login item is brought in step, then the thread only waits.
void sync_thread_main(std::shared_ptr<SyncShared> shared) {
  sync_login_item(*shared);
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  never.wait(lock, [] { return false; });
}

}  // namespace file_sync
