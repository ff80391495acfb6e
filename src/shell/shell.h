// The desktop web-view shell as the application sees it: the application object with its managed
// state, windows by label with one web view each, page scripts, the command channel, run events,
// window events, the event loop and the one way onto the main thread.
//
// Threads: the event loop runs on the main thread (the thread that calls App::run). Everything that
// touches a window goes through it: `Window` members and `App::create_window` / `App::window` may
// be called on the main thread only. `App::post`, `App::post_and_wait`, `App::exit`,
// `App::state` and a call's `Responder` may be used from any thread.
//
// Two implementations exist: the GTK backend (shell/gtk/gtk_shell.h), the only code that sees the
// toolkit, and FakeShell (shell/fake/fake_shell.h) for the application's unit tests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/access.h"
#include "config/app_config.h"
#include "platform/error.h"
#include "platform/url.h"
#include "shell/invoke.h"
#include "shell/state.h"
#include "shell/tray.h"

namespace shell {

class App;
class Window;

// Which frame of the page asked for a navigation, as far as the engine tells.
struct NavigationSource {
  // When the engine names the asking frame: whether it is the main frame, and otherwise the
  // serialized origin of its document.
  bool frame_known = true;
  bool main_frame = true;
  std::string frame_origin;
  // When it does not: the serialized origins of the documents now in the page's frames other than
  // the main frame (one entry a frame), any of which may have asked.
  std::vector<std::string> subframe_origins;
  // The navigation comes from the user's click in the main frame (the engine's user gesture, right
  // after the user clicked or tapped in the main frame's document, with no press on the page since
  // that this document did not see), which a frame's scripts cannot make up on their own. A click
  // inside an embedded page does not count, nor one that takes the focus back from an embedded page
  // (whose blur handlers run within that click's gesture), nor one within a second after either or
  // after an embedded page's document had the user's input (its keys included).
  bool user_gesture = false;
  // The address is where a server's redirect led: the load of any frame may end there, one whose
  // document never arrived (and so is on no list) among them.
  bool redirect = false;
  // The address of the page committed in the main frame, whichever frame asks.
  std::string main_frame_url;
};

// Decides, on the main thread, whether the web view may load a URL it is about to navigate to
// (main frame, subframes and requests for a new window alike): true loads it, false drops it. A
// new-window request that the filter lets through still opens no second window.
using NavigationFilter = std::function<bool(const platform::url::Url& url, const NavigationSource& source)>;

// One event of a download that the web view started.
struct DownloadEvent {
  enum class Kind {
    kRequested,  // `destination` holds the suggested path; the handler may change it
    kFinished,   // exactly once per download; `destination` when known, and `success`
  };
  Kind kind = Kind::kRequested;
  std::string url;                                // the download's address
  std::optional<std::filesystem::path> destination;
  bool success = false;                           // kFinished only
};

// Called on the main thread; returning false cancels a requested download.
using DownloadHandler = std::function<bool(Window& window, DownloadEvent& event)>;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// How a window is made. Sizes are logical pixels of the web view's area.
struct WindowOptions {
  std::string label;
  std::string url;  // the remote page the web view opens
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  bool visible = true;
  bool centered = true;
  std::string user_agent;  // empty: the engine's own
  // Scripts run at document start in the main frame of every page, in this order, after the
  // shell's own page API is in place.
  std::vector<std::string> page_scripts;
  // Off: files dropped onto the window reach the page as an ordinary drag-and-drop event and never
  // make the window navigate.
  bool file_drop_enabled = true;
  NavigationFilter on_navigation;  // empty: every navigation loads
  DownloadHandler on_download;     // empty: downloads go where the engine suggests
};

// One window and its web view. Main thread only. A window whose native side is gone answers every
// operation with an error of kind kNotFound.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual std::expected<void, platform::Error> show() = 0;
  virtual std::expected<void, platform::Error> hide() = 0;
  virtual std::expected<void, platform::Error> unminimize() = 0;
  virtual std::expected<void, platform::Error> set_focus() = 0;
  virtual std::expected<bool, platform::Error> is_visible() const = 0;
  virtual std::expected<std::string, platform::Error> title() const = 0;
  virtual std::expected<Size, platform::Error> inner_size() const = 0;

  // The URL of the page whose load last committed in the main frame; empty before the first commit.
  // A URL that was only requested (a navigation that has not committed yet) never shows here.
  virtual std::string url() const = 0;

