// Turning file sync on from the stand-in web application in a real web view: the application runs
// as a child process against the stand-in service, and the stand-in's own page turns sync on and
// then asks for the status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_sync/commands/enable.h"
#include "file_sync/settings/config.h"
#include "file_sync/settings/test_files.h"
#include "support/e2e.h"
#include "support/fake_sync_service.h"
#include "support/standin_web.h"

namespace file_sync::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPageTimeout = 60s;

// Clicks the stand-in page's own buttons once the bridge is ready: "Turn file sync on", then "Info",
// each after the previous result is shown, and reports both results.
constexpr std::string_view kClickThrough = R"(<script>
(function () {
  const out = document.getElementById('out');
  const shown = function (label) {
    return new Promise(function (resolve) {
      const deadline = Date.now() + 30000;
      (function look() {
        if (out.textContent.startsWith(label) || Date.now() > deadline) return resolve(out.textContent);
        setTimeout(look, 20);
      })();
    });
  };
  async function clickThrough() {
    document.getElementById('enable').click();
    const enabled = await shown('Turn file sync on');
    document.getElementById('info').click();
    const info = await shown('Info');
    fetch('/standin/report', { method: 'POST', body: JSON.stringify({ name: 'e2e', value: { enabled, info } }) });
  }
  // The bridge may be in place before this page's scripts run, its ready event already gone.
  if (window.__korviBridge) clickThrough();
  else window.addEventListener('korvi-desktop-ready', clickThrough);
})();
</script>
)";

// The stand-in's pages, with the click-through added to its start page.
fs::path standin_pages(const fs::path& dir) {
  const fs::path source = fs::path(KORVI_SOURCE_DIR) / "tests/support/standin";
  fs::create_directories(dir);
  fs::copy(source, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::string home = read_text(dir / "home.html");
  const std::size_t end = home.rfind("</body>");
  home.insert(end == std::string::npos ? home.size() : end, kClickThrough);
  write_text(dir / "home.html", home);
  return dir;
}

// The application as a child process with HOME and the XDG folders below `dir`.
class AppProcess {
 public:
  AppProcess(const fs::path& dir, const std::string& origin)
      : dir_(dir),
        // A session bus of its own with an unlocked throw-away keyring, so that the secret store
        // takes the key without asking anyone; in a process group of its own, so that the bus, the
        // keyring and the application end together.
        process_({"/usr/bin/dbus-run-session", "--", "sh", "-c",
                  "printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\"",
                  FILE_SYNC_E2E_HOST},
                 environment(dir, origin), dir / "output", test_support::e2e::ProcessOptions{.own_group = true}) {}

  bool started() const { return process_.started(); }
  // False once the process has ended (it could not start the application, say).
  bool running() { return process_.alive(); }
  std::string output() const { return process_.out() + process_.err(); }
  fs::path home() const { return dir_ / "home"; }
  fs::path data_dir() const { return dir_ / "data" / "com.korvi.chat"; }

 private:
  static std::vector<std::string> environment(const fs::path& dir, const std::string& origin) {
    auto env = test_support::e2e::with_home_in(dir, test_support::e2e::environment_without({"KORVI_"}));
    env.push_back("KORVI_E2E_APP_ORIGIN=" + origin);
    return env;
  }

  fs::path dir_;
  test_support::e2e::Process process_;
};

// The report `name`, waiting while the application runs, at most `timeout`.
std::optional<std::string> wait_report(const test_support::StandinWeb& web, AppProcess& app, const std::string& name,
                                       std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (app.running() && std::chrono::steady_clock::now() < deadline) {
    if (auto report = web.wait_report(name, 200ms)) return report;
  }
  return web.wait_report(name, 0ms);
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(FileSyncE2E, TheStandInPageTurnsSyncOnAndSeesTheAccount) {
  if (!have("gnome-keyring-daemon") || !fs::exists("/usr/bin/dbus-run-session"))
    GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";
  TempDir dir;
  test_support::StandinWeb web(standin_pages(dir.path() / "pages"));
  test_support::FakeSyncService service(web.service_options(0, std::string(sync_key_prefix()) + "e2e-device-key"));
  web.attach(service);
  service.set_workspace(1, std::string(test_support::StandinWeb::kWorkspaceName));
  service.set_user(1, std::string(test_support::StandinWeb::kUserName));

  AppProcess app(dir.path() / "app", service.api_base());
  ASSERT_TRUE(app.started());
  const auto report = wait_report(web, app, "e2e", kPageTimeout);
  ASSERT_TRUE(report.has_value()) << app.output();

  const auto value = nlohmann::json::parse(*report);
  EXPECT_EQ(value["enabled"], "Turn file sync on: null") << app.output();
  const std::string info_text = value["info"].get<std::string>();
  ASSERT_TRUE(info_text.starts_with("Info: ")) << info_text;
  const auto info = nlohmann::json::parse(info_text.substr(6));
  EXPECT_EQ(info["platform"], "linux");
  ASSERT_EQ(info["accounts"].size(), 1u) << info_text;
  const auto& account = info["accounts"][0];
  EXPECT_EQ(account["workspace_id"], 1);
  EXPECT_EQ(account["workspace_name"], test_support::StandinWeb::kWorkspaceName);
  EXPECT_EQ(account["user_name"], test_support::StandinWeb::kUserName);
  const fs::path root = app.home() / "Korvi" / test_support::StandinWeb::kWorkspaceName;
  EXPECT_EQ(account["root"], root.string());
  EXPECT_TRUE(fs::is_directory(root));

  const auto accounts = load_accounts(app.data_dir());
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].api_base, service.api_base());
  // The key went into the secret store, nowhere else.
  EXPECT_EQ(read_text(app.data_dir() / kConfigFileName).find("e2e-device-key"), std::string::npos);
  EXPECT_FALSE(fs::exists(app.data_dir() / "file-sync-tokens.json"));
}

}  // namespace
}  // namespace file_sync::testing
