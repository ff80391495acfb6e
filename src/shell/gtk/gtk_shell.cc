#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "config/embedded.h"
#include "platform/unicode.h"
#include "platform/user_dirs.h"
#include "shell/channel.h"
#include "shell/gtk/gtk_launcher.h"
#include "shell/gtk/gtk_tray.h"

namespace shell::gtk {

namespace {

// The session bus, connected once, on the main thread before any service uses it, and kept for
// the life of the process (null without a session bus: the services that need one each find that
// out themselves). The tray indicator asks for the bus and watches for the panel's watcher in two
// requests of its own; while the connection is still being set up (or a service thread is setting
// it up at that moment) the watcher's arrival can be reported first, and the indicator then never
// registers. With the connection ready, both requests finish in the order they were made. Holding
// it also spares the badge and the file manager a new connection each.
GDBusConnection* session_bus() {
  static GDBusConnection* const bus = [] {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return connection;
  }();
  return bus;
}

constexpr char kKeyHeader[] = "korvi-invoke-key";
constexpr char kLocalOrigin[] = "korvi-app://localhost";

platform::Error window_gone(std::string_view label) {
  return platform::make_error(platform::ErrorKind::kNotFound, "the window is gone", fmt::format("window {}", label));
}

// Owns one reference of a GObject.
template <class T>
class Ref {
 public:
  Ref() = default;
  static Ref adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  static Ref retain(T* object) { return adopt(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr); }
  Ref(const Ref& other) : object_(other.object_ != nullptr ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) g_object_unref(object_);
  }
  T* get() const { return object_; }

