/*
 * Exercises sync_login_item against a temporary home folder: a test builds an environment and an
 * account list, makes the call, then reads back the item on disk and the captured log. The run()
 * helper builds a new SyncShared per call, so between two runs of one test only the files under
 * that home carry over. A call that succeeds or has nothing to do leaves the log empty; a failure
 * adds a line that begins with [login-item]. The other tests compare the text builders and path
 * helpers with exact strings.
 */
#include "file_sync/settings/login_item.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "test_files.h"

namespace file_sync {
namespace {

using testing::inode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Decides which accounts count for the item: one on the sibling host api.korvi.example keeps it,
// one on other.example does not.
constexpr const char* kAppOrigin = "https://app.korvi.example";

// The ids and the root are fixed filler; the tests vary just the service address and the paused
// flag.
Account account_on(std::string api_base, bool paused = false) {
  Account a;
  a.device_id = 1;
  a.api_base = std::move(api_base);
  a.workspace_id = 2;
  a.root = "/r";
  a.paused = paused;
  return a;
}

class LoginItemTest : public ::testing::Test {
 protected:
  // The install prefix is fixed, so whether a program counts as installed depends on the
  // executable passed in. The XDG folder is not set here, which is why entry() looks below
  // .config.
  platform::LoginItemEnvironment env(std::string executable) {
    platform::LoginItemEnvironment e;
    e.home = home_.path().string();
    e.executable = std::move(executable);
    e.install_prefix = "/opt/korvi";
    return e;
  }
  std::filesystem::path entry() const {
    return home_.path() / ".config/autostart/com.korvi.chat.login.desktop";
  }
  std::filesystem::path agent() const {
    return home_.path() / "Library/LaunchAgents/com.korvi.chat.login.plist";
  }
  // Returns what the call logged, so a test can compare the whole log, the empty one included.
  // Accounts are taken by value and moved into the shared state.
  std::string run(std::vector<Account> accounts, const platform::LoginItemEnvironment& e,
                  LoginItemKind kind = LoginItemKind::kAutostart) {
    SyncShared shared(home_.path() / "data", home_.path(), kAppOrigin, std::move(accounts));
    std::ostringstream log;
    sync_login_item(shared, e, kind, log);
    return log.str();
  }