  // Starts loading `url` in the web view.
  virtual std::expected<void, platform::Error> navigate(std::string_view url) = 0;

  // Runs `script` in the main frame of the current page; its result and errors are dropped.
  virtual std::expected<void, platform::Error> eval(std::string_view script) = 0;

  // Asks the window to close, as its close button does: the window-event hook sees
  // kCloseRequested (later, on the main thread) and may keep the window open.
  virtual std::expected<void, platform::Error> close() = 0;

  // The application's badge on its launcher icon: a count shows it, nothing removes it.
  virtual std::expected<void, platform::Error> set_badge_count(std::optional<std::int64_t> count) {
    (void)count;
    return std::unexpected(platform::make_error(platform::ErrorKind::kUnsupported, "no badge", "set badge"));
  }
};

// A window event, handed to the window-event hook on the main thread.
struct WindowEvent {
  enum class Kind { kCloseRequested, kDestroyed, kFocused, kUnfocused };
  Kind kind = Kind::kCloseRequested;

  // kCloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// A run event, handed to the run-event handler on the main thread.
struct RunEvent {
  enum class Kind {
    kReady,          // the loop is running; setup has run
    kOpened,         // documents were opened with the application: `urls` (file URLs)
    kReopen,         // the user asked for the application again; `has_visible_windows`
    kExitRequested,  // quitting was asked for, with `exit_code`; nothing holds it back
    kExit,           // the loop is about to end
  };
  Kind kind = Kind::kReady;
  std::vector<std::string> urls;
  bool has_visible_windows = false;
  int exit_code = 0;
};

using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
using WindowEventHook = std::function<void(Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;

// Decides what becomes of one call whose invoke key is right: refused, to the application's
// dispatcher, or to a shell module. Called on the main thread.
using CommandCheck = std::function<config::AccessDecision(std::string_view command, const config::CallOrigin& origin,
                                                          std::string_view window_label,
                                                          std::string_view webview_label)>;

// A check against a fixed access table, which must outlive the application.
CommandCheck check_with_table(const config::CommandAccessTable& table);

// The unpacked bytes of an embedded asset ("/index.html"), or nothing. Any thread.
using AssetLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view path)>;

// A service of the shell, started in registration order when the application is built. A service
// with a module name answers the module commands "plugin:<name>|<command>".
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  // Called for every service in registration order when the application is built, before the
  // toolkit is initialised and before any service starts: the single-instance hand-off ends a later
  // process here. Most services have nothing to do before start().
  virtual std::expected<void, std::string> prepare(App& /*app*/) { return {}; }
  virtual std::expected<void, std::string> start(App& /*app*/) { return {}; }
  // A module command admitted by the access check; false when the module does not know it.
  virtual bool handle_command(std::string_view /*command*/, InvokeRequest& /*call*/) { return false; }
};

// What the application registers before it is built, in the order registered.
class AppBuilder {
 public:
  using Registration = std::variant<std::shared_ptr<Service>, InvokeHandler, SetupHook, WindowEventHook>;

  AppBuilder& service(std::shared_ptr<Service> service);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_->manage(std::move(value));
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHook hook);

  // Settings the built-in configuration supplies.
  AppBuilder& identifier(std::string identifier);  // names the application data folder
  AppBuilder& command_check(CommandCheck check);    // default: every call refused
  AppBuilder& assets(AssetLookup lookup);           // served on the shell's own local origin
  AppBuilder& args(std::vector<std::string> args);  // the process arguments, program path first
  // The shell's page API scripts, put into every frame of every page in this order (the context's
  // global_api_scripts). Not set: the ones built into the program.
  AppBuilder& global_api_scripts(std::vector<config::GlobalApiScript> scripts);

  const std::vector<Registration>& registrations() const { return registrations_; }
  const std::shared_ptr<StateRegistry>& state() const { return state_; }
  const std::string& identifier() const { return identifier_; }
  const CommandCheck& command_check() const { return check_; }
  const AssetLookup& assets() const { return assets_; }
  const std::vector<std::string>& args() const { return args_; }
  std::vector<config::GlobalApiScript> global_api_scripts() const;

  // The hooks, the last of each kind registered winning.
  InvokeHandler invoke_handler() const;
  SetupHook setup_hook() const;
  WindowEventHook window_event_hook() const;
  std::vector<std::shared_ptr<Service>> services() const;

 private:
  std::vector<Registration> registrations_;
  std::shared_ptr<StateRegistry> state_ = std::make_shared<StateRegistry>();
  std::string identifier_;
  CommandCheck check_;
  AssetLookup assets_;
  std::vector<std::string> args_;
  std::optional<std::vector<config::GlobalApiScript>> global_api_scripts_;
};

