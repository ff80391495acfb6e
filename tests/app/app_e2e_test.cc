// The application itself under a virtual display, against the stand-in service: each case starts
// the program (korvi_e2e_app, the program korvi with the stand-in's origin) as a child process
// with HOME and the XDG folders in a fresh temporary folder and a session bus of its own, where
// python3-dbusmock plays the notification daemon and the panel's StatusNotifier watcher, and reads
// what the pages report to the stand-in and what the program shows on the bus.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/save.h"
#include "support/e2e.h"
#include "support/fake_sync_service.h"
#include "support/page_server.h"
#include "support/standin_web.h"

// Last: its macros (None, Bool, Status) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_text;
using test_support::e2e::Bus;
using test_support::e2e::eventually;
using test_support::e2e::kTimeout;
using test_support::e2e::Mock;
using test_support::e2e::Process;

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Windows of other programs on the display (other tests run beside this one) can go away while
// this looks at them; Xlib's own handler would end the test process for that.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The shown window of process `pid` titled "Korvi" on `display`, or 0.
Window shown_window_of(Display* display, pid_t pid) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) != Success ||
          data == nullptr) {
        continue;
      }
      const bool of_pid = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      XFree(data);
      char* name = nullptr;
      const bool titled = XFetchName(display, children[i], &name) != 0 && name != nullptr && std::string(name) == "Korvi";
      if (name != nullptr) XFree(name);
      if (of_pid && titled) found = children[i];
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

// Runs `act` with the display named `name` (empty: DISPLAY) and the shown window of process `pid`
// titled "Korvi"; false when there is no such window or `act` fails.
template <class Act>
bool with_shown_window(const std::string& name, pid_t pid, Act act) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return false;
  XErrorHandler previous = XSetErrorHandler(ignore_x_error);
  const Window window = shown_window_of(display, pid);
  const bool done = window != 0 && act(display, window);
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return done;
}

// Asks the shown window of process `pid` titled "Korvi" to close, as a window manager does when
// its close button is pressed (the display has none): a WM_DELETE_WINDOW message. False when there
// is no such window.
bool ask_window_to_close(pid_t pid) {
  return with_shown_window({}, pid, [](Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    return XSendEvent(display, window, False, NoEventMask, &event) != 0;
  });
}

// Gives the shown window of process `pid` titled "Korvi" the keyboard focus on display `name` and
// presses `keys` there as the user's keyboard does (XTest): all of them down in order, then up in
// reverse, as for Control+W. False when there is no such window.
bool press_keys(const std::string& name, pid_t pid, std::initializer_list<KeySym> keys) {
  return with_shown_window(name, pid, [keys](Display* display, Window window) {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    for (KeySym key : keys) XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), True, CurrentTime);
    for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) {
      XTestFakeKeyEvent(display, XKeysymToKeycode(display, *key), False, CurrentTime);
    }
    return true;
  });
}

// Gives display `name` the keyboard layouts `layouts` (as setxkbmap takes them) with the one at
// index `active` in use, as a user switches to a layout of another script. False when it cannot.
bool use_layouts(const std::string& name, const std::string& layouts, int active) {
  if (std::system(("setxkbmap -display " + name + " -layout " + layouts).c_str()) != 0) return false;
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return false;
  const bool locked = XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned int>(active)) != 0;
  XSync(display, False);
  XCloseDisplay(display);
  return locked;
}

// What every test page starts with: reports to the stand-in, and the bridge once it is there.
std::string page_prelude(const std::string& origin) {
  return R"(<!doctype html><meta charset="utf-8"><title>t</title><script>
function report(name, value) {
  return fetch(')" + origin + R"(/standin/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify({name, value})});
}
async function settle(promise) {
  try { return {ok: true, value: await promise}; } catch (e) { return {ok: false, error: e}; }
}
function whenBridge(run) {
  if (window.__korviBridge) run(); else addEventListener('korvi-desktop-ready', run);
}
// Resolves once the test serves `path`.
async function until(path) {
  while (!(await fetch(path)).ok) await new Promise((resolve) => setTimeout(resolve, 50));
}
</script>)";
}

