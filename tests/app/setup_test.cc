// setup_app, the close hook and the run-event hook on FakeShell.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/page_scripts.h"
#include "app/setup.h"
#include "app_fixture.h"
#include "file_sync/settings/shared.h"

namespace app {
namespace {

using testing::AppFixture;

using SetupTest = AppFixture;

TEST_F(SetupTest, MainWindowSharedSyncObjectAndNotifier) {
  start();
  auto window = main_window();
  ASSERT_NE(window, nullptr);
  const auto& o = window->options();
  EXPECT_EQ(o.url, home_url());
  EXPECT_EQ(o.title, "Korvi");
  EXPECT_EQ(o.size, (shell::Size{1200, 800}));
  EXPECT_EQ(o.min_size, (shell::Size{480, 600}));
  EXPECT_TRUE(o.centered);
  EXPECT_EQ(o.user_agent, "KorviChat/1.0 (Desktop)");
  EXPECT_TRUE(o.visible);
  EXPECT_FALSE(o.file_drop_enabled);
  EXPECT_TRUE(o.on_download && o.on_navigation);
  // The installer, then the bridge, after the services' own scripts; both are the embedded files.
  ASSERT_GE(o.page_scripts.size(), 2u);
  // The size check above must stay fatal: with a single script, size() - 2 would wrap to a huge
  // unsigned index and read outside the vector.
  EXPECT_EQ(o.page_scripts[o.page_scripts.size() - 2], local_files_init_script());
  EXPECT_EQ(o.page_scripts.back(), bridge_init_script());
  // Equality alone would also hold if both sides were empty, so a marker from each script shows
  // that its text is really there.
  EXPECT_NE(local_files_init_script().find("__korviInstallLocalFiles"), std::string_view::npos);
  EXPECT_NE(bridge_init_script().find("korvi-desktop-ready"), std::string_view::npos);

  auto shared = shell_->get_state<file_sync::SyncShared>();
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ((*shared)->data_dir, data_dir());
  EXPECT_EQ((*shared)->home_dir, dir_ / "home");
  EXPECT_EQ((*shared)->app_origin, origin());
  EXPECT_TRUE((*shared)->accounts.copy().empty());
  // The worker's notifier reaches the notification service.
  auto notifier = (*shared)->notifier.copy();
  // The notifier sits in an optional, which must be filled before the call through it below. The
  // test makes that call itself, in the worker's place.
  ASSERT_TRUE(notifier.has_value());
  (*notifier)("Deleted files wait for you", "3 files");
  auto shown = notifications_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Deleted files wait for you");
  EXPECT_EQ(shown[0].body, "3 files");
}

// The flag counts only as a whole argument, compared with its case, and only after the first one.
// A file path may stand before it, but "--background=yes" or a leading space makes it a different
// argument.
TEST_F(SetupTest, OnlyAnExactBackgroundArgumentStartsHidden) {
  struct Case {
    std::vector<std::string> args;
    bool visible;
  };
  const Case cases[] = {
      {{"/usr/bin/korvi"}, true},
      {{"/usr/bin/korvi", "--background"}, false},
      {{"/usr/bin/korvi", "/tmp/a.docx", "--background"}, false},
      {{"/usr/bin/korvi", "--Background"}, true},
      {{"/usr/bin/korvi", "--background=yes"}, true},
      {{"/usr/bin/korvi", " --background"}, true},
      {{"--background"}, true},  // the program path itself
  };
  for (const auto& c : cases) {
    // The table states visibility and the function answers the opposite, hence the negation.
    // PrintToString is there because a vector has no stream operator.
    EXPECT_EQ(starts_in_background(c.args), !c.visible) << ::testing::PrintToString(c.args);
  }
  start({"/usr/bin/korvi", "--background"});
  EXPECT_FALSE(main_window()->options().visible);
  EXPECT_FALSE(main_window()->is_visible().value());
}

TEST_F(SetupTest, AccountsFileReadOrEmptyWhenDamaged) {
  // An ofstream creates no folders: without this line the write would fail silently and the test
  // would see a missing file instead of a damaged one.
  std::filesystem::create_directories(data_dir());
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before
  // start() reads the file.
  std::ofstream(data_dir() / "file-sync.json") << R"({"accounts": [{"device_id": 1, "api_base": ")";  // cut short
  start();
  auto shared = shell_->get_state<file_sync::SyncShared>().value();
  EXPECT_TRUE(shared->accounts.copy().empty());

