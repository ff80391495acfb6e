// The dispatcher and the shell commands, called as a page of app_origin in window "main" calls them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/handle_invoke.h"
#include "app/shell_commands.h"
#include "texts/texts.h"
#include "app_fixture.h"

namespace app {
namespace {

// Each test starts with setup already run, so the window and the tray icon "main" exist. Commands
// go through call(), which gives the reply as text, "null" for a command without a result or
// "error: " and the message, while the helpers read the resulting state directly.
class ShellCommandsTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    start();
    // Setup made the tray icon "main" with the tooltip "Korvi".
    ASSERT_NE(find_main_tray(*shell_), nullptr);
    // A fatal failure in SetUp keeps the test body from running, which matters because tooltip()
    // uses the tray icon without checking for it.
    ASSERT_EQ(tooltip(), "Korvi");
  }
  std::string tooltip() { return find_main_tray(*shell_)->tooltip(); }
  std::optional<std::int64_t> badge() { return main_window()->badge(); }
};

TEST_F(ShellCommandsTest, BadgeCountSetsBadgeAndTooltip) {
  EXPECT_EQ(call("set_badge_count", R"({"count": 7})"), "null");
  EXPECT_EQ(badge(), 7);
  EXPECT_EQ(tooltip(), "Korvi \u2014 7 unread");
  // This is the largest count a u32 holds, 2^32 - 1, and it must reach the tooltip unchanged.
  EXPECT_EQ(call("set_badge_count", R"({"count": 4294967295})"), "null");
  EXPECT_EQ(tooltip(), "Korvi \u2014 4294967295 unread");
  // Zero removes the badge instead of showing a 0, and the tooltip goes back to the bare name.
  EXPECT_EQ(call("set_badge_count", R"({"count": 0})"), "null");
  EXPECT_EQ(badge(), std::nullopt);
  EXPECT_EQ(tooltip(), "Korvi");
  EXPECT_EQ(main_window()->calls().back(), "badge none");
}