 private:
  T* object_ = nullptr;
};

class GtkApp;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp* app, std::string label) : app_(app), label_(std::move(label)) {}
  ~GtkWindowImpl() override { destroy_native(); }

  const std::string& label() const override { return label_; }

  std::expected<void, platform::Error> show() override {
    if (window_ == nullptr) return std::unexpected(window_gone(label_));
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
  }
  std::expected<void, platform::Error> hide() override {
    if (window_ == nullptr) return std::unexpected(window_gone(label_));
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  std::expected<void, platform::Error> unminimize() override {
    if (window_ == nullptr) return std::unexpected(window_gone(label_));
    gtk_window_deiconify(window_);
    return {};
  }
  std::expected<void, platform::Error> set_focus() override {
    if (window_ == nullptr) return std::unexpected(window_gone(label_));
    gtk_window_present(window_);
    return {};
  }
  std::expected<bool, platform::Error> is_visible() const override {
    if (window_ == nullptr) return std::unexpected(window_gone(label_));
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
  }
  std::expected<std::string, platform::Error> title() const override {
    if (window_ == nullptr) return std::unexpected(window_gone(label_));
    const char* title = gtk_window_get_title(window_);
    return std::string(title != nullptr ? title : "");
  }
  std::expected<Size, platform::Error> inner_size() const override {
    if (window_ == nullptr) return std::unexpected(window_gone(label_));
    Size size;
    gtk_window_get_size(window_, &size.width, &size.height);
    return size;
  }
  std::string url() const override { return committed_url_; }

  std::expected<void, platform::Error> navigate(std::string_view url) override {
    if (view_ == nullptr) return std::unexpected(window_gone(label_));
    own_load_pending_ = true;
    webkit_web_view_load_uri(view_, std::string(url).c_str());
    return {};
  }
  std::expected<void, platform::Error> eval(std::string_view script) override {
    if (view_ == nullptr) return std::unexpected(window_gone(label_));
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }

  std::expected<void, platform::Error> close() override {
    if (window_ == nullptr) return std::unexpected(window_gone(label_));
    gtk_window_close(window_);
    return {};
  }

  std::expected<void, platform::Error> set_badge_count(std::optional<std::int64_t> count) override;

  std::expected<void, platform::Error> create(const WindowOptions& options, WebKitWebContext* context,
                                              const std::vector<std::string>& all_frame_scripts);
  WebKitWebView* view() const { return view_; }
  // The download hook of this window (empty: downloads go where the engine suggests).
  const DownloadHandler& download_handler() const { return on_download_; }

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_frame_message(WebKitUserContentManager* content, WebKitJavascriptResult* message, gpointer self);
  static gboolean on_view_button(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_view_touch(GtkWidget* widget, GdkEventTouch* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  // `uri`: the address the decision is about (nullptr when the request has none).
  bool refuses_local_navigation(const char* uri, WebKitPolicyDecisionType type);
  void send_event(WindowEvent& event);
  void destroy_native();
  // The press of a pointer button or a touch at (x, y) of the screen on the web view, and its end;
  // `held`: another button or touch was held then.
  void pressed(double x, double y, bool held);
  void released();
  // The main frame's input that the frame script reports: the beginning of a press there at
  // `press` (x, y of the screen), the rest of a press, or a click the keyboard made.
  void main_frame_input(std::optional<std::pair<double, double>> press, bool keyboard);
  // Whether input in the main frame now could lend it the gesture of a press that its document did
  // not see, or of one that took the focus back from an embedded page.
  bool lends_gesture(gint64 now) const;

  GtkApp* app_;
  std::string label_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // the view's, while there is one
  std::string committed_url_;
  // Set while a load that the shell itself started (the first page, navigate()) awaits its first
  // navigation decision.
  bool own_load_pending_ = false;
  NavigationFilter on_navigation_;
  DownloadHandler on_download_;
  bool file_drop_enabled_ = true;
  // The documents in the frames other than the main one, by an id of the shell's frame script, with
  // their origins: the engine does not say which frame asks for a navigation. Emptied when a new
  // page commits in the main frame. Main thread.
  std::map<std::string, std::string> subframes_;
  // When the user last clicked or tapped in the main frame's document (g_get_monotonic_time), as
  // the frame script reports it; 0 before that, once focus has left that document and from the
  // next press on the web view until that document reports it as its own. Main thread.
  gint64 main_frame_input_at_ = 0;
  // When a click or tap in the main frame last took the focus back from an embedded page; 0 before
  // that. Main thread.
  gint64 refocused_at_ = 0;
  // The latest press of a pointer button or a touch on the web view, as the toolkit gave it: the
  // toolkit sees every press before the page does, one inside an embedded page too, and only the
  // main frame's document reports the presses it sees. Main thread.
  struct Press {
    gint64 at = 0;  // g_get_monotonic_time; 0: none yet
    double x = 0;   // where on the screen
    double y = 0;
    gint64 released_at = 0;  // 0 while held
    bool seen = false;       // the main frame's document reported it
    // Whether (x, y) of the screen is where it was. The engine's screen position of a page's event
    // is the one the toolkit gave it, to the pixel.
    bool is_at(double x_at, double y_at) const { return at != 0 && std::abs(x_at - x) < 1 && std::abs(y_at - y) < 1; }
  };
  Press press_;
  // When the last press that the main frame's document did not see ended; 0 before that. Main
  // thread.
  gint64 unseen_press_at_ = 0;
  // When an embedded page's document last reported the user's input there (the frame script); 0
  // before that. The engine may get to input long after the toolkit gave it (a page busy in its
  // handlers), and the gesture it starts runs from then: no earlier than this. Main thread.
  gint64 embedded_input_at_ = 0;
};

class GtkApp final : public App {
 public:
  GtkApp(AppBuilder builder, GtkOptions options)
      : App(builder.state(), builder.args(), builder.identifier()),
        builder_(std::move(builder)),
        options_(options),
        main_thread_(std::this_thread::get_id()) {
    services_ = builder_.services();
    window_hook_ = builder_.window_event_hook();
    channel_ = std::make_unique<CommandChannel>(make_invoke_key(), builder_.command_check(), builder_.invoke_handler(),
                                                CommandChannel::modules_of(services_));
    body_budget_ = std::make_shared<BodyBudget>(options_.max_bytes_in_flight);
  }

  ~GtkApp() override {
    close_queue();
    windows_.clear();
    tray_.reset();
    if (context_ != nullptr) {
      g_signal_handlers_disconnect_by_data(context_, this);
      g_object_unref(context_);
    }
  }

  std::expected<void, std::string> prepare() {
    for (const auto& service : services_) {
      if (auto prepared = service->prepare(*this); !prepared) {
        return std::unexpected(fmt::format("preparing service {} failed: {}", service->name(), prepared.error()));
      }
    }
    return {};
  }

  std::expected<void, std::string> start() {
    tray_ = std::make_unique<TrayIcons>(*this);
    context_ = webkit_web_context_new();
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkApp::on_download_started), this);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kCommandScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kCommandScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
    webkit_web_context_register_uri_scheme(context_, kCommandScheme, &GtkApp::on_command_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, kLocalScheme, &GtkApp::on_local_request, this, nullptr);

    // Exactly the page API scripts of the configuration, in its order; the core one learns the
    // channel's address and this run's invoke key.
    for (const auto& script : builder_.global_api_scripts()) {
      std::string text(script.source);
      replace(text, "__KORVI_INVOKE_KEY__", json_quote(channel_->invoke_key()));
      replace(text, "__KORVI_CHANNEL_BASE__", json_quote(fmt::format("{}://localhost/", kCommandScheme)));
      all_frame_scripts_.push_back(std::move(text));
    }

    for (const auto& service : services_) {
      if (auto started = service->start(*this); !started) {
        return std::unexpected(fmt::format("starting service {} failed: {}", service->name(), started.error()));
      }
    }
    return {};
  }

  std::expected<std::shared_ptr<Window>, platform::Error> create_window(const WindowOptions& options) override {
    if (windows_.contains(options.label)) {
      return std::unexpected(platform::make_error(platform::ErrorKind::kAlreadyExists,
                                                  "a window with this label exists", "create window " + options.label));
    }
    auto window = std::make_shared<GtkWindowImpl>(this, options.label);
    if (auto made = window->create(options, context_, all_frame_scripts_); !made) return std::unexpected(made.error());
    windows_.emplace(options.label, window);
    return window;
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  std::vector<std::shared_ptr<Window>> windows() override {
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [label, window] : windows_) out.push_back(window);
    return out;
  }

  int run(RunEventHandler handler) override {
    run_handler_ = std::move(handler);
    // Before setup starts the threads, so that a signal from then on waits for the loop.
    watch_quit_signals();
    if (auto setup = builder_.setup_hook()) {
      if (auto ok = setup(*this); !ok) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
    send_run_event(RunEvent{RunEvent::Kind::kReady, {}, false, 0});
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto documents = document_urls_from_args(args(), cwd);
    if (!documents.empty()) send_run_event(RunEvent{RunEvent::Kind::kOpened, std::move(documents), false, 0});
    bool run_loop = false;
    {
      std::lock_guard lock(mu_);
      run_loop = !exit_code_.has_value();
      running_ = run_loop;
    }
    if (run_loop) gtk_main();
    stop_watching_quit_signals();
    close_queue();
    int code = 0;
    {
      std::lock_guard lock(mu_);
      code = exit_code_.value_or(0);
    }
    send_run_event(RunEvent{RunEvent::Kind::kExit, {}, false, code});
    // Replies and signals still queued go out before the process ends: the panel's click on a
    // quit item is answered, a last badge change arrives.
    if (GDBusConnection* bus = session_bus()) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return code;
  }

  void exit(int code) override {
    post([this, code] {
      {
        std::lock_guard lock(mu_);
        if (exit_code_) return;
      }
      send_run_event(RunEvent{RunEvent::Kind::kExitRequested, {}, false, code});
      std::lock_guard lock(mu_);
      exit_code_ = code;
      if (running_) gtk_main_quit();
    });
  }

  // Logging out, a shutdown, kill and Ctrl+C send these: each ends the loop as the tray's quit
  // does, so the exit code is the loop's. A signal that was ignored when the program started (as
  // under nohup) stays ignored.
  static constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

  void watch_quit_signals() {
    for (const int signal : kQuitSignals) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      quit_signal_sources_.push_back(g_unix_signal_add(signal, &GtkApp::on_quit_signal, this));
    }
  }

  // From here on each of those signals has its default action again: a second one while quitting
  // ends the process at once, however the rest of the way out goes.
  void stop_watching_quit_signals() {
    if (quit_signal_sources_.empty()) return;
    for (const guint source : quit_signal_sources_) g_source_remove(source);
    quit_signal_sources_.clear();
    for (const int signal : kQuitSignals) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      ::sigaction(signal, &fallback, nullptr);
    }
  }

  static gboolean on_quit_signal(gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    self->stop_watching_quit_signals();  // removes this source too
    self->exit(0);
    return G_SOURCE_REMOVE;
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(queue_->mu);
      if (!queue_->closed) {
        queue_->tasks.push_back(std::move(task));
        if (!queue_->drain_scheduled) {
          queue_->drain_scheduled = true;
          // The source holds the queue, not the app, so a source still pending when the app has
          // gone touches nothing freed.
          g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain_tasks, new std::shared_ptr<TaskQueue>(queue_),
                          [](gpointer data) { delete static_cast<std::shared_ptr<TaskQueue>*>(data); });
        }
        return;
      }
    }
    // The loop has ended, so the task can never run on the main thread. It goes here, outside the
    // lock, since what it holds may post again as it goes.
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  std::vector<std::shared_ptr<Service>> services() const override { return services_; }
  std::optional<std::filesystem::path> user_download_dir() const override { return platform::user_download_dir(); }

  std::expected<std::shared_ptr<Menu>, platform::Error> new_menu() override { return tray_->new_menu(); }
  std::expected<std::shared_ptr<MenuItem>, platform::Error> new_menu_item(std::string id, std::string label,
                                                                           bool enabled) override {
    return tray_->new_menu_item(std::move(id), std::move(label), enabled);
  }
  std::expected<std::shared_ptr<MenuItem>, platform::Error> new_separator() override { return tray_->new_separator(); }
  std::expected<Image, platform::Error> image_from_png(std::span<const std::uint8_t> png) override {
    return decode_png(png);
  }
  std::expected<std::shared_ptr<TrayIcon>, platform::Error> create_tray_icon(TrayIconOptions options) override {
    return tray_->create_tray_icon(std::move(options));
  }
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override { return tray_->tray_by_id(id); }

  void window_event(Window& window, WindowEvent& event) {
    if (window_hook_) window_hook_(window, event);
  }

  void forget_window(const std::string& label) {
    // Keeps the object alive until this callback is over; it may be the caller.
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto keep = it->second;
    windows_.erase(it);
    post([keep] {});
  }

 private:
  static void replace(std::string& text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }

  // Runs `task` on the main loop without reference to the app, for answers that may come after it.
  static void run_on_main(std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  static gboolean drain_tasks(gpointer data) {
    TaskQueue& queue = **static_cast<std::shared_ptr<TaskQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(queue.mu);
      batch.swap(queue.tasks);
      queue.drain_scheduled = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
  }

  // Called on the main thread once the loop has ended: work still queued, and work posted from
  // now on, is dropped unrun, which also lets go of threads waiting in post_and_wait.
  void close_queue() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
    dropped.swap(queue_->tasks);
    // `dropped` goes after the lock, as it is declared first.
  }

  void send_run_event(const RunEvent& event) {
    if (run_handler_) run_handler_(*this, event);
  }

  GtkWindowImpl* window_of_view(WebKitWebView* view) {
    for (auto& [label, window] : windows_) {
      if (window->view() == view) return window.get();
    }
    return nullptr;
  }

  // The command channel. WebKit calls this on the main thread for every request on its scheme.
  static void on_command_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkApp*>(data)->command_request(request);
  }

  static std::vector<Header> request_headers(WebKitURISchemeRequest* request) {
    std::vector<Header> headers;
    SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
    if (soup == nullptr) return headers;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      headers.push_back(Header{platform::ascii_lower(name), value != nullptr ? value : ""});
    }
    return headers;
  }

  // Answers outside the channel's decisions (preflights, transport failures).
  static void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                     const std::string& allow_origin, const std::vector<std::pair<std::string, std::string>>& extra) {
    gsize size = body.size();
    auto* bytes = g_bytes_new(body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!allow_origin.empty()) {
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
      soup_message_headers_append(headers, "Vary", "Origin");
    }
    if (!content_type.empty()) soup_message_headers_replace(headers, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void fail(WebKitURISchemeRequest* request, std::string_view why) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%.*s", static_cast<int>(why.size()), why.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // The command name from the request's path: the percent-decoded text after the first "/".
  static std::string command_of(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view raw = path != nullptr ? path : "";
    if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
    return decode_command_name(raw);
  }

  // Whether the request goes to the host "localhost" of its scheme, without a port or credentials.
  // Compared on the URI as the engine gives it, since a path may hold escapes ("%00") that a URI
  // parser refuses to decode.
  static bool to_localhost(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* scheme = webkit_uri_scheme_request_get_scheme(request);
    if (uri == nullptr || scheme == nullptr) return false;
    return std::string_view(uri).starts_with(fmt::format("{}://localhost/", scheme));
  }

  // The bytes that the bodies of all calls not yet answered hold, against the cap of
  // GtkOptions::max_bytes_in_flight. Shared with the responders, which may answer on any thread.
  struct BodyBudget {
    explicit BodyBudget(std::size_t cap) : cap(cap) {}
    const std::size_t cap;
    std::atomic<std::size_t> used{0};
  };

  // One call's share of the budget, given back when the call is answered or dropped.
  class BodyShare {
   public:
    explicit BodyShare(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;
    ~BodyShare() { budget_->used.fetch_sub(held_); }

    // False, taking nothing, when `bytes` more would go over the cap.
    bool grow(std::size_t bytes) {
      std::size_t used = budget_->used.load();
      do {
        if (bytes > budget_->cap - std::min(used, budget_->cap)) return false;
      } while (!budget_->used.compare_exchange_weak(used, used + bytes));
      held_ += bytes;
      return true;
    }

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::size_t held_ = 0;
  };

  struct PendingCall {
    GtkApp* app;
    Ref<WebKitURISchemeRequest> request;
    Ref<GInputStream> stream;
    std::vector<std::uint8_t> body;
    IncomingCall call;
    config::AccessDecision decision;
    std::string content_type;
    std::string allow_origin;
    std::shared_ptr<BodyShare> share;
  };

  void command_request(WebKitURISchemeRequest* request) {
    // Only POST to the channel's own host is a call; anything else fails as a request, unanswered.
    if (!to_localhost(request)) {
      fail(request, "unknown host");
      return;
    }
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    std::string method = method_text != nullptr ? method_text : "";
    std::vector<Header> headers = request_headers(request);
    std::string origin(find_header(headers, "origin").value_or(""));

    if (method == "OPTIONS") {
      // A preflight carries no call; it only lets the page send the call's headers.
      std::string requested(find_header(headers, "access-control-request-headers").value_or(""));
      finish(request, 204, "", {}, origin.empty() ? "*" : origin,
             {{"Access-Control-Allow-Methods", "POST"},
              {"Access-Control-Allow-Headers", requested.empty() ? "*" : requested},
              {"Access-Control-Max-Age", "600"}});
      return;
    }
    if (method != "POST") {
      fail(request, "not a call");
      return;
    }

    auto pending = std::make_unique<PendingCall>();
    IncomingCall& call = pending->call;
    call.command = command_of(request);
    call.key = std::string(find_header(headers, kKeyHeader).value_or(""));
    pending->app = this;
    pending->request = Ref<WebKitURISchemeRequest>::retain(request);
    pending->allow_origin = origin.empty() ? "*" : origin;
    pending->content_type = std::string(find_header(headers, "content-type").value_or(""));
    pending->share = std::make_shared<BodyShare>(body_budget_);

    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    GtkWindowImpl* window = view != nullptr ? window_of_view(view) : nullptr;
    if (window != nullptr) {
      call.window_label = window->label();
      call.webview_label = window->label();
    }
    // Who calls is what the engine says: the origin of the calling document as the request
    // carries it. A request without one, or with an opaque one, matches no page pattern.
    if (origin == kLocalOrigin) {
      call.origin = config::CallOrigin::local();
    } else {
      call.origin = config::CallOrigin::remote(origin);
    }
    std::erase_if(headers, [](const Header& h) { return h.name == kKeyHeader; });
    call.headers = std::move(headers);

    // Everything the decision needs is known before the body: a call with another key, or one the
    // access table refuses, is done with before a byte of its body is read.
    auto decision = channel_->admit(call);
    if (!decision) {
      fail(request, "the call was dropped");
      return;
    }
    if (std::holds_alternative<config::RefusedCall>(*decision)) {
      Responder responder = responder_for(*pending);
      channel_->dispatch(std::move(call), std::move(*decision), std::move(responder), this);
      return;
    }
    pending->decision = std::move(*decision);

    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) {
      dispatch(std::move(pending));
      return;
    }
    pending->stream = Ref<GInputStream>::adopt(stream);
    read_more(pending.release());
  }

  static constexpr gsize kChunk = 1 << 16;

  static void read_more(PendingCall* pending) {
    g_input_stream_read_bytes_async(pending->stream.get(), kChunk, G_PRIORITY_DEFAULT, nullptr, &GtkApp::on_body_read,
                                    pending);
  }

  static void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (chunk == nullptr) {
      std::fprintf(stderr, "[korvi] dropped a call of command %s: its body could not be read\n",
                   escape_for_log(pending->call.command).c_str());
      g_clear_error(&error);
      fail(pending->request.get(), "the call's body could not be read");
      return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
    if (size == 0) {
      g_bytes_unref(chunk);
      GtkApp* app = pending->app;
      app->dispatch(std::move(pending));
      return;
    }
    if (pending->body.size() + size > pending->app->options_.max_call_body) {
      g_bytes_unref(chunk);
      std::fprintf(stderr, "[korvi] dropped a call of command %s: its body is larger than %zu bytes\n",
                   escape_for_log(pending->call.command).c_str(), pending->app->options_.max_call_body);
      fail(pending->request.get(), "the call's body is too large");
      return;
    }
    if (!pending->share->grow(size)) {
      // Other calls hold the rest of what may be in flight: this one is answered, not read on.
      g_bytes_unref(chunk);
      Responder responder = pending->app->responder_for(*pending);
      responder.reject(fmt::format("Command {} refused: the calls in flight would hold more than {} bytes",
                                   name_for_answer(pending->call.command), pending->app->options_.max_bytes_in_flight));
      return;
    }
    pending->body.insert(pending->body.end(), bytes, bytes + size);
    g_bytes_unref(chunk);
    read_more(pending.release());
  }

  // The responder of a call: it answers exactly once, possibly on another thread, and hands its
  // reference of the request on to the main thread, so the request is finished and released only
  // there. Answering gives the call's share of the body budget back.
  Responder responder_for(const PendingCall& pending) {
    return Responder([request = pending.request, allow_origin = pending.allow_origin,
                      share = pending.share](Answer answer) mutable {
      share.reset();
      run_on_main([request = std::move(request), allow_origin, answer = std::move(answer)]() mutable {
        switch (answer.kind) {
          case Answer::Kind::kJson:
            finish(request.get(), 200, "application/json", std::move(answer.json), allow_origin, {});
            break;
          case Answer::Kind::kBytes:
            finish(request.get(), 200, "application/octet-stream",
                   std::string(answer.bytes.begin(), answer.bytes.end()), allow_origin, {});
            break;
          case Answer::Kind::kError:
            finish(request.get(), 400, "application/json", std::move(answer.json), allow_origin, {});
            break;
          case Answer::Kind::kDropped:
            fail(request.get(), "the call was dropped");
            break;
        }
      });
    });
  }

  void dispatch(std::unique_ptr<PendingCall> pending) {
    pending->call.body = make_invoke_body(pending->content_type, std::move(pending->body));
    Responder responder = responder_for(*pending);
    channel_->dispatch(std::move(pending->call), std::move(pending->decision), std::move(responder), this);
  }

  // The shell's own local origin: the embedded assets, "/index.html" for a path it lacks.
  static void on_local_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = uri != nullptr ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    const char* host = parsed != nullptr ? g_uri_get_host(parsed) : nullptr;
    if (parsed == nullptr || host == nullptr || std::strcmp(host, "localhost") != 0) {
      if (parsed != nullptr) g_uri_unref(parsed);
      fail(request, "unknown host");
      return;
    }
    std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<std::vector<std::uint8_t>> bytes;
    if (self->builder_.assets()) {
      bytes = self->builder_.assets()(path);
      if (!bytes) {
        path = "/index.html";
        bytes = self->builder_.assets()(path);
      }
    }
    if (!bytes) {
      finish(request, 404, "text/plain", "not found", {}, {});
      return;
    }
    finish(request, 200, content_type_for(path), std::string(bytes->begin(), bytes->end()), {}, {});
  }

  static std::string content_type_for(std::string_view path) {
    static const std::map<std::string, std::string, std::less<>> kTypes = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".ico", "image/x-icon"},              {".wasm", "application/wasm"},
    };
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos) {
      if (auto it = kTypes.find(path.substr(dot)); it != kTypes.end()) return it->second;
    }
    return "application/octet-stream";
  }

  // Downloads the web view started, mapped to the two events of the download hook: "requested"
  // when the engine asks for the destination, "finished" once, whether the engine reports a
  // failure and then the end, or only the end.
  struct DownloadWatch {
    GtkApp* app;
    std::string label;  // of the window whose web view started it
    bool finished = false;
  };

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    GtkWindowImpl* window = view != nullptr ? self->window_of_view(view) : nullptr;
    if (window == nullptr || !window->download_handler()) return;
    webkit_download_set_allow_overwrite(download, FALSE);
    auto* watch = new DownloadWatch{self, window->label()};
    g_object_set_data_full(G_OBJECT(download), "korvi-download", watch,
                           [](gpointer p) { delete static_cast<DownloadWatch*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkApp::on_decide_destination), watch);
    g_signal_connect(download, "failed", G_CALLBACK(&GtkApp::on_download_failed), watch);
    g_signal_connect(download, "finished", G_CALLBACK(&GtkApp::on_download_finished), watch);
  }

  static std::string download_url(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
  }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* watch = static_cast<DownloadWatch*>(data);
    auto window = watch->app->windows_.find(watch->label);
    if (window == watch->app->windows_.end()) {
      webkit_download_cancel(download);
      return TRUE;
    }
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::kRequested;
    event.url = download_url(download);
    std::string name = suggested != nullptr && *suggested != '\0' ? suggested : "download";
    event.destination = watch->app->download_dir() / std::filesystem::path(name).filename();
    auto keep = window->second;
    if (!keep->download_handler()(*keep, event) || !event.destination) {
      webkit_download_cancel(download);
      return TRUE;
    }
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*event.destination, ec);
    char* uri = ec ? nullptr : g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
      webkit_download_cancel(download);
      return TRUE;
    }
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }

  static void finish_download(WebKitDownload* download, DownloadWatch* watch, bool success) {
    if (std::exchange(watch->finished, true)) return;
    auto window = watch->app->windows_.find(watch->label);
    if (window == watch->app->windows_.end()) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::kFinished;
    event.url = download_url(download);
    event.success = success;
    if (const char* destination = webkit_download_get_destination(download)) {
      if (char* path = g_filename_from_uri(destination, nullptr, nullptr)) {
        event.destination = std::filesystem::path(path);
        g_free(path);
      }
    }
    auto keep = window->second;
    keep->download_handler()(*keep, event);
  }

  static void on_download_failed(WebKitDownload* download, GError*, gpointer data) {
    finish_download(download, static_cast<DownloadWatch*>(data), false);
  }

  static void on_download_finished(WebKitDownload* download, gpointer data) {
    finish_download(download, static_cast<DownloadWatch*>(data), true);
  }

  AppBuilder builder_;
  GtkOptions options_;
  std::thread::id main_thread_;
  std::vector<std::shared_ptr<Service>> services_;
  WindowEventHook window_hook_;
  RunEventHandler run_handler_;
  std::unique_ptr<CommandChannel> channel_;
  std::shared_ptr<BodyBudget> body_budget_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::string> all_frame_scripts_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;
  std::unique_ptr<TrayIcons> tray_;

  // Work posted to the main thread; shared with the idle source that drains it.
  struct TaskQueue {
    std::mutex mu;
    std::deque<std::function<void()>> tasks;  // Guarded by mu.
    bool drain_scheduled = false;             // Guarded by mu.
    bool closed = false;                      // Guarded by mu: set once the loop has ended.
  };
  std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>();

  std::mutex mu_;
  std::optional<int> exit_code_;  // Guarded by mu_.
  bool running_ = false;          // Guarded by mu_ (written on the main thread only).
  std::vector<guint> quit_signal_sources_;  // main thread only
};