// A page script that reports each change of the page's visibility, counted: "visible-0",
// "hidden-1", ...
constexpr char kTellVisibility[] = R"(
let changes = 0;
function tell() { report(document.visibilityState + '-' + changes++, true); }
document.addEventListener('visibilitychange', tell);
tell();
)";

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvi-app-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    bus_ = std::make_unique<Bus>(dir_);
    ASSERT_TRUE(bus_->connected());
    web_.attach(service_);
  }
  void TearDown() override {
    bus_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string origin() const { return service_.api_base(); }

  // The environment of what the test starts: its own home, XDG folders and session bus.
  std::vector<std::string> env() const {
    auto out = test_support::e2e::with_home_in(dir_, bus_->env());
    out.push_back("NO_AT_BRIDGE=1");
    return xserver_ ? xserver_->on_it(std::move(out)) : out;
  }

  // What the test starts after this shows on an X server of the test's own, where the keys the test
  // presses go to the test's program alone.
  void use_own_display() {
    xserver_ = std::make_unique<test_support::e2e::XServer>(env(), dir_);
    ASSERT_TRUE(xserver_->started()) << xserver_->err();
  }
  std::string display() const { return xserver_ ? xserver_->name() : std::string(); }

  std::unique_ptr<Process> korvi(std::vector<std::string> args = {}, const std::string& name = "korvi") {
    std::vector<std::string> argv = {KORVI_E2E_APP, "--origin=" + origin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, env(), dir_ / name);
  }

  // The program on a display of the test's own, with a home page that reports its visibility and
  // each key it sees ("key:a", "key:ctrl+a").
  std::unique_ptr<Process> korvi_telling_keys() {
    web_.add_page("/home", page_prelude(origin()) + "<script>" + kTellVisibility + R"(
addEventListener('keydown', (e) => report('key:' + (e.ctrlKey ? 'ctrl+' : '') + e.key.toLowerCase(), true));
</script>)");
    use_own_display();
    return korvi();
  }

  std::unique_ptr<Mock> mock(const std::string& name, const std::string& template_name, const std::string& bus_name) {
    auto made = std::make_unique<Mock>(*bus_, dir_, name, template_name, bus_name);
    EXPECT_TRUE(made->ready()) << name << ": " << made->log();
    return made;
  }
  std::unique_ptr<Mock> watcher() {
    return mock("watcher", test_support::e2e::mock_template("status_notifier_watcher.py"),
                "org.kde.StatusNotifierWatcher");
  }

  std::optional<std::string> report(const std::string& name, std::chrono::milliseconds timeout = kTimeout) {
    return web_.wait_report(name, timeout);
  }

  fs::path dir_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<test_support::e2e::XServer> xserver_;  // null: the display the tests run on
  test_support::StandinWeb web_{KORVI_SOURCE_DIR "/tests/support/standin"};
  test_support::FakeSyncService service_{web_.service_options(0, "kds_e2e-key")};
};

TEST_F(AppE2E, OpensTheStartPageWithTheBridgeAndAnswersASecondLaunch) {
  auto first = korvi();
  auto ready = report("ready");
  ASSERT_TRUE(ready.has_value()) << first->err();
  EXPECT_EQ(*ready, R"({"bridge":"object","desktop":true})");
  EXPECT_TRUE(report("visibility:visible").has_value());

  // A later launch without arguments hands over and ends at once; the first goes on.
  auto second = korvi({}, "second");
  EXPECT_EQ(second->wait_exit(), 0) << second->err();
  EXPECT_TRUE(first->alive()) << first->err();
}

TEST_F(AppE2E, BackgroundStartIsHiddenUntilASecondLaunchShowsIt) {
  auto first = korvi({"--background"});
  ASSERT_TRUE(report("ready").has_value()) << first->err();
  ASSERT_TRUE(report("visibility:hidden").has_value());
  EXPECT_FALSE(report("visibility:visible", 0ms).has_value());

  auto second = korvi({}, "second");
  EXPECT_EQ(second->wait_exit(), 0) << second->err();
  EXPECT_TRUE(report("visibility:visible").has_value()) << first->err();
}

// The start page calls commands through the bridge and the page API and reports the answers, then
// goes to a page of another origin (the same server under the name localhost), which tries too.
TEST_F(AppE2E, CommandsReachTheDispatcherOnlyFromTheAppOrigin) {
  const std::string foreign = "http://localhost:" + origin().substr(origin().rfind(':') + 1);
  const std::string prelude = page_prelude(origin());
  web_.add_page("/home", prelude + R"(<script>
whenBridge(async () => {
  const core = window.__korviShell.core;
  window.__korviBridge.setBadgeCount(7);
  const out = {
    badge: await settle(core.invoke('set_badge_count', {count: 7})),
    tooltip: await settle(core.invoke('set_tray_tooltip', {text: 'Hi'})),
    notify: await settle(core.invoke('show_notification', {title: 'Korvi e2e', body: 'Hello'})),
    lang: await settle(core.invoke('set_app_language', {lang: 'de-CH'})),
    bad: await settle(core.invoke('set_badge_count', {count: -1})),
    unknown: await settle(core.invoke('current_device_token', {})),
  };
  await report('commands', out);
  location.href = ')" + foreign + R"(/standin/page/foreign';
});
</script>)");
  web_.add_page("/standin/page/foreign", prelude + R"(<script>
whenBridge(async () => {
  report('foreign', await settle(window.__korviShell.core.invoke('set_badge_count', {count: 1})));
});
</script>)");
  auto daemon = mock("notifications", "notification_daemon", "org.freedesktop.Notifications");
  auto panel = watcher();
  test_support::e2e::Signals badges(*bus_, "com.canonical.Unity.LauncherEntry", "Update");
  auto app = korvi();
  auto commands = report("commands");
  ASSERT_TRUE(commands.has_value()) << app->err();
  EXPECT_EQ(*commands,
            R"({"badge":{"ok":true,"value":null},"tooltip":{"ok":true,"value":null},)"
            R"("notify":{"ok":true,"value":null},"lang":{"ok":true,"value":null},)"
            R"("bad":{"ok":false,"error":"invalid args `count` for command `set_badge_count`: invalid value: integer `-1`, expected u32"},)"
            R"("unknown":{"ok":false,"error":"Command current_device_token not found"}})");
  auto refused = report("foreign");
  ASSERT_TRUE(refused.has_value()) << app->err();
  EXPECT_EQ(*refused, R"({"ok":false,"error":"Command set_badge_count not allowed by ACL"})");
  EXPECT_TRUE(app->alive());

  EXPECT_TRUE(daemon->wait_log("\"Korvi e2e\" \"Hello\"")) << daemon->log() << app->err();
  // The bridge's badge and the command's, each as the launcher's signal; the refused one never.
  const std::string seven = "('application://com.korvi.chat.desktop', {'count': <int64 7>, 'count-visible': <true>})";
  EXPECT_TRUE(eventually([&] { return badges.received().size() >= 2; })) << app->err();
  EXPECT_EQ(badges.received(), (std::vector<std::string>{seven, seven}));
  // The badge's tooltip, then the page's own, as the panel reads the icon's title.
  auto item = test_support::e2e::registered_tray_item(*bus_, *panel, app->pid());
  ASSERT_TRUE(item.has_value()) << panel->log() << app->err();
  EXPECT_TRUE(eventually([&] { return test_support::e2e::tray_property(*bus_, *item, "Title") == "(<'Hi'>,)"; }))
      << test_support::e2e::tray_property(*bus_, *item, "Title");
}

