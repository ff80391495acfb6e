/*
 * An in-memory shell for tests: its windows, menus and tray icons draw nothing, but record calls
 * made to them and keep the state those calls leave. Posted work goes through one mutex-guarded
 * queue; run() takes tasks from it until an exit code is set and the queue is empty, while drain()
 * runs what is queued and returns. invoke() and invoke_bytes() send a call through a
 * CommandChannel, then keep draining that queue until the answer is in or the time is up. Closing
 * a window, from the window itself or from the shell, ends in request_close(), where the
 * application's hook may refuse.
 */
#include "shell/fake/fake_shell.h"

#include <chrono>

namespace shell::fake {

namespace {

platform::Error gone() {
  return platform::make_error(platform::ErrorKind::kNotFound, "the window is gone", "window");
}

}  // namespace

std::expected<void, platform::Error> FakeMenuItem::set_text(std::string_view text) {
  label_ = std::string(text);
  // Counts every call, even one that sets the same text again.
  ++text_changes_;
  return {};
}

std::expected<void, platform::Error> FakeMenu::append(const std::shared_ptr<MenuItem>& item) {
  // The cast gives null for a null item as well as for another implementation's item, so both are
  // refused and items_ holds only non-null fakes.
  auto fake = std::dynamic_pointer_cast<FakeMenuItem>(item);
  if (!fake) {
    return std::unexpected(
        platform::make_error(platform::ErrorKind::kInvalidInput, "not an item of this shell", "append to menu"));
  }
  items_.push_back(std::move(fake));
  return {};
}

// One string per item, in menu order, for comparing a whole menu at once. An enabled item "open"
// labelled "Open" gives "open:Open", a disabled one gives "!open:Open", and a separator gives "-".
std::vector<std::string> FakeMenu::describe() const {
  std::vector<std::string> out;
  for (const auto& item : items_) {
    if (item->is_separator()) {
      out.emplace_back("-");
    } else {
      out.push_back((item->enabled() ? "" : "!") + item->id() + ":" + item->label());
    }
  }
  return out;
}

FakeTrayIcon::FakeTrayIcon(TrayIconOptions options) : options_(std::move(options)) {}

// The setters write into options_, so it holds the icon's present state and not just what it was
// created with. They do not pass through tray_operation(), so its failure countdown does not touch
// them.
std::expected<void, platform::Error> FakeTrayIcon::set_image(const Image& image) {
  calls_.emplace_back("set_image");
  options_.image = image;
  return {};
}

std::expected<void, platform::Error> FakeTrayIcon::set_icon_as_template(bool is_template) {
  calls_.emplace_back("set_icon_as_template");
  options_.icon_as_template = is_template;
  return {};
}

std::expected<void, platform::Error> FakeTrayIcon::set_menu(std::shared_ptr<Menu> menu) {
  calls_.emplace_back("set_menu");
  options_.menu = std::move(menu);
  return {};
}

std::expected<void, platform::Error> FakeTrayIcon::set_tooltip(std::string_view text) {
  calls_.push_back("set_tooltip " + std::string(text));
  options_.tooltip = std::string(text);
  return {};
}

// Plays the user's choice by calling the handler directly. The id is not looked up in the menu, so
// an id that no item has, or that of a disabled item, reaches the handler too.
void FakeTrayIcon::choose(App& app, std::string_view item_id) const {
  if (options_.on_menu) options_.on_menu(app, item_id);
}

void FakeTrayIcon::icon_event(App& app, TrayIconEvent event) const {
  if (options_.on_icon_event) options_.on_icon_event(app, event);
}

FakeWindow::FakeWindow(WindowOptions options)
    : options_(std::move(options)), committed_url_(options_.url), visible_(options_.visible) {}

// A failure set by the test wins over the destroyed state, so a destroyed window with failure_ set
// reports that failure.
std::expected<void, platform::Error> FakeWindow::check() const {
  if (failure_) return std::unexpected(*failure_);
  if (destroyed_) return std::unexpected(gone());
  return {};
}

std::expected<void, platform::Error> FakeWindow::show() {
  // Recorded before the check, here and in the other recorded operations, so calls_ also shows
  // attempts that failed; the state below changes only when the check passes.
  calls_.push_back("show");
  if (auto ok = check(); !ok) return ok;
  visible_ = true;
  return {};
}

std::expected<void, platform::Error> FakeWindow::hide() {
  calls_.push_back("hide");
  if (auto ok = check(); !ok) return ok;
  visible_ = false;
  // A hidden window cannot keep the focus. show() does not give it back; that takes a set_focus().
  focused_ = false;
  return {};
}

std::expected<void, platform::Error> FakeWindow::unminimize() {
  calls_.push_back("unminimize");
  if (auto ok = check(); !ok) return ok;
  minimized_ = false;
  return {};
}

std::expected<void, platform::Error> FakeWindow::set_focus() {
  calls_.push_back("set_focus");
  if (auto ok = check(); !ok) return ok;
  focused_ = true;
  return {};
}

std::expected<bool, platform::Error> FakeWindow::is_visible() const {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return visible_;
}

std::expected<std::string, platform::Error> FakeWindow::title() const {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return options_.title;
}

std::expected<Size, platform::Error> FakeWindow::inner_size() const {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return options_.size;
}

// Commits the URL exactly as given, without parsing it or asking on_navigation;
// request_navigation() is the path that does both.
std::expected<void, platform::Error> FakeWindow::navigate(std::string_view url) {
  calls_.push_back("navigate " + std::string(url));
  if (auto ok = check(); !ok) return ok;
  committed_url_ = std::string(url);
  return {};
}

std::expected<void, platform::Error> FakeWindow::eval(std::string_view script) {
  calls_.push_back("eval " + std::string(script));
  if (auto ok = check(); !ok) return ok;
  // Holds only scripts that passed the check, without the "eval " prefix that calls_ adds.
  evaluated_.emplace_back(script);
  return {};
}

std::expected<void, platform::Error> FakeWindow::close() {
  calls_.push_back("close");
  if (auto ok = check(); !ok) return ok;
  // The handler, which create_window() sets to request_close(), decides whether the window goes.
  // Success here means the request was made: a hook that prevents the close leaves the window
  // alive and the result is the same.
  if (on_close_) on_close_();
  return {};
}

std::expected<void, platform::Error> FakeWindow::set_badge_count(std::optional<std::int64_t> count) {
  // No count and a count of zero stay distinct in the record: nullopt gives "badge none", 0 gives
  // "badge 0".
  calls_.push_back(count ? "badge " + std::to_string(*count) : std::string("badge none"));
  if (auto ok = check(); !ok) return ok;
  badge_ = count;
  return {};
}

// Plays a navigation that the page asks for. A URL that does not parse is refused without asking
// the hook; with no hook, one that parses is allowed. A refusal leaves the committed URL as it
// was.
bool FakeWindow::request_navigation(std::string_view url, const NavigationSource& source) {
  auto parsed = platform::url::parse(url);
  if (!parsed) return false;
  NavigationSource asked = source;
  // Whatever main-frame URL the caller put in `source` is replaced by the window's own, so the
  // hook judges the request against the page the window is really on.
  asked.main_frame_url = committed_url_;
  if (options_.on_navigation && !options_.on_navigation(*parsed, asked)) return false;
  committed_url_ = parsed->href();
  return true;
}

bool FakeWindow::deliver_download(DownloadEvent& event) {
  if (!options_.on_download) return true;
  return options_.on_download(*this, event);
}

FakeShell::FakeShell(AppBuilder builder)
    : App(builder.state(), builder.args(), builder.identifier()),
      builder_(std::move(builder)),
      main_thread_(std::this_thread::get_id()) {
  // Read from builder_, since the parameter has been moved from by now. services_ must be filled
  // before the channel is made and must outlive it, because the module lookup refers to this
  // vector.
  services_ = builder_.services();
  for (const auto& script : builder_.global_api_scripts()) api_scripts_.emplace_back(script.source);
  channel_ = std::make_unique<CommandChannel>(make_invoke_key(), builder_.command_check(), builder_.invoke_handler(),
                                              CommandChannel::modules_of(services_));
}

std::expected<std::unique_ptr<FakeShell>, std::string> FakeShell::build(AppBuilder builder) {
  std::unique_ptr<FakeShell> shell(new FakeShell(std::move(builder)));
  // Every service is prepared before the first one starts, so a start() can count on the prepare()
  // of all the others. The first failure in either pass ends the build, and the half-built shell
  // is destroyed on return.
  for (const auto& service : shell->services_) {
    if (auto prepared = service->prepare(*shell); !prepared) return std::unexpected(prepared.error());
  }
  for (const auto& service : shell->services_) {
    if (auto started = service->start(*shell); !started) return std::unexpected(started.error());
  }
  return shell;
}

std::expected<std::shared_ptr<Window>, platform::Error> FakeShell::create_window(const WindowOptions& options) {
  if (windows_.contains(options.label)) {
    return std::unexpected(platform::make_error(platform::ErrorKind::kAlreadyExists,
                                                "a window with this label exists", "create window " + options.label));
  }
  WindowOptions made = options;
  // The API scripts go ahead of the window's own page scripts, which can then rely on them being
  // listed first.
  made.page_scripts.insert(made.page_scripts.begin(), api_scripts_.begin(), api_scripts_.end());
  auto window = std::make_shared<FakeWindow>(std::move(made));
  // Captures the label and not the window: a shared pointer to the window inside its own handler
  // would keep it alive for good.
  window->set_close_handler([this, label = options.label] { request_close(label); });
  windows_.emplace(options.label, window);
  return window;
}

std::shared_ptr<Window> FakeShell::window(std::string_view label) { return fake_window(label); }

std::shared_ptr<FakeWindow> FakeShell::fake_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->destroyed()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<Window>> FakeShell::windows() {
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, window] : windows_) {
    // Destroyed windows are still in the map after request_close(), so they are filtered out here,
    // as fake_window() does.
    if (!window->destroyed()) out.push_back(window);
  }
  return out;
}