// The script world of the shell's frame script: the page's own scripts cannot reach it, so what
// it reports comes from the shell's script alone.
constexpr char kFramesWorld[] = "korvi-shell";
constexpr char kFramesHandler[] = "korviFrames";
// How long after the user's input in the main frame a navigation's user gesture is taken as coming
// from it, and how long after a click took the focus back from an embedded page no input counts:
// the engine carries a gesture on into timers started within a second.
constexpr gint64 kMainFrameGestureMicros = 1'000'000;

std::string frames_script() {
  for (const auto& file : config::embedded_shell_scripts()) {
    if (file.path == "frames") return std::string(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  }
  return {};
}

std::expected<void, platform::Error> GtkWindowImpl::create(const WindowOptions& options, WebKitWebContext* context,
                                                           const std::vector<std::string>& all_frame_scripts) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(frames_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFramesWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kFramesHandler, kFramesWorld);
    g_signal_connect(content, (std::string("script-message-received::") + kFramesHandler).c_str(),
                     G_CALLBACK(&GtkWindowImpl::on_frame_message), this);
  }
  for (const std::string& source : all_frame_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  for (const std::string& source : options.page_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  content_ = content;
  g_object_unref(content);
  if (!options.user_agent.empty()) {
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), options.user_agent.c_str());
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::on_load_changed), this);
  on_navigation_ = options.on_navigation;
  on_download_ = options.on_download;
  file_drop_enabled_ = options.file_drop_enabled;
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowImpl::on_decide_policy), this);
  // Before the web view's own handlers, which hand the press to the page.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWindowImpl::on_view_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&GtkWindowImpl::on_view_button), this);
  g_signal_connect(view_, "touch-event", G_CALLBACK(&GtkWindowImpl::on_view_touch), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options.title.c_str());
  gtk_window_set_default_size(window_, options.size.width, options.size.height);
  if (options.min_size) gtk_widget_set_size_request(GTK_WIDGET(view_), options.min_size->width, options.min_size->height);
  if (options.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWindowImpl::on_key_press), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowImpl::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindowImpl::on_focus_out), this);
  gtk_widget_show(GTK_WIDGET(view_));
  if (options.visible) gtk_widget_show_all(GTK_WIDGET(window_));

  own_load_pending_ = true;
  webkit_web_view_load_uri(view_, options.url.c_str());
  return {};
}