// Closing the window (as a window manager asks when its close button is pressed) hides it; the
// program goes on, and the tray icon's middle click or a later launch shows the window again.
TEST_F(AppE2E, ClosingTheWindowHidesItAndTheProgramGoesOn) {
  web_.add_page("/home", page_prelude(origin()) + "<script>" + kTellVisibility + "</script>");
  auto panel = watcher();
  auto app = korvi();
  ASSERT_TRUE(report("visible-0").has_value()) << app->err();
  ASSERT_TRUE(eventually([&] { return ask_window_to_close(app->pid()); })) << app->err();
  ASSERT_TRUE(report("hidden-1").has_value()) << app->err();
  EXPECT_TRUE(app->alive()) << app->err();

  // The tray icon's middle click (the panel's secondary activation) brings it back.
  auto item = test_support::e2e::registered_tray_item(*bus_, *panel, app->pid());
  ASSERT_TRUE(item.has_value()) << panel->log() << app->err();
  EXPECT_EQ(bus_->call(item->name, item->path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                       g_variant_new("(ii)", 0, 0)),
            "()");
  ASSERT_TRUE(report("visible-2").has_value()) << app->err();
  ASSERT_TRUE(eventually([&] { return ask_window_to_close(app->pid()); })) << app->err();
  ASSERT_TRUE(report("hidden-3").has_value()) << app->err();

  auto second = korvi({}, "second");
  EXPECT_EQ(second->wait_exit(), 0) << second->err();
  EXPECT_TRUE(report("visible-4").has_value()) << app->err();
  EXPECT_TRUE(app->alive()) << app->err();
}

// Without a menu bar, and on a desktop with no panel for the tray, the keys of the application
// menu's Close Window and Quit still work: Control+W hides the window as its close button does
// (a later launch shows it again) and Control+Q ends the program as the tray's quit does. The page
// never sees these two, and every other key reaches it as before.
TEST_F(AppE2E, ControlWHidesTheWindowAndControlQQuitsBeforeThePageSeesThem) {
  auto app = korvi_telling_keys();
  ASSERT_TRUE(report("visible-0").has_value()) << app->err();
  ASSERT_TRUE(eventually([&] { return press_keys(display(), app->pid(), {XK_a}) && report("key:a", 200ms); }))
      << app->err();
  ASSERT_TRUE(press_keys(display(), app->pid(), {XK_Control_L, XK_a}));
  ASSERT_TRUE(report("key:ctrl+a").has_value()) << app->err();

  ASSERT_TRUE(press_keys(display(), app->pid(), {XK_Control_L, XK_w}));
  ASSERT_TRUE(report("hidden-1").has_value()) << app->err();
  EXPECT_TRUE(app->alive()) << app->err();
  auto second = korvi({}, "second");
  EXPECT_EQ(second->wait_exit(), 0) << second->err();
  ASSERT_TRUE(report("visible-2").has_value()) << app->err();

  ASSERT_TRUE(press_keys(display(), app->pid(), {XK_Control_L, XK_q}));
  EXPECT_EQ(app->wait_exit(), 0) << app->err();
  EXPECT_FALSE(report("key:ctrl+w", 0ms).has_value());
  EXPECT_FALSE(report("key:ctrl+q", 0ms).has_value());
}