  // GoogleTest builds a new fixture for each test, so no item is left over from another test.
  TempDir home_;
};

TEST_F(LoginItemTest, AutostartEntryWrittenOnceWhileAnAccountIsOnTheAppService) {
  const auto e = env("/opt/korvi/bin/korvi");
  EXPECT_EQ(run({account_on("https://api.korvi.example/api")}, e), "");
  EXPECT_EQ(read_text(entry()), platform::autostart_entry_text("/opt/korvi/bin/korvi", "Korvi"));
  // Equal text could not show whether a second write took place. A write goes to the temporary
  // name and is renamed into place, which would give the entry another inode.
  const auto inode = inode_of(entry());
  EXPECT_EQ(run({account_on("https://api.korvi.example/api")}, e), "");
  EXPECT_EQ(inode_of(entry()), inode) << "an unchanged entry is not written again";
  EXPECT_FALSE(std::filesystem::exists(entry().string() + ".tmp"));
}

// The worker and the commands may both call it; they share one temporary name, so calls must not
// overlap. Two programs' entries make every call write.
TEST_F(LoginItemTest, CallsFromTwoThreadsAtOnceNeverClash) {
  // Both threads work on this one SyncShared, unlike run(), which builds its own for each call.
  SyncShared shared(home_.path() / "data", home_.path(), kAppOrigin,
                    {account_on("https://api.korvi.example/api")});
  const auto first = env("/opt/korvi/bin/korvi");
  const auto second = env("/opt/korvi/bin/korvi-next");
  // One log per thread, because a string stream must not be written from two threads without a
  // lock.
  std::ostringstream logs[2];
  auto calls = [&](int which) {
    // Whether two calls overlap depends on scheduling, so one round could pass by luck.
    for (int i = 0; i < 300; ++i) {
      sync_login_item(shared, which == 0 ? first : second, LoginItemKind::kAutostart, logs[which]);
    }
  };
  std::thread a(calls, 0);
  std::thread b(calls, 1);
  a.join();
  b.join();
  EXPECT_EQ(logs[0].str() + logs[1].str(), "");
  // Which thread writes last is not fixed, so either text is accepted, but it must be one whole
  // text and not a mix of both.
  const std::string text = read_text(entry());
  EXPECT_TRUE(text == platform::autostart_entry_text("/opt/korvi/bin/korvi", "Korvi") ||
              text == platform::autostart_entry_text("/opt/korvi/bin/korvi-next", "Korvi"))
      << text;
  EXPECT_FALSE(std::filesystem::exists(entry().string() + ".tmp"));
}

TEST_F(LoginItemTest, PausedAccountKeepsTheItemAndAChangedTextIsRewritten) {
  // The extra newline makes the file differ by one byte at its end, enough to count as changed.
  // The account is paused in the run that follows, and the entry is still brought up to date
  // rather than removed.
  write_text(entry(), platform::autostart_entry_text("/opt/korvi/bin/korvi", "Korvi") + "\n");
  run({account_on("https://api.korvi.example", /*paused=*/true)}, env("/opt/korvi/bin/korvi"));
  EXPECT_EQ(read_text(entry()), platform::autostart_entry_text("/opt/korvi/bin/korvi", "Korvi"));
}

TEST_F(LoginItemTest, NotInstalledWritesNothingAndKeepsAnExistingItem) {
  // Three near misses of the prefix /opt/korvi: a path elsewhere, the prefix itself, and
  // /opt/korvibin, which starts with the same characters but is another folder. A plain text
  // comparison of the beginning would accept the last one.
  for (const char* exe : {"/home/u/build/korvi", "/opt/korvi", "/opt/korvibin/korvi"}) {
    EXPECT_EQ(run({account_on("https://api.korvi.example")}, env(exe)), "");
    EXPECT_FALSE(std::filesystem::exists(entry())) << exe;
  }
  // With an account that would keep the item, a program that is not installed must neither rewrite
  // nor remove what another copy has put there.
  write_text(entry(), "old");
  run({account_on("https://api.korvi.example")}, env("/tmp/korvi"));
  EXPECT_EQ(read_text(entry()), "old");
}

TEST_F(LoginItemTest, RemovedWithoutAccountsOfTheAppService) {
  // The content does not matter for removal: the file goes although its text was never one that
  // the builder makes.
  write_text(entry(), "old");
  EXPECT_EQ(run({account_on("https://other.example")}, env("/opt/korvi/bin/korvi")), "");
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(run({}, env("/opt/korvi/bin/korvi")), "") << "nothing to remove is not an error";
  EXPECT_TRUE(std::filesystem::exists(entry().parent_path())) << "the folder stays";
}

TEST_F(LoginItemTest, NoHomeFolderIsLoggedAndNothingTouched) {
  // An empty or relative HOME would aim the item at the working folder.
  using Home = std::optional<std::string>;
  // Home() is the unset variable, which is a different value from the empty string; both end in
  // the same log line.
  for (const Home& home : {Home(), Home(""), Home("relative/home")}) {
    auto e = env("/opt/korvi/bin/korvi");
    e.home = home;
    for (LoginItemKind kind : {LoginItemKind::kAutostart, LoginItemKind::kLaunchAgent}) {
      EXPECT_EQ(run({account_on("https://api.korvi.example")}, e, kind),
                "[login-item] no home folder\n")
          << home.value_or("(unset)");
      // Without accounts the call would remove the item, so this shows that the home folder is
      // checked on the removal path as well.
      EXPECT_EQ(run({}, e, kind), "[login-item] no home folder\n");
    }
  }
}

TEST_F(LoginItemTest, ExecutableErrorIsLogged) {
  auto e = env("");
  // The executable field holds either a path or an error. Here the lookup has failed, and just the
  // message of the error reaches the log, not its kind.
  e.executable = std::unexpected(platform::make_error(platform::ErrorKind::kNotFound, "gone"));
  EXPECT_EQ(run({account_on("https://api.korvi.example")}, e), "[login-item] gone\n");
}

// Linux appends " (deleted)" to the link of a running program once its file has been unlinked. The
// suffix is cut at the very end only: in the third row it belongs to a folder name and has to
// stay.
TEST(ProgramPathTest, FromTheLinkOfARunningProgram) {
  const struct {
    const char* link;
    const char* path;
  } cases[] = {
      {"/opt/korvi/bin/korvi", "/opt/korvi/bin/korvi"},
      {"/opt/korvi/bin/korvi (deleted)", "/opt/korvi/bin/korvi"},  // replaced by an upgrade
      {"/opt/korvi (deleted)/bin/korvi", "/opt/korvi (deleted)/bin/korvi"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::program_path_from_link(c.link), c.path);
}

TEST_F(LoginItemTest, XdgConfigHomeWhenAbsolute) {
  auto e = env("/opt/korvi/bin/korvi");
  // An absolute folder takes the place of .config below the home folder. The relative one set
  // further down is ignored, and the directory falls back to the one under home.
  e.xdg_config_home = (home_.path() / "cfg").string();
  run({account_on("https://api.korvi.example")}, e);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "cfg/autostart/com.korvi.chat.login.desktop"));
  e.xdg_config_home = "relative/cfg";
  EXPECT_EQ(*platform::autostart_dir(e), home_.path() / ".config/autostart");
}

TEST_F(LoginItemTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const auto outside = home_.path() / "outside";
  write_text(outside, "precious");
  std::filesystem::create_directories(entry().parent_path());
  // The link sits at the name that a write uses before its rename. Opening it and following the
  // link would overwrite the file outside; the write must also not give up because the name is
  // taken.
  std::filesystem::create_symlink(outside, entry().string() + ".tmp");
  run({account_on("https://api.korvi.example")}, env("/opt/korvi/bin/korvi"));
  EXPECT_EQ(read_text(outside), "precious");
  EXPECT_EQ(read_text(entry()), platform::autostart_entry_text("/opt/korvi/bin/korvi", "Korvi"));
}

TEST_F(LoginItemTest, FailedWriteIsLoggedAndKeepsTheOldItem) {
  // A folder where the file should be: the rename fails, whatever the user's rights.
  std::filesystem::create_directories(entry());
  const std::string log =
      run({account_on("https://api.korvi.example")}, env("/opt/korvi/bin/korvi"));
  // The middle of the message comes from the failure itself, so only the prefix and the closing
  // newline are checked.
  EXPECT_TRUE(log.starts_with("[login-item] ")) << log;
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_TRUE(std::filesystem::is_directory(entry()));
}

TEST_F(LoginItemTest, LaunchAgentKindUsesTheBundleRule) {
  // This path lies outside the install prefix of env(), yet the item is written: the launch agent
  // kind goes by is_installed_bundle instead of the prefix.
  const std::string exe = "/Applications/Korvi.app/Contents/MacOS/Korvi";
  run({account_on("https://api.korvi.example")}, env(exe), LoginItemKind::kLaunchAgent);
  EXPECT_EQ(read_text(agent()), launch_agent_text(exe));
  // A mounted volume and a translocated copy hold a complete bundle, but at a path that can
  // vanish, so an item pointing there would break at a later login. The third path is in no
  // bundle.
  for (const char* other :
       {"/Volumes/Korvi/Korvi.app/Contents/MacOS/Korvi",
        "/private/var/AppTranslocation/X/Korvi.app/Contents/MacOS/Korvi", "/usr/local/bin/korvi"}) {
    EXPECT_FALSE(is_installed_bundle(other)) << other;
  }
  EXPECT_TRUE(is_installed_bundle(exe));
}

// The ampersand and the angle brackets are escaped, while both kinds of quotes stay as they are,
// since XML allows them in element text.
TEST(LaunchAgentTextTest, ExactBytesWithEscapedPath) {
  EXPECT_EQ(launch_agent_text("/Applications/A&B <x>.app/Contents/MacOS/K\"o'rvi"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.korvi.chat.login</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/A&amp;B &lt;x&gt;.app/Contents/MacOS/K\"o'rvi</string>\n"
            "\t\t<string>--background</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
  // The byte 0xFF cannot occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, so the plist still
  // matches the encoding it declares.
  EXPECT_NE(launch_agent_text("/a/\xff.app").find("/a/\xEF\xBF\xBD.app"), std::string::npos);
}

// Two layers of escaping apply in turn: first the quoting of the Exec argument, then the escaping
// of a desktop entry string. A quote becomes \" and then \\", so two backslashes stand before it
// in the file; a single backslash becomes two and then four. A newline is touched by the second
// layer alone and ends as \n. A percent sign is doubled because it would otherwise start a field
// code.
TEST(AutostartEntryTextTest, ExecLineQuotesAndEscapes) {
  const struct {
    const char* executable;
    const char* exec_line;
  } cases[] = {
      {"/opt/korvi/bin/korvi", "Exec=\"/opt/korvi/bin/korvi\" --background\n"},
      {"/opt/my korvi/k", "Exec=\"/opt/my korvi/k\" --background\n"},
      {"/opt/a\"b$c`d/k", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d/k\" --background\n"},
      {"/opt/100%/k", "Exec=\"/opt/100%%/k\" --background\n"},
      {"/opt/a\\b/k", "Exec=\"/opt/a\\\\\\\\b/k\" --background\n"},
      {"/opt/a\nb/k", "Exec=\"/opt/a\\nb/k\" --background\n"},
  };
  for (const auto& c : cases) {
    const std::string text = platform::autostart_entry_text(c.executable, "Korvi");
    EXPECT_NE(text.find(c.exec_line), std::string::npos) << text;
  }
  // Compares the entire entry, since the rows above look for the Exec line alone and would not
  // notice a change in the other keys.
  EXPECT_EQ(platform::autostart_entry_text("/k", "Korvi"),
            "[Desktop Entry]\nType=Application\nName=Korvi\nExec=\"/k\" --background\n"
            "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
}

}  // namespace
}  // namespace file_sync