void GtkWindowImpl::send_event(WindowEvent& event) { app_->window_event(*this, event); }

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::kCloseRequested;
  self->send_event(event);
  return event.close_prevented() ? TRUE : FALSE;
}

// The letter a menu's accelerator sees in `event`: the key's own when it is a Latin letter, else
// the one of the first layout that has a Latin letter on that key, unless a modifier such as AltGr
// chose another character of the key (Caps Lock and Num Lock do not count). A layout of another
// script (ru, el) is kept beside a Latin one, and its users press Control+W where the W is.
guint menu_letter(GdkDisplay* display, const GdkEventKey& event) {
  const auto is_latin_letter = [](guint keyval) { return keyval >= GDK_KEY_a && keyval <= GDK_KEY_z; };
  guint letter = gdk_keyval_to_lower(event.keyval);
  if (is_latin_letter(letter)) return letter;
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  const auto unlocked = static_cast<GdkModifierType>(event.state & ~(GDK_LOCK_MASK | GDK_MOD2_MASK));
  gint level = 0;
  if (gdk_keymap_translate_keyboard_state(keymap, event.hardware_keycode, unlocked, event.group, nullptr, nullptr,
                                          &level, nullptr) == FALSE ||
      level != 0) {
    return letter;
  }
  GdkKeymapKey* keys = nullptr;
  guint* keyvals = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keycode(keymap, event.hardware_keycode, &keys, &keyvals, &count) == FALSE) {
    return letter;
  }
  gint group = G_MAXINT;
  for (gint i = 0; i < count; ++i) {
    const guint lower = gdk_keyval_to_lower(keyvals[i]);
    if (keys[i].level == 0 && keys[i].group < group && is_latin_letter(lower)) {
      group = keys[i].group;
      letter = lower;
    }
  }
  g_free(keys);
  g_free(keyvals);
  return letter;
}