// With a layout of another script in use, the two keys are where they are on the Latin layout
// beside it, as the toolkit's own accelerators are: Control+W on the Russian layout (the key
// gives "ц"), with Caps Lock too, and Control+Q on the Greek one (there it gives ";"). Other keys,
// and a key with AltGr, reach the page as that layout's characters.
TEST_F(AppE2E, ControlWAndControlQWorkWithALayoutOfAnotherScript) {
  if (!have("setxkbmap")) GTEST_SKIP() << "needs setxkbmap";
  auto app = korvi_telling_keys();
  ASSERT_TRUE(report("visible-0").has_value()) << app->err();
  // The keys are looked up on the Latin layout, which is set first.
  ASSERT_TRUE(use_layouts(display(), "us,ru", 1));
  ASSERT_TRUE(eventually([&] { return press_keys(display(), app->pid(), {XK_a}) && report("key:ф", 200ms); }))
      << app->err();
  // Control+W hides the window (the page's change number `hidden`), and a later launch shows it again.
  const auto hides_and_shows_again = [&](int hidden) {
    if (!press_keys(display(), app->pid(), {XK_Control_L, XK_w})) return false;
    if (!report("hidden-" + std::to_string(hidden)).has_value()) return false;
    auto later = korvi({}, "later-" + std::to_string(hidden));
    return later->wait_exit() == 0 && report("visible-" + std::to_string(hidden + 1)).has_value();
  };
  ASSERT_TRUE(hides_and_shows_again(1)) << app->err();
  // Caps Lock changes nothing.
  ASSERT_TRUE(press_keys(display(), app->pid(), {XK_Caps_Lock}));
  ASSERT_TRUE(hides_and_shows_again(3)) << app->err();
  ASSERT_TRUE(press_keys(display(), app->pid(), {XK_Caps_Lock}));

  // AltGr gives a key another character, which is the page's: on the German layout AltGr+Q is "@".
  ASSERT_TRUE(use_layouts(display(), "de", 0));
  ASSERT_TRUE(press_keys(display(), app->pid(), {XK_Control_L, XK_ISO_Level3_Shift, XK_q}));
  ASSERT_TRUE(report("key:ctrl+@").has_value()) << app->err();
  EXPECT_TRUE(app->alive());

  ASSERT_TRUE(use_layouts(display(), "gr,us", 0));
  ASSERT_TRUE(press_keys(display(), app->pid(), {XK_Control_L, XK_q}));
  EXPECT_EQ(app->wait_exit(), 0) << app->err();
  EXPECT_FALSE(report("key:ctrl+ц", 0ms).has_value());
  EXPECT_FALSE(report("key:ctrl+;", 0ms).has_value());
}

