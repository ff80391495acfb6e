// The application itself under a virtual display, against the stand-in service: each case starts
// the program (korvi_e2e_app, the program korvi with the stand-in's origin) as a child process
// with HOME and the XDG folders in a fresh temporary folder, and reads what the pages report to
// the stand-in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_sync_service.h"
#include "support/standin_web.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTimeout = 60s;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls `condition` until it holds or `timeout` passes.
template <class F>
bool eventually(F condition, std::chrono::seconds timeout = kTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child process with HOME and the XDG folders below `dir`; its output goes to files there.
class Child {
 public:
  Child(const fs::path& dir, std::vector<std::string> argv, const std::string& name) : dir_(dir), name_(name) {
    for (const char* sub : {"home", "config", "data", "cache", "run"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) env.emplace_back(entry);
    }
    for (auto [key, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                            {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
      env.push_back(std::string(key) + "=" + (dir / sub).string());
    }
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (auto& text : texts) out.push_back(text.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv_ptrs = pointers(argv);
    auto env_ptrs = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir / (name + ".out")).string();
    const std::string err = (dir / (name + ".err")).string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, argv_ptrs.data(), env_ptrs.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0 || status_) return;
    kill(pid_, SIGTERM);
    if (!eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool alive() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // The exit code once the process has ended by itself within `timeout`.
  std::optional<int> wait_exit(std::chrono::seconds timeout = kTimeout) {
    eventually([&] { return !alive(); }, timeout);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  std::string err() const { return read_file(dir_ / (name_ + ".err")); }
  std::string out() const { return read_file(dir_ / (name_ + ".out")); }

 private:
  fs::path dir_;
  std::string name_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvi-app-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    web_.attach(service_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string origin() const { return service_.api_base(); }

  std::unique_ptr<Child> korvi(std::vector<std::string> args = {}, const std::string& name = "korvi") {
    std::vector<std::string> argv = {KORVI_E2E_APP, "--origin=" + origin()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<Child>(dir_, std::move(argv), name);
    return child;
  }

  std::optional<std::string> report(const std::string& name, std::chrono::milliseconds timeout = kTimeout) {
    return web_.wait_report(name, timeout);
  }

  fs::path dir_;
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
  const std::string prelude = R"(<!doctype html><meta charset="utf-8"><title>t</title><script>
function report(name, value) {
  return fetch(')" + origin() + R"(/standin/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify({name, value})});
}
async function settle(promise) {
  try { return {ok: true, value: await promise}; } catch (e) { return {ok: false, error: e}; }
}
function whenBridge(run) {
  if (window.__korviBridge) run(); else addEventListener('korvi-desktop-ready', run);
}
</script>)";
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
  // A mocked notification daemon on the session bus.
  const bool bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr &&
                   std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") == 0;
  std::unique_ptr<Child> daemon;
  if (bus) {
    daemon = std::make_unique<Child>(
        dir_, std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l",
                                       (dir_ / "notifications.log").string()},
        "dbusmock");
    ASSERT_TRUE(eventually([] {
      return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                         "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | "
                         "grep -q 'boolean true'") == 0;
    })) << daemon->err();
  }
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
  if (!bus) GTEST_SKIP() << "no session bus or no python3-dbusmock: the notification is not checked";
  EXPECT_TRUE(eventually([&] {
    const auto log = read_file(dir_ / "notifications.log");
    return log.find("Notify") != std::string::npos && log.find("Korvi e2e") != std::string::npos &&
           log.find("Hello") != std::string::npos;
  })) << read_file(dir_ / "notifications.log");

}

// A default application for the test's file types that writes down each file it is given.
fs::path install_recording_handler(const fs::path& dir, const std::string& mime_types) {
  const fs::path opened = dir / "opened.txt";
  fs::create_directories(dir / "data/applications");
  fs::create_directories(dir / "config");
  std::ofstream(dir / "data/applications/korvi-test-open.desktop")
      << "[Desktop Entry]\nType=Application\nName=Record\nExec=/bin/sh -c 'echo \"$1\" >> " << opened.string()
      << "' sh %f\nMimeType=" << mime_types << "\n";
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
  EXPECT_TRUE(eventually([&] { return read_file(opened) == saved.string() + "\n"; }))
      << read_file(opened) << app->err();
  EXPECT_EQ(read_file(saved), "Hello from the stand-in service.\n");
  EXPECT_EQ(read_file(downloads / "hello.txt"), "already here");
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
  EXPECT_EQ(read_file(document), "edited in the web editor");
  EXPECT_NE(first->err().find("[local-files] 1 file(s) to bring into Korvi\n"), std::string::npos) << first->err();
  // Remembered for the next time the document is opened.
  EXPECT_NE(read_file(dir_ / "data/com.korvi.chat/local-files.json").find("\"file_id\": 1000"), std::string::npos);
}

}  // namespace