// Records the call, then applies the failure countdown. With 2 set, the first operation lowers it
// to 1, the second to 0, and the third and all later ones fail, since the counter stays at 0.
// Without a value nothing fails.
std::expected<void, platform::Error> FakeShell::tray_operation(std::string call) {
  tray_calls_.push_back(std::move(call));
  if (tray_failure_after_) {
    if (*tray_failure_after_ <= 0) {
      // `call` has been moved into the list, so its text is taken from there.
      return std::unexpected(platform::make_error(platform::ErrorKind::kIo, "tray operation failed (test)", tray_calls_.back()));
    }
    --*tray_failure_after_;
  }
  return {};
}

void FakeShell::fail_tray_operations_after(std::optional<int> after) { tray_failure_after_ = after; }

std::expected<std::shared_ptr<Menu>, platform::Error> FakeShell::new_menu() {
  if (auto ok = tray_operation("new_menu"); !ok) return std::unexpected(ok.error());
  return std::make_shared<FakeMenu>();
}

std::expected<std::shared_ptr<MenuItem>, platform::Error> FakeShell::new_menu_item(std::string id, std::string label,
                                                                                    bool enabled) {
  if (auto ok = tray_operation("new_menu_item " + id); !ok) return std::unexpected(ok.error());
  return std::make_shared<FakeMenuItem>(std::move(id), std::move(label), enabled, false);
}