// The panel's view of the tray: the icon registers with the watcher and exports its menu, which
// follows the sync status (the stand-in page turns file sync on) within two seconds and the
// language a page of the application reports; the menu's quit ends the program with exit code 0.
TEST_F(AppE2E, TheTrayMenuFollowsTheSyncStatusAndTheLanguageAndQuits) {
  if (!have("gnome-keyring-daemon")) GTEST_SKIP() << "needs gnome-keyring-daemon";
  service_.set_workspace(1, std::string(test_support::StandinWeb::kWorkspaceName));
  service_.set_user(1, std::string(test_support::StandinWeb::kUserName));
  web_.add_page("/home", page_prelude(origin()) + R"(<script>
whenBridge(async () => {
  await until('/standin/page/go-enable');
  const config = await fetch('/standin/enable-config').then((r) => r.json());
  await report('enabled', await settle(window.__korviBridge.fileSync.enable(config)));
  await until('/standin/page/go-german');
  location.href = '/standin/page/german';
});
</script>)");
  web_.add_page("/standin/page/german", R"(<!doctype html><html lang="de"><meta charset="utf-8"><title>de</title>)");
  // An unlocked throw-away keyring on the test's bus takes the key that turning sync on stores.
  Process keyring({"/bin/sh", "-c",
                   "printf throwaway | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
                  env(), dir_ / "keyring");
  ASSERT_TRUE(eventually([&] { return bus_->has_owner("org.freedesktop.secrets"); })) << keyring.err();
  auto panel = watcher();
  auto app = korvi();
  auto item = test_support::e2e::registered_tray_item(*bus_, *panel, app->pid());
  ASSERT_TRUE(item.has_value()) << panel->log() << app->err();
  EXPECT_EQ(test_support::e2e::tray_property(*bus_, *item, "Title"), "(<'Korvi'>,)");
  auto labels = [&] { return test_support::e2e::labels_of(test_support::e2e::tray_menu(*bus_, *item)); };
  const std::vector<std::string> off = {"Sync your files to this computer\u2026", "-", "Show Korvi", "Quit Korvi"};
  EXPECT_TRUE(eventually([&] { return labels() == off; })) << testing::PrintToString(labels());

  web_.add_page("/standin/page/go-enable", "go");
  auto enabled = report("enabled");
  ASSERT_TRUE(enabled.has_value()) << app->err();
  ASSERT_EQ(*enabled, R"({"ok":true,"value":null})") << app->err();
  // The status line first, shown but not to be chosen, then the actions of sync turned on.
  const std::vector<std::string> on_tail = {"-", "Sync status and activity\u2026", "Open the Korvi folder", "Sync now",
                                            "Pause sync", "-", "Show Korvi", "Quit Korvi"};
  auto shows = [&](const std::vector<std::string>& tail) {
    const auto entries = test_support::e2e::tray_menu(*bus_, *item);
    if (entries.size() <= tail.size() || entries[0].label == "-" || entries[0].enabled) return false;
    const auto shown = test_support::e2e::labels_of(entries);
    return std::equal(tail.rbegin(), tail.rend(), shown.rbegin());
  };
  EXPECT_TRUE(eventually([&] { return shows(on_tail); }, 2s)) << testing::PrintToString(labels());

  web_.add_page("/standin/page/go-german", "go");
  const std::vector<std::string> german_tail = {"-", "Synchronisierung und Aktivit\u00e4t \u2026", "Korvi-Ordner \u00f6ffnen",
                                                "Jetzt synchronisieren", "Synchronisierung pausieren", "-",
                                                "Korvi anzeigen", "Korvi beenden"};
  ASSERT_TRUE(eventually([&] { return shows(german_tail); })) << testing::PrintToString(labels()) << app->err();

  const auto entries = test_support::e2e::tray_menu(*bus_, *item);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(test_support::e2e::click_tray_menu(*bus_, *item, entries.back().id), "()");
  EXPECT_EQ(app->wait_exit(), 0) << app->err();
  // The menus built on the way were set without a complaint of the toolkit.
  EXPECT_TRUE(test_support::e2e::own_criticals(app->err()).empty()) << app->err();
}

// Ending the session sends SIGTERM (Ctrl+C SIGINT, a closed terminal SIGHUP): the program ends as
// the tray's quit ends it, with exit code 0, leaving no half-written file in its data folder. The
// stand-in answers the update check as a service without a newer version does, so the program
// reports no failure of it.
TEST_F(AppE2E, ASignalToEndEndsTheProgramAsQuitDoes) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const int checks_before = web_.update_checks();
    auto app = korvi({}, "korvi-" + std::to_string(signal));
    // The update thread starts in setup, once the program listens for the signals.
    ASSERT_TRUE(eventually([&] { return web_.update_checks() > checks_before; })) << app->err();
    ASSERT_EQ(::kill(app->pid(), signal), 0);
    EXPECT_EQ(app->wait_exit(10s), 0) << app->err();
    EXPECT_EQ(app->err().find("update check failed"), std::string::npos) << app->err();
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".~") || name.ends_with(".tmp")) left.push_back(entry.path().string());
    }
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  }
}

// A default application for the test's file types (or link schemes, as x-scheme-handler/mailto,
// with the field code %u) that writes down each file or link it is given.
fs::path install_recording_handler(const fs::path& dir, const std::string& mime_types,
                                   std::string_view field_code = "%f") {
  const fs::path opened = dir / "opened.txt";
  fs::create_directories(dir / "data/applications");
  fs::create_directories(dir / "config");
  std::ofstream(dir / "data/applications/korvi-test-open.desktop")
      << "[Desktop Entry]\nType=Application\nName=Record\nExec=/bin/sh -c 'echo \"$1\" >> " << opened.string()
      << "' sh " << field_code << "\nMimeType=" << mime_types << "\n";
  std::ofstream mimeapps(dir / "config/mimeapps.list");
  mimeapps << "[Default Applications]\n";
  std::string_view rest = mime_types;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    mimeapps << rest.substr(0, end) << "=korvi-test-open.desktop\n";
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return opened;
}

// A server of office exports ("/cool/x/download/NAME") that sends one byte a second until it is
// released, then the end of its answer ("done" and a line break). Counts the requests it got.
class TricklingExports {
 public:
  TricklingExports()
      : server_([this](httplib::Server& routes) {
          // Never the server's bound: every request is served as it comes.
          routes.new_task_queue = [] { return new httplib::ThreadPool(32); };
          routes.Get(R"(/cool/x/download/.+)", [this](const httplib::Request&, httplib::Response& res) {
            {
              std::lock_guard lock(mu_);
              ++arrived_;
              cv_.notify_all();
            }
            res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
              return trickle(sink);
            });
          });
        }) {}
  ~TricklingExports() { release(); }

  std::string url(const std::string& name) const { return server_.origin() + "/cool/x/download/" + name; }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kTimeout, [&] { return arrived_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // One step of an answer: a byte a second while held, then the end.
  bool trickle(httplib::DataSink& sink) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 1s, [&] { return released_; });
    const bool released = released_;
    lock.unlock();
    if (!released) return sink.write(".", 1);
    sink.write("done\n", 5);
    sink.done();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;        // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
  test_support::PageServer server_;  // last: its handlers use the fields above
};