// The keys of the default application menu's Close Window and Quit. This shell shows no menu bar,
// so the window takes them itself, before the page, as a menu's accelerators are taken: without
// them a closed window on a desktop with no tray leaves nothing that can end the program.
gboolean GtkWindowImpl::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  switch (menu_letter(gtk_widget_get_display(widget), *event)) {
    case GDK_KEY_w:
      (void)self->close();  // as the close button: the window-event hook decides
      return TRUE;
    case GDK_KEY_q:
      self->app_->exit(0);  // as the tray's quit
      return TRUE;
    default:
      return FALSE;
  }
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Pending calls may keep the web view alive after its window has gone.
  if (self->view_ != nullptr) g_signal_handlers_disconnect_by_data(self->view_, self);
  if (self->content_ != nullptr) g_signal_handlers_disconnect_by_data(self->content_, self);
  self->content_ = nullptr;
  g_signal_handlers_disconnect_by_data(self->window_, self);
  self->window_ = nullptr;
  self->view_ = nullptr;
  WindowEvent event;
  event.kind = WindowEvent::Kind::kDestroyed;
  self->send_event(event);
  self->app_->forget_window(self->label_);
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::kFocused;
  static_cast<GtkWindowImpl*>(data)->send_event(event);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::kUnfocused;
  static_cast<GtkWindowImpl*>(data)->send_event(event);
  return FALSE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<GtkWindowImpl*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  self->committed_url_ = uri != nullptr ? uri : "";
  self->subframes_.clear();
}

