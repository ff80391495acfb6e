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

// Tray and menu records. A test reads what was built and may make the next operations fail.
class FakeMenuItem final : public MenuItem {
 public:
  FakeMenuItem(std::string id, std::string label, bool enabled, bool separator)
      : id_(std::move(id)), label_(std::move(label)), enabled_(enabled), separator_(separator) {}
  const std::string& id() const override { return id_; }
  bool is_separator() const override { return separator_; }
  std::expected<void, platform::Error> set_text(std::string_view text) override;

  const std::string& label() const { return label_; }
  bool enabled() const { return enabled_; }
  // How often set_text was called.
  int text_changes() const { return text_changes_; }

 private:
  std::string id_;
  std::string label_;
  bool enabled_;
  bool separator_;
  int text_changes_ = 0;
};

class FakeMenu final : public Menu {
 public:
  std::expected<void, platform::Error> append(const std::shared_ptr<MenuItem>& item) override;
  const std::vector<std::shared_ptr<FakeMenuItem>>& items() const { return items_; }
  // "id:label" per item ("-" for a separator, "!" before a disabled item's id), for comparing
  // whole menus in one line.
  std::vector<std::string> describe() const;

 private:
  std::vector<std::shared_ptr<FakeMenuItem>> items_;
};

class FakeTrayIcon final : public TrayIcon {
 public:
  explicit FakeTrayIcon(TrayIconOptions options);
  const std::string& id() const override { return options_.id; }
  std::expected<void, platform::Error> set_image(const Image& image) override;
  std::expected<void, platform::Error> set_icon_as_template(bool is_template) override;
  std::expected<void, platform::Error> set_menu(std::shared_ptr<Menu> menu) override;
  std::expected<void, platform::Error> set_tooltip(std::string_view text) override;
  std::string tooltip() const override { return options_.tooltip; }

  const Image& image() const { return options_.image; }
  bool icon_is_template() const { return options_.icon_as_template; }
  std::shared_ptr<FakeMenu> menu() const { return std::dynamic_pointer_cast<FakeMenu>(options_.menu); }
  // Every operation after creation in order: "set_image", "set_icon_as_template", "set_menu",
  // "set_tooltip <text>".
  const std::vector<std::string>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }
  // Delivers a menu choice or an icon event as the panel would.
  void choose(App& app, std::string_view item_id) const;
  void icon_event(App& app, TrayIconEvent event) const;

 private:
  TrayIconOptions options_;
  std::vector<std::string> calls_;
};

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
  std::expected<void, platform::Error> set_badge_count(std::optional<std::int64_t> count) override;

  // The badge as last set (nullopt: none shown).
  std::optional<std::int64_t> badge() const { return badge_; }
  // Offers `url` to the window's navigation filter as the web view would, asked for by `source`
  // (the main frame unless told), with the committed URL as the main frame's page: true when it
  // may load. A loaded URL commits at once.
  bool request_navigation(std::string_view url, const NavigationSource& source = {});
  // Hands a download event to the window's download handler; returns the handler's answer (true
  // without a handler).
  bool deliver_download(DownloadEvent& event);

  // What the window was made with; `page_scripts` starts with the builder's page API scripts (the
  // configuration's, as they stand), as the real shell puts them first into every page.
  const WindowOptions& options() const { return options_; }
  // Every operation in order: "show", "hide", "unminimize", "set_focus", "navigate <url>",
  // "eval <script>", "close", "badge <n>" / "badge none".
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
  std::optional<std::int64_t> badge_;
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
  std::vector<std::shared_ptr<Service>> services() const override { return services_; }
  std::optional<std::filesystem::path> user_download_dir() const override { return user_download_dir_; }
  // What the desktop's settings name as the download folder from now on; set it before the calls
  // that read it.
  void set_user_download_dir(std::optional<std::filesystem::path> dir) { user_download_dir_ = std::move(dir); }

  std::expected<std::shared_ptr<Menu>, platform::Error> new_menu() override;
  std::expected<std::shared_ptr<MenuItem>, platform::Error> new_menu_item(std::string id, std::string label,
                                                                           bool enabled) override;
  std::expected<std::shared_ptr<MenuItem>, platform::Error> new_separator() override;
  std::expected<std::shared_ptr<TrayIcon>, platform::Error> create_tray_icon(TrayIconOptions options) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override;
  std::shared_ptr<FakeTrayIcon> fake_tray(std::string_view id);

  // Makes the tray and menu operations fail: the one counted `after` successful ones from now on,
  // and every one after it, until called again with nullopt (kept: no failure).
  void fail_tray_operations_after(std::optional<int> after);
  // Tray and menu operations that ran (made or failed), in order: "new_menu", "new_menu_item <id>",
  // "new_separator", "create_tray_icon <id>".
  const std::vector<std::string>& tray_calls() const { return tray_calls_; }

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

 private:
  explicit FakeShell(AppBuilder builder);
  std::optional<Answer> call(std::string_view command, InvokeBody body, const CallOptions& options,
                             std::chrono::milliseconds max_wait);

  std::optional<std::filesystem::path> user_download_dir_;
  AppBuilder builder_;
  std::thread::id main_thread_;
  std::unique_ptr<CommandChannel> channel_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::string> api_scripts_;  // the builder's global_api_scripts, in order
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  RunEventHandler run_handler_;
  bool setup_done_ = false;
  std::map<std::string, std::shared_ptr<FakeTrayIcon>, std::less<>> trays_;
  std::vector<std::string> tray_calls_;
  std::optional<int> tray_failure_after_;
  std::expected<void, platform::Error> tray_operation(std::string call);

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