// A page of another origin embedded in the start page asks for a mail composer; only the start
// page's own one, after that frame is gone, reaches the system's handler for mail links.
TEST_F(AppE2E, MailLinksFromAForeignFrameAreRefused) {
  const fs::path opened = install_recording_handler(dir_, "x-scheme-handler/mailto;", "%u");

  const std::string foreign = "http://localhost:" + origin().substr(origin().rfind(':') + 1);
  web_.add_page("/foreign", R"(<!doctype html><meta charset="utf-8"><title>f</title><script>
addEventListener('load', () => {
  for (let i = 0; i < 3; ++i) location.href = 'mailto:foreign' + i + '@korvi.test';
  setTimeout(() => parent.postMessage('asked', '*'), 200);
});
</script>)");
  web_.add_page("/home", page_prelude(origin()) + R"(<script>
addEventListener('message', () => {
  document.querySelector('iframe').remove();
  setTimeout(() => { location.href = 'mailto:own@korvi.test'; }, 200);
});
</script><iframe src=")" + foreign + R"(/foreign"></iframe>)");
  auto app = korvi();
  EXPECT_TRUE(eventually([&] { return read_text(opened) == "mailto:own@korvi.test\n"; }))
      << read_text(opened) << app->err();
  EXPECT_NE(app->err().find("[korvi] could not open a device link: it comes from a frame of another origin\n"),
            std::string::npos)
      << app->err();
}

// Pages of another site reach the system's mail handler neither by redirects that end the first
// loads of embedded frames, which never show a document, nor from the main frame once the start
// page made way for one of them or an embedded one took the window over; the service's own page,
// back in the window, still does.
TEST_F(AppE2E, MailLinksByARedirectOrFromAPageOfAnotherSiteInTheWindowAreRefused) {
  const fs::path opened = install_recording_handler(dir_, "x-scheme-handler/mailto;", "%u");
  test_support::PageServer other([](httplib::Server& routes) {
    auto redirect = [](int status, std::string to) {
      return [status, to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, status); };
    };
    routes.Get("/found", redirect(302, "mailto:found@korvi.test"));
    routes.Get("/temporary", redirect(307, "/moved"));
    routes.Get("/moved", redirect(301, "mailto:moved@korvi.test"));
  });
  // The page of another site in the window asks, then hands the window back to the service.
  auto takeover = [&](const std::string& mail, const std::string& back) {
    return R"(<!doctype html><meta charset="utf-8"><title>o</title><script>
location.href = 'mailto:)" + mail + R"(@korvi.test';
setTimeout(() => { location.href = ')" + origin() + back + R"('; }, 300);
</script>)";
  };
  other.add_page("away", takeover("away", "/standin/page/back"));
  other.add_page("top", takeover("top", "/standin/page/own"));
  // An embedded page takes the window over when the service's page says so.
  other.add_page("embed", R"(<!doctype html><meta charset="utf-8"><title>e</title><script>
addEventListener('message', () => { top.location.href = ')" + other.origin() + R"(/page/top'; });
</script>)");
  web_.add_page("/standin/page/back", page_prelude(origin()) + R"(<iframe src=")" + other.origin() +
                                          R"html(/page/embed" onload="this.contentWindow.postMessage('go', '*')"></iframe>)html");
  web_.add_page("/standin/page/own", page_prelude(origin()) + "<script>location.href = 'mailto:own@korvi.test';</script>");
  web_.add_page("/home", page_prelude(origin()) + R"(<iframe src=")" + other.origin() + R"(/found"></iframe>
<iframe src=")" + other.origin() + R"(/temporary"></iframe><script>
until('/standin/page/away').then(() => { location.href = ')" + other.origin() + R"(/page/away'; });
</script>)");
  auto app = korvi();
  const std::string refused = "[korvi] could not open a device link: it comes from a frame of another origin\n";
  using test_support::e2e::count_of;
  // Both redirects have been decided on, one way or the other.
  EXPECT_TRUE(eventually([&] { return count_of(app->err(), refused) + count_of(read_text(opened), "mailto:") >= 2; }))
      << read_text(opened) << app->err();
  web_.add_page("/standin/page/away", "go");
  EXPECT_TRUE(eventually([&] { return read_text(opened).find("mailto:own@korvi.test\n") != std::string::npos; }))
      << read_text(opened) << app->err();
  EXPECT_EQ(read_text(opened), "mailto:own@korvi.test\n");
  EXPECT_EQ(count_of(app->err(), refused), 4u) << app->err();
}