void GtkWindowImpl::on_frame_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (value == nullptr || !jsc_value_is_object(value)) return;
  auto text_of = [value](const char* name) {
    JSCValue* member = jsc_value_object_get_property(value, name);
    std::string text;
    if (member != nullptr && jsc_value_is_string(member)) {
      gchar* chars = jsc_value_to_string(member);
      text = chars;
      g_free(chars);
    }
    if (member != nullptr) g_object_unref(member);
    return text;
  };
  auto flag_of = [value](const char* name) {
    JSCValue* member = jsc_value_object_get_property(value, name);
    const bool set = member != nullptr && jsc_value_is_boolean(member) && jsc_value_to_boolean(member);
    if (member != nullptr) g_object_unref(member);
    return set;
  };
  JSCValue* input = jsc_value_object_get_property(value, "input");
  const bool has_input = input != nullptr && jsc_value_is_boolean(input);
  const bool is_input = has_input && jsc_value_to_boolean(input);
  if (input != nullptr) g_object_unref(input);
  if (has_input) {
    if (flag_of("refocus")) self->refocused_at_ = g_get_monotonic_time();
    if (flag_of("embedded")) self->embedded_input_at_ = g_get_monotonic_time();
    if (!is_input) {
      self->main_frame_input_at_ = 0;
      return;
    }
    JSCValue* point = jsc_value_object_get_property(value, "press");
    const bool has_press = point != nullptr && jsc_value_is_object(point);
    std::optional<std::pair<double, double>> press;
    if (has_press) {
      JSCValue* x = jsc_value_object_get_property(point, "x");
      JSCValue* y = jsc_value_object_get_property(point, "y");
      if (jsc_value_is_number(x) && jsc_value_is_number(y)) {
        press.emplace(jsc_value_to_double(x), jsc_value_to_double(y));
      }
      g_object_unref(x);
      g_object_unref(y);
    }
    if (point != nullptr) g_object_unref(point);
    // The beginning of a press whose place is no number can be matched to no press.
    if (has_press && !press) return;
    self->main_frame_input(press, flag_of("keyboard"));
    return;
  }
  JSCValue* present = jsc_value_object_get_property(value, "present");
  const bool is_present = present != nullptr && jsc_value_to_boolean(present);
  if (present != nullptr) g_object_unref(present);
  const std::string id = text_of("id");
  if (id.empty()) return;
  if (is_present) {
    self->subframes_[id] = text_of("origin");
  } else {
    self->subframes_.erase(id);
  }
}