TEST_F(ShellCommandsTest, MalformedArgumentsChangeNothing) {
  // A count of 3 is set first so that the checks at the end can tell untouched state from a reset
  // one.
  ASSERT_EQ(call("set_badge_count", R"({"count": 3})"), "null");
  const auto window_calls = main_window()->calls().size();
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // The messages are compared whole. A wrong type and a value out of range are worded differently:
  // "7" and 1.5 are an invalid type, -1 an invalid value. Keys are case-sensitive, and an array
  // such as [7] is reported like an object without the key.
  const Case cases[] = {
      {"set_badge_count", R"({"count": -1})",
       "invalid args `count` for command `set_badge_count`: invalid value: integer `-1`, expected u32"},
      {"set_badge_count", R"({"count": 1.5})",
       "invalid args `count` for command `set_badge_count`: invalid type: floating point `1.5`, expected u32"},
      {"set_badge_count", R"({"count": "7"})",
       "invalid args `count` for command `set_badge_count`: invalid type: string \"7\", expected u32"},
      {"set_badge_count", R"({"Count": 7})",
       "invalid args `count` for command `set_badge_count`: command set_badge_count missing required key count"},
      {"set_badge_count", "[7]",
       "invalid args `count` for command `set_badge_count`: command set_badge_count missing required key count"},
      {"set_tray_tooltip", R"({"text": null})",
       "invalid args `text` for command `set_tray_tooltip`: invalid type: null, expected a string"},
      {"show_notification", R"({"body": "b"})",
       "invalid args `title` for command `show_notification`: command show_notification missing required key title"},
      {"show_notification", R"({"title": "t", "body": 1})",
       "invalid args `body` for command `show_notification`: invalid type: integer `1`, expected a string"},
      {"open_external_url", "{}",
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
      {"set_app_language", R"({"lang": 5})",
       "invalid args `lang` for command `set_app_language`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), "error: " + c.error) << c.command << " " << c.args;
  // A bytes payload has no keys, so the first argument is reported, with a wording of its own,
  // even when the payload is empty.
  EXPECT_EQ(call_bytes("set_badge_count", {1, 2, 3}),
            "error: invalid args `count` for command `set_badge_count`: command set_badge_count expected a value for "
            "key count but the IPC call used a bytes payload");
  EXPECT_EQ(call_bytes("show_notification", {}),
            "error: invalid args `title` for command `show_notification`: command show_notification expected a value "
            "for key title but the IPC call used a bytes payload");
  // The number of window calls is the same as after the first command, so no refused call touched
  // the window even for a moment.
  EXPECT_EQ(main_window()->calls().size(), window_calls);
  EXPECT_EQ(badge(), 3);
  EXPECT_EQ(tooltip(), "Korvi \u2014 3 unread");
  EXPECT_TRUE(notifications_->shown().empty());
  EXPECT_EQ(texts::current_language(), "en");
}

TEST_F(ShellCommandsTest, TooltipLastCallWins) {
  EXPECT_EQ(call("set_tray_tooltip", R"({"text": "first"})"), "null");
  EXPECT_EQ(call("set_tray_tooltip", R"({"text": "second"})"), "null");
  EXPECT_EQ(tooltip(), "second");
  // An empty text is set as it is and does not bring back the starting tooltip.
  EXPECT_EQ(call("set_tray_tooltip", R"({"text": ""})"), "null");
  EXPECT_EQ(tooltip(), "");
  // The badge command writes the same tooltip, so it replaces a text the page has set.
  EXPECT_EQ(call("set_badge_count", R"({"count": 2})"), "null");
  EXPECT_EQ(tooltip(), "Korvi \u2014 2 unread");
}

TEST_F(ShellCommandsTest, NotificationsSettingsAndExternalUrls) {
  EXPECT_EQ(call("show_notification", R"({"title": "", "body": ""})"), "null");
  EXPECT_EQ(call("show_notification", R"({"title": "Hi", "body": "there", "icon": "x"})"), "null");
  auto shown = notifications_->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "");
  EXPECT_EQ(shown[0].body, "");
  EXPECT_EQ(shown[1].title, "Hi");
  EXPECT_EQ(shown[1].body, "there");

  EXPECT_EQ(call("open_app_settings"), "null");
  EXPECT_EQ(call("open_app_settings", R"({"anything": [1, 2]})"), "null");
  EXPECT_EQ(call_bytes("open_app_settings", {1}), "null");
  for (const char* url : {"https://example.com/", "http://example.com/", "mailto:a@example.com", "javascript:alert(1)",
                          "HTTPS://EXAMPLE.COM/"}) {
    EXPECT_EQ(call("open_external_url", fmt::format(R"({{"url": "{}"}})", url)), "null") << url;
  }
  EXPECT_TRUE(opener_->opened().empty());
}

TEST_F(ShellCommandsTest, LanguageFollowsThePage) {
  // The tag is trimmed, lower-cased and cut to its language part: " DE-ch " becomes "de".
  EXPECT_EQ(call("set_app_language", R"({"lang": " DE-ch "})"), "null");
  EXPECT_EQ(texts::current_language(), "de");
  EXPECT_EQ(call("set_app_language", R"({"lang": "Sv"})"), "null");
  EXPECT_EQ(texts::current_language(), "sv");
  // An unsupported language falls back to English. Swedish was in effect just before, so "en"
  // shows a real switch.
  EXPECT_EQ(call("set_app_language", R"({"lang": "fr"})"), "null");
  EXPECT_EQ(texts::current_language(), "en");
}

TEST_F(ShellCommandsTest, NamesAreComparedWhole) {
  // Names the capability grants without a handler reach the dispatcher, which does not know them.
  for (const char* name : {"current_device_token", "is_push_enabled", "set_push_enabled"}) {
    EXPECT_EQ(call(name), std::string("error: Command ") + name + " not found");
  }
  // Near misses never match a command (the access check refuses them before the dispatcher).
  for (const char* name : {"set_badge_count ", "Set_badge_count", "set_badge_coun", "set_badge_count\n"}) {
    shell::InvokeRequest request;
    request.command = name;
    request.app = shell_.get();
    // False means the name was not taken as a command; a trailing blank or newline is not trimmed
    // away.
    EXPECT_FALSE(handle_invoke(request)) << name;
  }
  EXPECT_EQ(badge(), std::nullopt);
}

TEST_F(ShellCommandsTest, WithoutWindowOrTrayTheStepsAreSkipped) {
  // The badge needs the window and the tooltip needs the tray icon, and each step is skipped
  // alone: here the tooltip still changes without a window, while further down the badge is set
  // without a tray icon.
  main_window()->mark_destroyed();
  EXPECT_EQ(call("set_badge_count", R"({"count": 1})"), "null");
  EXPECT_EQ(tooltip(), "Korvi \u2014 1 unread");

  start({"/usr/bin/korvi"}, /*run_setup=*/false);  // a fresh application: no tray icon "main" at all
  shell::WindowOptions window;
  window.label = "main";
  window.url = home_url();
  // Setup has not run, so the test has to make the window that the calls come from.
  ASSERT_TRUE(shell_->create_window(window).has_value());
  EXPECT_EQ(find_main_tray(*shell_), nullptr);
  EXPECT_EQ(call("set_badge_count", R"({"count": 1})"), "null");
  EXPECT_EQ(call("set_tray_tooltip", R"({"text": "x"})"), "null");
  EXPECT_EQ(badge(), 1);
}

}  // namespace
}  // namespace app