// A link with a download attribute: the web view's download lands in Downloads of the home folder
// under its own name, beside a file of that name already there, and is opened with the default
// application for its kind.
TEST_F(AppE2E, ADownloadLinkSavesIntoDownloadsAndOpensTheFile) {
  const fs::path downloads = dir_ / "home" / "Downloads";
  fs::create_directories(downloads);
  std::ofstream(downloads / "hello.txt") << "already here";
  const fs::path opened = install_recording_handler(dir_, "text/plain;");
  web_.add_page("/home", R"(<!doctype html><meta charset="utf-8"><title>d</title>
<a id="get" href="/standin/files/hello.txt" download="hello.txt">download</a>
<script>addEventListener('load', () => document.getElementById('get').click());</script>)");
  auto app = korvi();
  const fs::path saved = downloads / "hello (1).txt";
  EXPECT_TRUE(eventually([&] { return read_text(opened) == saved.string() + "\n"; }))
      << read_text(opened) << app->err();
  EXPECT_EQ(read_text(saved), "Hello from the stand-in service.\n");
  EXPECT_EQ(read_text(downloads / "hello.txt"), "already here");
}

// Office exports from a server that sends one byte a second, as many as the page likes: four are
// fetched at a time, and a notification and a later launch's hand-off go through at once beside
// them; once the server lets go, every export is saved in its turn.
TEST_F(AppE2E, TricklingExportsHoldBackNoNotificationOrHandOff) {
  constexpr int kExports = 15;
  const fs::path downloads = dir_ / "home" / "Downloads";
  fs::create_directories(downloads);
  const fs::path opened = install_recording_handler(dir_, "text/plain;");
  TricklingExports exports;
  web_.add_page("/home", page_prelude(origin()) + R"(<script>
document.addEventListener('visibilitychange', () => report('visibility:' + document.visibilityState, true));
whenBridge(async () => {
  const core = window.__korviShell.core;
  for (let i = 0; i < )" + std::to_string(kExports) + R"(; i++) {
    core.invoke('office_download', {url: ')" + exports.url("export.txt") + R"(', filename: 'export.txt'})
        .catch((e) => report('export failed', String(e)));
  }
  await report('exports asked', true);
  await core.invoke('show_notification', {title: 'Korvi e2e', body: 'beside the exports'});
});
</script>)");
  auto daemon = mock("notifications", "notification_daemon", "org.freedesktop.Notifications");
  auto app = korvi({"--background"});
  ASSERT_TRUE(report("exports asked").has_value()) << app->err();
  ASSERT_TRUE(exports.wait_arrived(4)) << app->err();

  EXPECT_TRUE(daemon->wait_log("\"Korvi e2e\" \"beside the exports\"", 10s)) << daemon->log() << app->err();
  auto second = korvi({}, "second");
  EXPECT_EQ(second->wait_exit(), 0) << second->err();
  EXPECT_TRUE(report("visibility:visible", 10s).has_value()) << app->err();
  EXPECT_EQ(exports.arrived(), 4);

  exports.release();
  EXPECT_TRUE(eventually([&] {
    const std::string lines = read_text(opened);
    return std::count(lines.begin(), lines.end(), '\n') == kExports;
  })) << read_text(opened) << app->err();
  EXPECT_EQ(exports.arrived(), kExports);
  for (int n = 0; n < kExports; ++n) {
    const std::string name = n == 0 ? "export.txt" : "export (" + std::to_string(n) + ").txt";
    EXPECT_TRUE(read_text(downloads / name).ends_with("done\n")) << name;
  }
  EXPECT_EQ(report("export failed", 0ms), std::nullopt);
}

// Every name in `folder`, hidden ones included.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  return names;
}

// How many hidden files of process `pid`'s office exports are in `folder`.
std::size_t arriving_in(const fs::path& folder, pid_t pid) {
  const auto names = names_in(folder);
  const std::string prefix = ".korvi-download-" + std::to_string(pid) + "-";
  return std::count_if(names.begin(), names.end(), [&](const std::string& name) { return name.starts_with(prefix); });
}

// Office exports that the user asks for and that keep trickling in while the program ends: the
// page asks for six of `server`'s, four of which arrive at once, each into a hidden file of its own
// in Downloads, beside files of the user's there.
class TricklingExportsAtTheEnd : public AppE2E {
 protected:
  void SetUp() override {
    AppE2E::SetUp();
    downloads = dir_ / "home" / "Downloads";
    fs::create_directories(downloads);
    std::ofstream(downloads / "export.txt") << "the user's";
    std::ofstream(downloads / ".korvi-download-notes") << "the user's too";
  }

  // The program with the page asking for the exports, once each of the four has its hidden file.
  std::unique_ptr<Process> korvi_receiving(const TricklingExports& server, const std::string& name) {
    web_.add_page("/home", page_prelude(origin()) + R"(<script>
whenBridge(async () => {
  for (let i = 0; i < 6; i++) {
    window.__korviShell.core.invoke('office_download',
                                    {url: ')" + server.url("export.txt") + R"(', filename: 'export.txt'})
        .catch((e) => report('export failed', String(e)));
  }
});
</script>)");
    auto app = korvi({}, name);
    EXPECT_TRUE(eventually([&] { return arriving_in(downloads, app->pid()) == download::kOfficeDownloadsAtOnce; }))
        << testing::PrintToString(names_in(downloads)) << app->err();
    return app;
  }

  fs::path downloads;
};