std::expected<std::shared_ptr<MenuItem>, platform::Error> FakeShell::new_separator() {
  if (auto ok = tray_operation("new_separator"); !ok) return std::unexpected(ok.error());
  return std::make_shared<FakeMenuItem>(std::string(), std::string(), false, true);
}

std::expected<std::shared_ptr<TrayIcon>, platform::Error> FakeShell::create_tray_icon(TrayIconOptions options) {
  // Comes before the duplicate check, so a refused duplicate is still recorded and uses up one
  // step of the countdown.
  if (auto ok = tray_operation("create_tray_icon " + options.id); !ok) return std::unexpected(ok.error());
  if (trays_.contains(options.id)) {
    return std::unexpected(platform::make_error(platform::ErrorKind::kAlreadyExists, "a tray icon with this id exists",
                                                "create tray icon " + options.id));
  }
  // Copied first, because the next line moves `options` away and the map still needs the key.
  std::string id = options.id;
  auto tray = std::make_shared<FakeTrayIcon>(std::move(options));
  trays_.emplace(std::move(id), tray);
  return tray;
}

std::shared_ptr<TrayIcon> FakeShell::tray_by_id(std::string_view id) { return fake_tray(id); }

std::shared_ptr<FakeTrayIcon> FakeShell::fake_tray(std::string_view id) {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

std::expected<void, std::string> FakeShell::run_setup() {
  if (setup_done_) return {};
  // Set before the hook runs, so the hook runs at most once, even if it fails or calls back into
  // run_setup().
  setup_done_ = true;
  if (auto hook = builder_.setup_hook()) return hook(*this);
  return {};
}

int FakeShell::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  // A failed setup ends the run before kReady; no kExit event is sent either.
  if (auto ok = run_setup(); !ok) return 1;
  send_run_event(RunEvent{RunEvent::Kind::kReady, {}, false, 0});
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_->mu);
      // An exit code alone does not end the loop: tasks still queued, and those they add, run
      // first. An empty queue after this wait therefore means that exit_code is set.
      queue_->cv.wait(lock, [&] { return !queue_->tasks.empty() || queue_->exit_code.has_value(); });
      if (queue_->tasks.empty()) break;
      task = std::move(queue_->tasks.front());
      queue_->tasks.pop_front();
    }
    // Run without the lock, so that a task may itself post or call exit().
    task();
  }
  // Closed before kExit is sent, so what the handler posts from then on is dropped instead of
  // waiting in a queue that this loop no longer reads.
  queue_->close();
  RunEvent event{RunEvent::Kind::kExit, {}, false, *exit_code()};
  send_run_event(event);
  return event.exit_code;
}