void GtkWindowImpl::pressed(double x, double y, bool held) {
  // A touch comes again as the pointer press the toolkit makes of it, where the touch is held.
  if (press_.released_at == 0 && press_.is_at(x, y)) return;
  const gint64 now = g_get_monotonic_time();
  if (press_.at != 0 && !press_.seen) {
    // A press whose release went elsewhere (to a menu it opened) gave the page no release either:
    // its gesture is the press's alone. One still held may yet give more.
    unseen_press_at_ = press_.released_at != 0 ? press_.released_at : held ? now : press_.at;
  }
  press_ = Press{.at = now, .x = x, .y = y};
  // Whether the main frame's document sees this one is not known yet: until it says so, what came
  // before is not the gesture of what follows.
  main_frame_input_at_ = 0;
}

void GtkWindowImpl::released() {
  if (press_.at != 0 && press_.released_at == 0) press_.released_at = g_get_monotonic_time();
}

bool GtkWindowImpl::lends_gesture(gint64 now) const {
  gint64 unseen = unseen_press_at_;
  if (press_.at != 0 && !press_.seen) unseen = press_.released_at != 0 ? press_.released_at : now;
  // The engine carries a press's gesture on into the timers started within a second: an embedded
  // page's press or keys, or the blur handlers of one that the click taking the focus back ran,
  // may still act on it.
  const auto recent = [now](gint64 at) { return at != 0 && now - at <= kMainFrameGestureMicros; };
  return recent(unseen) || recent(embedded_input_at_) || recent(refocused_at_);
}

