// PageServer: a loopback web server for the end-to-end tests that serves pages by name under
// /page/NAME, beside routes of the test's own. It listens from construction until it goes away;
// pages may be added from any thread while it runs. Header only; a test that uses it links httplib.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

class PageServer {
 public:
  // Adds a test's own handlers, before the server starts listening; they run on the server's
  // threads.
  using Routes = std::function<void(httplib::Server&)>;

  explicit PageServer(const Routes& routes = {}) {
    server_.Get(R"(/page/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) { serve_page(req.matches[1], res); });
    if (routes) routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The port is bound already, so a request made before this returns waits in the backlog;
    // this only keeps stop() from coming before listen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Serves `html` as it stands under /page/`name`.
  void add_page(const std::string& name, std::string html) {
    std::lock_guard lock(mu_);
    pages_[name] = std::move(html);
  }

  // Answers with the page `name`, or 404 when there is none; for routes that serve the same pages
  // another way.
  void serve_page(const std::string& name, httplib::Response& res) const {
    std::lock_guard lock(mu_);
    auto it = pages_.find(name);
    if (it == pages_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "text/html; charset=utf-8");
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> pages_;  // Guarded by mu_.
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace test_support