void FakeShell::exit(int code) {
  // Posted rather than done here, so exit() may be called from a task or a handler and takes its
  // turn behind the work already queued.
  post([this, code] {
    RunEvent event{RunEvent::Kind::kExitRequested, {}, false, code};
    // Sent before the lock is taken, since a handler that posts would otherwise lock the same
    // mutex twice.
    send_run_event(event);
    std::lock_guard lock(queue_->mu);
    // The first code wins: after exit(3) and then exit(5), both requests are announced but run()
    // returns 3.
    if (!queue_->exit_code) queue_->exit_code = code;
    queue_->cv.notify_all();
  });
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(queue_->mu);
  return queue_->exit_code;
}

void FakeShell::Queue::push(std::function<void()> task) {
  {
    std::lock_guard lock(mu);
    // Once closed, the task is dropped unrun, outside the lock, as `task` goes.
    if (!closed) tasks.push_back(std::move(task));
  }
  cv.notify_all();
}

void FakeShell::Queue::close() {
  // Declared before the lock, so it is destroyed after the lock is released. Destroying a task can
  // let go of a Responder, whose kDropped answer pushes to this queue; under the lock that would
  // deadlock.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu);
  closed = true;
  dropped.swap(tasks);
}

void FakeShell::post(std::function<void()> task) { queue_->push(std::move(task)); }

// Runs until the queue is empty, tasks added meanwhile included, and returns how many ran: one
// task that posts another gives 2. An exit code does not stop it.
int FakeShell::drain() {
  int ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(queue_->mu);
      if (queue_->tasks.empty()) return ran;
      task = std::move(queue_->tasks.front());
      queue_->tasks.pop_front();
    }
    task();
    ++ran;
  }
}

void FakeShell::send_run_event(const RunEvent& event) {
  if (run_handler_) run_handler_(*this, event);
}