void GtkWindowImpl::main_frame_input(std::optional<std::pair<double, double>> press, bool keyboard) {
  const gint64 now = g_get_monotonic_time();
  if (press) {
    // The report comes after the toolkit's press that made it, and a later press (one inside an
    // embedded page among them) may have come in between: it is the latest press's only where
    // that press was, and an earlier one's counts no more.
    if (!press_.is_at(press->first, press->second)) return;
    press_.seen = true;
  } else if (!keyboard && !press_.seen) {
    // The rest of a press this document did not see begin.
    return;
  }
  main_frame_input_at_ = lends_gesture(now) ? 0 : now;
}

gboolean GtkWindowImpl::on_view_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  constexpr guint kButtons =
      GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
  if (event->type == GDK_BUTTON_PRESS) self->pressed(event->x_root, event->y_root, (event->state & kButtons) != 0);
  if (event->type == GDK_BUTTON_RELEASE) self->released();
  return FALSE;  // the web view's own handling follows
}

gboolean GtkWindowImpl::on_view_touch(GtkWidget*, GdkEventTouch* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (event->type == GDK_TOUCH_BEGIN) self->pressed(event->x_root, event->y_root, true);
  if (event->type == GDK_TOUCH_END || event->type == GDK_TOUCH_CANCEL) self->released();
  return FALSE;
}

std::expected<void, platform::Error> GtkWindowImpl::set_badge_count(std::optional<std::int64_t> count) {
  if (window_ == nullptr) return std::unexpected(window_gone(label_));
  send_launcher_badge(app_->identifier(), count);
  return {};
}

// A navigation into the shell's own local origin that a page of any other origin starts, in the
// main frame or a frame, directly, through a redirect or as a new window, is refused: every call
// from a local page counts as a local caller, and the application never shows local pages itself.
// Only the shell's own loads, and local pages themselves, may go there.
bool GtkWindowImpl::refuses_local_navigation(const char* uri, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false;
  }
  const bool own_load = std::exchange(own_load_pending_, false) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
  const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
  const bool to_local = scheme != nullptr && std::strcmp(scheme, kLocalScheme) == 0;
  if (!to_local) return false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return true;
  if (own_load) return false;
  return !committed_url_.starts_with(std::string(kLocalOrigin) + "/");
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the engine's own handling
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  std::string_view text = uri != nullptr ? uri : "";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

  // Checks of the shell's own go here, before the application's filter sees the address.
  if (self->refuses_local_navigation(uri, type)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  auto url = platform::url::parse(text);
  bool allowed = url.has_value();
  // A dropped file would replace the page; with the shell's file drop off, the page alone sees it.
  if (allowed && !self->file_drop_enabled_ && !new_window && url->scheme == "file" &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
    allowed = false;
  }
  if (allowed && self->on_navigation_) {
    NavigationSource source;
    source.frame_known = false;
    // The engine's gesture is the user's anywhere in the page, an embedded one's included; it
    // counts only right after input in the main frame.
    source.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE &&
                          self->main_frame_input_at_ != 0 &&
                          g_get_monotonic_time() - self->main_frame_input_at_ <= kMainFrameGestureMicros;
    for (const auto& [id, origin] : self->subframes_) source.subframe_origins.push_back(origin);
    source.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
    source.main_frame_url = self->committed_url_;
    allowed = self->on_navigation_(*url, source);
  }
  // The application has one window: a new-window request never opens one, even when let through.
  if (!allowed || new_window) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

void GtkWindowImpl::destroy_native() {
  if (window_ == nullptr) return;
  GtkWindow* window = std::exchange(window_, nullptr);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
  content_ = nullptr;
  view_ = nullptr;
  g_signal_handlers_disconnect_by_data(window, this);
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace

std::expected<std::unique_ptr<App>, std::string> build(AppBuilder builder, GtkOptions options) {
  auto app = std::make_unique<GtkApp>(std::move(builder), options);
  // Before the display is opened: a later process of a single-instance application ends here.
  if (auto prepared = app->prepare(); !prepared) return std::unexpected(prepared.error());
  if (gtk_init_check(nullptr, nullptr) == FALSE) return std::unexpected(std::string("cannot open the display"));
  session_bus();
  if (auto started = app->start(); !started) return std::unexpected(started.error());
  return app;
}

}  // namespace shell::gtk
