// Declarations of what start-up calls from areas that have not landed yet. Each has a stand-in
// body in app/standins.cc; when the real one lands, this header and standins.cc go, and setup.cc
// and run_app.cc include the real headers instead (local_files/local_files.h, download/download.h,
// app/navigation.h, file_sync/worker/worker.h).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_sync/settings/shared.h"
#include "platform/url.h"
#include "shell/shell.h"

namespace local_files {

// stand-in until localfiles lands
struct LocalFiles {
  static constexpr std::string_view kStateName = "local";
};

// stand-in until localfiles lands
void open_local_documents(shell::App& app, const std::vector<std::filesystem::path>& paths);

}  // namespace local_files

namespace download {

// stand-in until localfiles lands
bool on_download(shell::App& app, shell::Window& window, shell::DownloadEvent& event);

}  // namespace download

namespace app {

// stand-in until localfiles lands
bool on_navigation(shell::App& app, const platform::url::Url& url);

// stand-in until localfiles lands
void on_second_instance(shell::App& app, std::vector<std::string> args, std::filesystem::path working_folder);

}  // namespace app

namespace file_sync {

// stand-in until worker lands
void sync_thread_main(std::shared_ptr<SyncShared> shared);

}  // namespace file_sync