bool FakeShell::request_close(std::string_view label) {
  auto window = fake_window(label);
  if (!window) return false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::kCloseRequested;
  if (auto hook = builder_.window_event_hook()) hook(*window, event);
  if (event.close_prevented()) return false;
  // Marked before the second event, so a hook that handles kDestroyed no longer finds the window
  // by its label.
  window->mark_destroyed();
  WindowEvent destroyed;
  destroyed.kind = WindowEvent::Kind::kDestroyed;
  if (auto hook = builder_.window_event_hook()) hook(*window, destroyed);
  return true;
}

std::optional<Answer> FakeShell::invoke(std::string_view command, std::string json_args, const CallOptions& options,
                                        std::chrono::milliseconds max_wait) {
  return call(command, InvokeBody::from_json(std::move(json_args)), options, max_wait);
}

std::optional<Answer> FakeShell::invoke_bytes(std::string_view command, std::vector<std::uint8_t> bytes,
                                              const CallOptions& options, std::chrono::milliseconds max_wait) {
  return call(command, InvokeBody::from_bytes(std::move(bytes)), options, max_wait);
}

// Returns nullopt both for a dropped call, such as one with a wrong key, and for one with no
// answer in time.
std::optional<Answer> FakeShell::call(std::string_view command, InvokeBody body, const CallOptions& options,
                                      std::chrono::milliseconds max_wait) {
  struct Slot {
    std::mutex mu;
    std::optional<Answer> answer;  // Guarded by mu.
  };
  // Shared with the responder, as is the queue, so an answer that comes after the time is up, or
  // after the shell has gone, still has somewhere to go.
  auto slot = std::make_shared<Slot>();
  Responder responder([queue = queue_, slot](Answer answer) {
    {
      // Released before the push below. The wait at the end locks the queue and then the slot, so
      // holding the slot while locking the queue could deadlock.
      std::lock_guard lock(slot->mu);
      slot->answer = std::move(answer);
    }
    // Wakes a waiting call() below.
    queue->push([] {});
  });

  IncomingCall incoming;
  incoming.key = options.key.value_or(channel_->invoke_key());
  incoming.command = std::string(command);
  incoming.body = std::move(body);
  incoming.headers = options.headers;
  incoming.window_label = options.window;
  incoming.webview_label = options.webview.empty() ? options.window : options.webview;
  if (options.origin) {
    incoming.origin = *options.origin;
  } else {
    auto window = fake_window(options.window);
    // Without a given origin the call counts as coming from the page the window shows; an unknown
    // or destroyed window gives an empty URL.
    incoming.origin = config::CallOrigin::remote(window ? window->url() : std::string());
  }
  channel_->handle(std::move(incoming), std::move(responder), this);

  auto deadline = std::chrono::steady_clock::now() + max_wait;
  while (true) {
    // The calling thread plays the main loop here, so a handler that posts its work gets it run.
    // This happens before the first look at the clock, so even a max_wait of zero returns an
    // answer that needs only queued tasks.
    drain();
    {
      std::lock_guard lock(slot->mu);
      if (slot->answer) {
        if (slot->answer->kind == Answer::Kind::kDropped) return std::nullopt;
        return slot->answer;
      }
    }
    // An answer wakes this wait even once the loop has ended and its wake-up task is dropped.
    auto answered = [&] {
      // Checked with the queue's lock held. The responder stores the answer first and then takes
      // that lock to push, so an answer cannot slip in unseen between this check and the wait.
      std::lock_guard slot_lock(slot->mu);
      return slot->answer.has_value();
    };
    std::unique_lock lock(queue_->mu);
    // False only when the deadline has passed with no task queued and no answer. Tasks that are
    // queued are still run after the deadline, so the call can take longer than max_wait.
    if (!queue_->cv.wait_until(lock, deadline, [&] { return !queue_->tasks.empty() || answered(); })) {
      return std::nullopt;
    }
  }
}

}  // namespace shell::fake