// Quitting while the exports arrive (Control+Q, the tray's quit, the signal a session's end sends)
// ends with exit code 0, and Downloads holds what the user had there and nothing else: no hidden
// file of an export cut short.
TEST_F(TricklingExportsAtTheEnd, QuittingLeavesOnlyTheUsersFiles) {
  auto panel = watcher();
  struct Way {
    const char* name;
    std::function<bool(Process&)> quit;
  };
  const Way ways[] = {
      {"control+q", [&](Process& app) { return press_keys(display(), app.pid(), {XK_Control_L, XK_q}); }},
      {"tray", [&](Process& app) {
         auto item = test_support::e2e::registered_tray_item(*bus_, *panel, app.pid());
         if (!item) return false;
         const auto entries = test_support::e2e::tray_menu(*bus_, *item);
         return !entries.empty() && entries.back().label == "Quit Korvi" &&
                test_support::e2e::click_tray_menu(*bus_, *item, entries.back().id) == "()";
       }},
      {"SIGTERM", [](Process& app) { return ::kill(app.pid(), SIGTERM) == 0; }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // A display of its own for each: the keys go to this program alone.
    use_own_display();
    TricklingExports exports;
    auto app = korvi_receiving(exports, std::string("korvi-") + way.name);
    ASSERT_TRUE(way.quit(*app)) << app->err();
    EXPECT_EQ(app->wait_exit(10s), 0) << app->err();
    EXPECT_THAT(names_in(downloads), ::testing::UnorderedElementsAre("export.txt", ".korvi-download-notes"))
        << app->err();
    EXPECT_EQ(read_text(downloads / "export.txt"), "the user's");
    EXPECT_EQ(report("export failed", 0ms), std::nullopt);
    for (const auto& name : names_in(downloads)) {
      if (name != "export.txt" && name != ".korvi-download-notes") fs::remove(downloads / name);
    }
  }
}

// A program killed outright leaves the hidden files of its exports; the next start removes them,
// and only them: a running process's hidden file stays, as do the user's files.
TEST_F(TricklingExportsAtTheEnd, WhatAKilledProgramLeftGoesAtTheNextStart) {
  const std::string running = ".korvi-download-" + std::to_string(::getpid()) + "-0";
  std::ofstream(downloads / running) << "still arriving";
  {
    TricklingExports exports;
    auto killed = korvi_receiving(exports, "killed");
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    killed->wait_exit();
    ASSERT_EQ(arriving_in(downloads, killed->pid()), download::kOfficeDownloadsAtOnce);
  }
  web_.add_page("/home", page_prelude(origin()));
  auto app = korvi({}, "next");
  EXPECT_TRUE(eventually([&] { return names_in(downloads).size() == 3; }))
      << testing::PrintToString(names_in(downloads)) << app->err();
  EXPECT_THAT(names_in(downloads), ::testing::UnorderedElementsAre("export.txt", ".korvi-download-notes", running));
  EXPECT_TRUE(app->alive()) << app->err();
}

// A document handed to the running application by a later launch is uploaded by the page into the
// editor and bound to its web file; the editor's save is then written back to the file on disk.
TEST_F(AppE2E, ADocumentHandedOverIsUploadedAndItsSaveWrittenBack) {
  const fs::path document = dir_ / "docs" / "Plan.docx";
  fs::create_directories(document.parent_path());
  std::ofstream(document, std::ios::binary) << "the original";
  const std::string saved_script = R"(<!doctype html><meta charset="utf-8"><title>e</title><script>
function report(name, value) {
  return fetch('/standin/report', {method: 'POST', body: JSON.stringify({name, value})});
}
function whenBridge(run) {
  if (window.__korviBridge) run(); else addEventListener('korvi-desktop-ready', run);
}
whenBridge(async () => {
  const known = await window.__korviShell.core.invoke('local_file_known', {fileId: 1000});
  const written = await window.__korviBridge.localFileSaved(1000, '/standin/page/edited');
  report('saved', {known, written});
});
</script>)";
  web_.add_page("/documents/files/1000", saved_script);
  web_.add_page("/standin/page/edited", "edited in the web editor");

  auto first = korvi();
  ASSERT_TRUE(report("ready").has_value()) << first->err();
  auto second = korvi({document.string()}, "second");
  EXPECT_EQ(second->wait_exit(), 0) << second->err();

  auto saved = report("saved");
  ASSERT_TRUE(saved.has_value()) << first->err();
  EXPECT_EQ(*saved, R"({"known":true,"written":true})");
  const auto uploads = web_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].name, "Plan.docx");
  EXPECT_EQ(uploads[0].content, "the original");
  EXPECT_EQ(read_text(document), "edited in the web editor");
  EXPECT_NE(first->err().find("[local-files] 1 file(s) to bring into Korvi\n"), std::string::npos) << first->err();
  // Remembered for the next time the document is opened.
  EXPECT_NE(read_text(dir_ / "data/com.korvi.chat/local-files.json").find("\"file_id\": 1000"), std::string::npos);
}

}  // namespace
