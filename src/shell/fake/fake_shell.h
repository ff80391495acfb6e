// FakeShell: the shell interface without a toolkit, for the application's unit tests. It keeps
// windows as plain records of what was asked of them, runs posted work when the test drains it, and
// lets a test call a command exactly as a page would: through the same invoke key check, access
// check and dispatch as the real command channel.
//
// The thread that builds the FakeShell is its main thread. `invoke` and `drain` must be called
// there; `post`, `post_and_wait`, `exit` and responders may be used from any thread (post_and_wait
// from another thread waits until the main thread drains). As in the real shell, work posted once
// run() has ended is dropped unrun, and post_and_wait then returns at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/channel.h"
#include "shell/shell.h"

namespace shell::fake {

// A window as a record. Tests read what was done to it and may make its operations fail.
class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowOptions options);

  const std::string& label() const override { return options_.label; }
  std::expected<void, platform::Error> show() override;
  std::expected<void, platform::Error> hide() override;
  std::expected<void, platform::Error> unminimize() override;
  std::expected<void, platform::Error> set_focus() override;
  std::expected<bool, platform::Error> is_visible() const override;
  std::expected<std::string, platform::Error> title() const override;
  std::expected<Size, platform::Error> inner_size() const override;
  std::string url() const override { return committed_url_; }
  std::expected<void, platform::Error> navigate(std::string_view url) override;
  std::expected<void, platform::Error> eval(std::string_view script) override;
  // Runs the close request through the shell's window-event hook at once.
  std::expected<void, platform::Error> close() override;

  // What the window was made with, service page scripts first in `page_scripts`.
  const WindowOptions& options() const { return options_; }
  // Every operation in order: "show", "hide", "unminimize", "set_focus", "navigate <url>",
  // "eval <script>", "close".
  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<std::string>& evaluated() const { return evaluated_; }

  // The page's load committed at `url` (navigate() commits at once; this stands for later loads).
  void commit(std::string url) { committed_url_ = std::move(url); }
  void set_minimized(bool minimized) { minimized_ = minimized; }
  bool minimized() const { return minimized_; }
  bool focused() const { return focused_; }
  // While set, every operation fails with this error (the native window went away, say).
  void fail_with(std::optional<platform::Error> error) { failure_ = std::move(error); }
  void mark_destroyed() { destroyed_ = true; }
  bool destroyed() const { return destroyed_; }
  void set_close_handler(std::function<void()> handler) { on_close_ = std::move(handler); }

 private:
  std::expected<void, platform::Error> check() const;

  WindowOptions options_;
  std::string committed_url_;
  bool visible_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  std::optional<platform::Error> failure_;
  std::function<void()> on_close_;  // set by the FakeShell that made the window
  std::vector<std::string> calls_;
  std::vector<std::string> evaluated_;
};

// How a test's call looks to the shell.
struct CallOptions {
  std::string window = "main";
  std::string webview;  // empty: the window's label
  // Empty: remote, with the window's committed URL (or nothing when there is no such window).
  std::optional<config::CallOrigin> origin;
  std::vector<Header> headers;
  std::optional<std::string> key;  // empty: the right invoke key
};

class FakeShell final : public App {
 public:
  // Starts the registered services in order, like the real shell; a failing service fails the build.
  static std::expected<std::unique_ptr<FakeShell>, std::string> build(AppBuilder builder);

  std::expected<std::shared_ptr<Window>, platform::Error> create_window(const WindowOptions& options) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  int run(RunEventHandler handler) override;
  void exit(int code) override;
  void post(std::function<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  // The window as its record (nullptr when there is none).
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);

  // Runs the setup hook once, as run() would before the first event.
  std::expected<void, std::string> run_setup();
  // Runs posted work until none is left; returns how many tasks ran.
  int drain();

  // Calls `command` with JSON arguments (or raw bytes) and returns the answer; for a command that
  // answers later it drains posted work until the answer arrives or `max_wait` passes
  // (std::nullopt: no answer, as for a dropped call).
  std::optional<Answer> invoke(std::string_view command, std::string json_args, const CallOptions& options = {},
                               std::chrono::milliseconds max_wait = std::chrono::milliseconds(2000));
  std::optional<Answer> invoke_bytes(std::string_view command, std::vector<std::uint8_t> bytes,
                                     const CallOptions& options = {},
                                     std::chrono::milliseconds max_wait = std::chrono::milliseconds(2000));

  // Hands a run event to the handler given to run() or set here.
  void set_run_event_handler(RunEventHandler handler) { run_handler_ = std::move(handler); }
  void send_run_event(const RunEvent& event);
  // Asks to close window `label` as its close button would; returns true when the window closed.
  bool request_close(std::string_view label);

  const std::string& invoke_key() const { return channel_->invoke_key(); }
  std::optional<int> exit_code() const;
  // Page scripts the services add to every page, in registration order.
  const std::vector<std::string>& service_page_scripts() const { return service_scripts_; }

 private:
  explicit FakeShell(AppBuilder builder);
  std::optional<Answer> call(std::string_view command, InvokeBody body, const CallOptions& options,
                             std::chrono::milliseconds max_wait);

  AppBuilder builder_;
  std::thread::id main_thread_;
  std::unique_ptr<CommandChannel> channel_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::string> service_scripts_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  RunEventHandler run_handler_;
  bool setup_done_ = false;

  // Shared with responders, which may outlive the shell.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;  // Guarded by mu.
    std::optional<int> exit_code;             // Guarded by mu.
    bool closed = false;                      // Guarded by mu: run() has ended.

    void push(std::function<void()> task);
    // Drops the queued work, and all work posted later.
    void close();
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace shell::fake