// The built application.
class App {
 public:
  virtual ~App() = default;

  // Main thread only.
  virtual std::expected<std::shared_ptr<Window>, platform::Error> create_window(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  // Runs the event loop until exit() and returns the exit code. Setup runs once on the main thread
  // before the first event; an error of setup ends the process ("Failed to setup app: {}").
  virtual int run(RunEventHandler handler) = 0;

  // Any thread. Asks the loop to end with `code`; the run handler sees kExitRequested first.
  virtual void exit(int code) = 0;
  // Any thread. Runs `task` on the main thread later, in posting order. Once the loop has ended,
  // work still queued and work posted later is dropped unrun.
  virtual void post(std::function<void()> task) = 0;
  // Any thread. Runs `task` on the main thread and waits for it; runs it at once when called on
  // the main thread. Once the loop has ended it returns without running `task`, so that a thread
  // that outlives the loop is not stuck. Never call it from the main thread's own waits. Built on
  // post() and on_main_thread(), so every backend waits the same way.
  void post_and_wait(std::function<void()> task);
  // Whether the calling thread is the main thread.
  virtual bool on_main_thread() const = 0;

  // Tray icons and menus (shell/tray.h). Main thread only; other threads use post_and_wait.
  virtual std::expected<std::shared_ptr<Menu>, platform::Error> new_menu();
  virtual std::expected<std::shared_ptr<MenuItem>, platform::Error> new_menu_item(std::string id, std::string label,
                                                                                   bool enabled);
  virtual std::expected<std::shared_ptr<MenuItem>, platform::Error> new_separator();
  virtual std::expected<Image, platform::Error> image_from_png(std::span<const std::uint8_t> png);
  virtual std::expected<std::shared_ptr<TrayIcon>, platform::Error> create_tray_icon(TrayIconOptions options);
  // The tray icon made with `id`, or nullptr.
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id);

  // The registered services, in registration order. Any thread.
  virtual std::vector<std::shared_ptr<Service>> services() const { return {}; }
  // The first registered service of type T (a service interface such as NotificationService or
  // Opener), or nullptr. Any thread.
  template <class T>
  std::shared_ptr<T> service() const {
    for (const auto& candidate : services()) {
      if (auto found = std::dynamic_pointer_cast<T>(candidate)) return found;
    }
    return nullptr;
  }

  // Any thread.
  StateRegistry& state() { return *state_; }
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state_->manage(std::move(value));
  }
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> get_state() const {
    return state_->get<T>();
  }
  const std::vector<std::string>& args() const { return args_; }
  const std::string& identifier() const { return identifier_; }

  // The application data folder: the XDG data folder ($XDG_DATA_HOME, else .local/share of the
  // home folder) joined with the identifier. Fails when there is no home folder.
  std::expected<std::filesystem::path, platform::Error> app_data_dir() const;

  // The download folder the desktop's user settings name, when they name one; this shell reads
  // no such settings. Any thread.
  virtual std::optional<std::filesystem::path> user_download_dir() const { return std::nullopt; }
  // The user's Downloads folder: user_download_dir() when it is an absolute path other than the
  // home folder itself, else Downloads of the home folder; without a home folder TMPDIR, else the
  // system's temporary folder. Not created when missing. Any thread.
  std::filesystem::path download_dir() const;

 protected:
  App(std::shared_ptr<StateRegistry> state, std::vector<std::string> args, std::string identifier)
      : state_(std::move(state)), args_(std::move(args)), identifier_(std::move(identifier)) {}

 private:
  std::shared_ptr<StateRegistry> state_;
  std::vector<std::string> args_;
  std::string identifier_;
};

// The home folder: HOME when set and not empty, else the user database's entry for this user.
std::expected<std::filesystem::path, platform::Error> home_dir();

// The file URLs of the documents named on the command line after the program path: every argument
// that does not begin with "-", made absolute against `cwd`.
std::vector<std::string> document_urls_from_args(const std::vector<std::string>& args,
                                                 const std::filesystem::path& cwd);

}  // namespace shell