  file_sync::Account account;
  account.device_id = 5;
  account.api_base = origin();
  account.workspace_id = 9;
  account.workspace_name = "Docs";
  account.user_id = 2;
  account.user_name = "U";
  account.root = dir_ / "home" / "Korvi" / "Docs";
  // Saving replaces the damaged file, and the second start() has to read it afresh. The state is
  // fetched again afterwards, because the earlier pointer belongs to the first start.
  ASSERT_TRUE(file_sync::save_config(data_dir(), {account}).has_value());
  start();
  EXPECT_EQ(shell_->get_state<file_sync::SyncShared>().value()->accounts.copy(), std::vector{account});
}

// Start-up clears what interrupted writes of the stores left in the data folder (the process id in
// the temporary name is above any the system hands out, so no process of it runs).
TEST_F(SetupTest, LeftoverTemporaryFilesOfTheStoresGo) {
  const std::vector<std::string> leftovers = {"file-sync.json.tmp", "file-sync-tokens.json.tmp",
                                              "file-sync/a-1-2.json.tmp",
                                              ".~korvi-local-files.json.2147483647-0-00000000000000ff.tmp"};
  for (const auto& name : leftovers) {
    std::filesystem::create_directories((data_dir() / name).parent_path());
    std::ofstream(data_dir() / name) << "partial";
  }
  // A foreign file with the same ending must survive, so the clean-up cannot simply go by ".tmp".
  std::ofstream(data_dir() / "notes.tmp") << "not ours";
  start();
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(data_dir() / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "notes.tmp"));
}

TEST_F(SetupTest, WindowErrorEndsSetup) {
  // Setup is held back so that the label can be taken first; its own attempt to create "main" then
  // fails.
  start({"/usr/bin/korvi"}, /*run_setup=*/false);
  shell::WindowOptions taken;
  taken.label = "main";
  ASSERT_TRUE(shell_->create_window(taken).has_value());
  auto setup = shell_->run_setup();
  ASSERT_FALSE(setup.has_value());
  EXPECT_NE(setup.error().find("main"), std::string::npos) << setup.error();
  EXPECT_FALSE(shell_->get_state<file_sync::SyncShared>().has_value());
}

TEST_F(SetupTest, CloseHidesTheWindowAndKeepsItOpen) {
  start();
  // request_close answers whether the close goes ahead. False means the hook prevented it, so the
  // window is hidden but can still be found under its label.
  EXPECT_FALSE(shell_->request_close("main"));
  EXPECT_FALSE(main_window()->is_visible().value());
  EXPECT_NE(shell_->window("main"), nullptr);
  // A close the window cannot carry out is prevented all the same.
  main_window()->fail_with(platform::make_error(platform::ErrorKind::kNotFound, "gone", "hide"));
  EXPECT_FALSE(shell_->request_close("main"));
  main_window()->fail_with(std::nullopt);
  // Other window events are left alone.
  shell::WindowEvent focused;
  focused.kind = shell::WindowEvent::Kind::kFocused;
  on_close_requested(*main_window(), focused);
  EXPECT_FALSE(focused.close_prevented());
}

TEST_F(SetupTest, ReopenShowsAndFocusesOnlyWithoutAVisibleWindow) {
  start({"/usr/bin/korvi", "--background"});
  shell::RunEvent reopen;
  reopen.kind = shell::RunEvent::Kind::kReopen;
  // The window is in fact hidden at this point, yet it is not shown: the hook goes by the flag in
  // the event and not by the window's own state.
  reopen.has_visible_windows = true;
  shell_->send_run_event(reopen);
  EXPECT_FALSE(main_window()->is_visible().value());
  reopen.has_visible_windows = false;
  // Minimizing first gives the last check its meaning: showing and focusing must leave that state
  // alone.
  main_window()->set_minimized(true);
  shell_->send_run_event(reopen);
  EXPECT_TRUE(main_window()->is_visible().value());
  EXPECT_TRUE(main_window()->focused());
  EXPECT_TRUE(main_window()->minimized());  // not unminimized
}

TEST(FileUrlRule, LocalPathsOfOpenedUrls) {
  struct Case {
    const char* url;
    std::optional<std::filesystem::path> path;
  };
  // An empty host and "localhost" are local; another host, even a loopback address, gives no path,
  // and neither does a URL without the "//" part, such as "x-doc:a/b". Percent escapes are
  // decoded: %2F becomes a plain slash and %C3%A9 the two bytes of one UTF-8 letter.
  const Case cases[] = {
      {"file:///Users/a/My%20Report.docx", "/Users/a/My Report.docx"},
      {"file://localhost/tmp/x.txt", "/tmp/x.txt"},
      {"file://LOCALHOST/tmp/x.txt", "/tmp/x.txt"},
      {"file://server/share/x.txt", std::nullopt},
      {"file://127.0.0.1/x.txt", std::nullopt},
      {"file://[::1]/x.txt", std::nullopt},
      {"https://localhost/a/b", "/a/b"},  // the scheme is not looked at
      {"https://example.com/a", std::nullopt},
      // A scheme of its own keeps its host as written: "localhost" passes, other spellings do not.
      {"x-doc://localhost/a/b%20c", "/a/b c"},
      {"x-doc:///a", "/a"},
      {"x-doc://LOCALHOST/a", std::nullopt},
      {"x-doc://server/a", std::nullopt},
      {"x-doc:a/b", std::nullopt},
      {"file:///a%2Fb/%C3%A9", "/a/b/\xC3\xA9"},
      {"file:///", "/"},
      {"mailto:someone@example.com", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path_of_file_url(c.url), c.path) << c.url;
}

}  // namespace
}  // namespace app
