// The shell modules' commands as a page calls them, through the fake shell's real access check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/access.h"
#include "shell/fake/fake_shell.h"
#include "shell/modules.h"

namespace shell {
namespace {

// The access table is built for this origin, and call() uses it unless a test names another one.
constexpr char kOrigin[] = "https://korvi.test";

// Stands in for the desktop's notifications. It joins title and body with "/", so a missing body
// still shows: a title alone is recorded as "Only a title/".
class RecordingNotifications final : public NotificationModule {
 public:
  void show(Notification notification) override { shown.push_back(notification.title + "/" + notification.body); }
  std::vector<std::string> shown;
};

class Modules : public ::testing::Test {
 protected:
  // The table comes first because the command check is made from it. A failed ASSERT here makes
  // gtest skip the test body, so no test runs with a null shell_.
  void SetUp() override {
    auto table = config::build_command_access_table(kOrigin);
    ASSERT_TRUE(table.has_value());
    table_ = std::move(*table);
    AppBuilder builder;
    builder.command_check(check_with_table(table_))
        .service(notifications_)
        .service(make_shell_open_service([this](std::string_view url) -> std::expected<void, std::string> {
          // Recorded before the failure is decided, so an address whose opening fails still counts
          // in opened_.
          opened_.emplace_back(url);
          if (url.find("fail") != std::string_view::npos) return std::unexpected(std::string("no application"));
          return {};
        }))
        .service(make_app_module(AppModuleInfo{"Korvi", "1.1.3", "com.korvi.chat", "2.50.6"}));
    auto shell = fake::FakeShell::build(std::move(builder));
    ASSERT_TRUE(shell.has_value()) << shell.error();
    shell_ = std::move(*shell);
  }

  // The answer's JSON text, with "!" in front for an error.
  std::string call(std::string_view command, std::string args = "{}", std::string origin = kOrigin) {
    fake::CallOptions options;
    options.origin = config::CallOrigin::remote(origin + "/home");
    auto answer = shell_->invoke(command, std::move(args), options);
    // No answer at all stays distinct from an error answer, which starts with "!".
    if (!answer) return "<none>";
    return (answer->kind == Answer::Kind::kError ? "!" : "") + answer->json;
  }

  config::CommandAccessTable table_;
  std::shared_ptr<RecordingNotifications> notifications_ = std::make_shared<RecordingNotifications>();
  std::vector<std::string> opened_;
  // Declared last, so destroyed first: the open callback writes to opened_ through the fixture,
  // which must still be there while the shell lives.
  std::unique_ptr<fake::FakeShell> shell_;
};

TEST_F(Modules, NotificationCommandsTheScriptUses) {
  EXPECT_EQ(call("plugin:notification|permission_state"), "\"granted\"");
  EXPECT_EQ(call("plugin:notification|request_permission"), "\"granted\"");
  EXPECT_EQ(call("plugin:notification|is_permission_granted"), "true");
  EXPECT_EQ(call("plugin:notification|notify", R"({"title": "Hi", "body": "there"})"), "null");
  EXPECT_EQ(call("plugin:notification|notify", R"({"title": "Only a title"})"), "null");
  // A title of the wrong type is an error; only the mark is compared, which leaves the message's
  // wording free.
  EXPECT_EQ(call("plugin:notification|notify", R"({"title": 3})").front(), '!');
  EXPECT_EQ(call("plugin:notification|show"), "!\"Command plugin:notification|show not found\"");
  // A page of another origin is refused before the module sees anything.
  EXPECT_EQ(call("plugin:notification|notify", R"({"title": "x"})", "https://other.test"),
            "!\"Command plugin:notification|notify not allowed by ACL\"");
  // Exactly two entries: neither the numeric title nor the call from the other origin reached the
  // module.
  EXPECT_EQ(notifications_->shown, (std::vector<std::string>{"Hi/there", "Only a title/"}));
}

TEST_F(Modules, OpenServiceOpensOnlyWebMailAndPhoneAddresses) {
  for (const char* url : {"https://korvi.test/a?b", "http://x.test/", "mailto:a@b.test", "TEL:+4912345"}) {
    // The address is pasted into the JSON unescaped, so the list must hold no quotes or
    // backslashes that JSON would read differently.
    EXPECT_EQ(call("plugin:shell|open", std::string(R"({"path": ")") + url + "\"}"), "null") << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "sms:+49", "/etc/passwd",
                          "not a url"}) {
    EXPECT_EQ(call("plugin:shell|open", std::string(R"({"path": ")") + url + "\"}"),
              "!\"only http, https, mailto and tel addresses may be opened\"")
        << url;
  }
  EXPECT_EQ(call("plugin:shell|open", R"({"path": "https://fail.test/"})"), "!\"no application\"");
  // The argument must be named "path"; under another name the call fails and nothing is opened.
  EXPECT_EQ(call("plugin:shell|open", R"({"url": "https://x.test/"})").front(), '!');
  EXPECT_EQ(opened_.size(), 5u);

  // What was checked is what the system gets: the parsed address as it serializes, not the text
  // a launcher might read differently (spaces, line breaks, a host in capitals).
  struct Case {
    // Pasted as JSON source: in the raw literals \n and \t are two characters each, which the JSON
    // parser turns into a real line break and tab.
    const char* json_text;
    const char* opened;
  };
  const Case cases[] = {
      {R"(  HTTPS://X.Test/a b)", "https://x.test/a%20b"},
      {R"(https://x.te\nst/\tp)", "https://x.test/p"},
      {R"(mailto:a@b.test?subject=a b)", "mailto:a@b.test?subject=a%20b"},
  };
  for (const Case& c : cases) {
    // Starts each case empty, so the comparison below also proves that the address was opened
    // exactly once.
    opened_.clear();
    EXPECT_EQ(call("plugin:shell|open", std::string(R"({"path": ")") + c.json_text + "\"}"), "null") << c.json_text;
    EXPECT_EQ(opened_, std::vector<std::string>{c.opened}) << c.json_text;
  }
}

TEST_F(Modules, AppModuleAnswersFromTheConfigurationAndOtherModulesAreAbsent) {
  EXPECT_EQ(call("plugin:app|name"), "\"Korvi\"");
  EXPECT_EQ(call("plugin:app|version"), "\"1.1.3\"");
  EXPECT_EQ(call("plugin:app|identifier"), "\"com.korvi.chat\"");
  EXPECT_EQ(call("plugin:app|bundle_type"), "null");
  EXPECT_EQ(call("plugin:app|supports_multiple_windows"), "true");
  // Here the module exists and lacks the command; the loop below expects the other message, for a
  // module that was never registered.
  EXPECT_EQ(call("plugin:app|register_listener"), "!\"Command plugin:app|register_listener not found\"");
  // Modules that would let a remote page read local files, open the inspector or rebuild the tray.
  for (const char* command : {"plugin:image|from_path", "plugin:webview|internal_toggle_devtools", "plugin:menu|new",
                              "plugin:tray|new"}) {
    // 7 is the length of "plugin:". In "plugin:image|from_path" the bar is at index 12, so 12 - 7
    // = 5 characters are taken: "image".
    std::string module(command + 7, std::string_view(command).find('|') - 7);
    EXPECT_EQ(call(command), "!\"plugin " + module + " not found\"") << command;
  }
}

}  // namespace
}  // namespace shell
