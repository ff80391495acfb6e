// StandinWeb: a small stand-in of the service's web application, served by a FakeSyncService on
// the same loopback origin as its documents-sync API, so that the application can be tried (and
// tested end to end) without the real service. A development and test tool; never installed.
//
//   test_support::StandinWeb web(pages_dir);
//   test_support::FakeSyncService service(web.service_options(port, token));
//   web.attach(service);  // before the first request
//
// Paths (every page is "signed in": meta auth-check = "1" and csrf-token):
//   GET  /home                         the page with the bridge's features (pages_dir/home.html)
//   GET  /documents, /documents/sync, /documents/files/...   a plain page naming its path
//   POST /documents/files/office/local the editor's upload of a document from this computer:
//                                      419 without the right X-CSRF-TOKEN, 422 without a file,
//                                      409 with message and connect_url for a name ending ".locked",
//                                      else 200 {"file": {"id", "name"}, "open_url"}
//   GET  /standin/enable-config        the EnableConfig for turning file sync on for the service's
//                                      workspace with the key the service issues
//   GET  /standin/files/hello.txt      a small file to download
//   POST /standin/report               {"name", "value"} kept for tests (reports())
//   GET  /downloads/desktop-update-*.json   the update check: 204, as a service without a newer
//                                      version answers (counted: update_checks())
//   any path a test gave a page of its own (add_page), before all of the above
// Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_sync_service.h"

namespace test_support {

class StandinWeb {
 public:
  struct Upload {
    std::string name;
    std::optional<std::string> file_id;
    std::string content;
  };

  static constexpr std::string_view kCsrfToken = "standin-csrf";
  // The service's workspace and user as the enable config names them (id 1 each).
  static constexpr std::string_view kWorkspaceName = "Stand-in workspace";
  static constexpr std::string_view kUserName = "Stand-in user";

  explicit StandinWeb(std::filesystem::path pages_dir);

  // Options of a service that serves this application on 127.0.0.1:`port` (0: any free port) with
  // `token` as its key.
  FakeSyncService::Options service_options(std::uint16_t port, std::string token);
  // The service that serves it; must outlive this object's use.
  void attach(FakeSyncService& service);

  // Serves `html` on GET `path` ("/home", "/standin/page/x"), in place of what the path gives.
  void add_page(std::string path, std::string html);
  std::vector<Upload> uploads() const;
  // The value of the first report named `name` (JSON text), waiting up to `timeout` for it.
  // Reports come from pages: POST /standin/report {"name", "value"}.
  std::optional<std::string> wait_report(const std::string& name, std::chrono::milliseconds timeout) const;
  // How many update checks were answered.
  int update_checks() const;

  std::optional<WebAnswer> answer(const WebRequest& request);

 private:
  WebAnswer page(const std::string& file, const std::string& title);

  std::filesystem::path pages_dir_;
  FakeSyncService* service_ = nullptr;  // set by attach() before the first request
  mutable std::mutex mu_;
  mutable std::condition_variable reported_;
  std::map<std::string, std::string> pages_;    // Guarded by mu_.
  std::vector<Upload> uploads_;                 // Guarded by mu_.
  std::multimap<std::string, std::string> reports_;  // Guarded by mu_.
  std::int64_t next_file_id_ = 1000;            // Guarded by mu_.
  int update_checks_ = 0;                       // Guarded by mu_.
};

}  // namespace test_support
