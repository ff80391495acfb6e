// The command channel's decisions and the fake shell, as the application's unit tests will use them.
#include "shell/fake/fake_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "app/handle_invoke.h"
#include "config/access.h"
#include "config/app_config.h"
#include "shell/channel.h"
#include "shell/modules.h"

namespace shell {
namespace {

using fake::CallOptions;
using fake::FakeShell;
using ::testing::ElementsAre;

// A check that sends "app_*" to the dispatcher, "plugin:<m>|<c>" to module m, and refuses the rest.
config::AccessDecision simple_check(std::string_view command, const config::CallOrigin&, std::string_view window,
                                    std::string_view) {
  // The window is checked before the name, so "app_echo" is refused from any window but "main".
  if (window != "main") return config::RefusedCall{config::not_allowed_by_acl(command)};
  if (command.starts_with("app_")) return config::AppCall{std::string(command), {}};
  if (command.starts_with("plugin:")) {
    // Seven is the length of "plugin:". From "plugin:echo|say" this leaves "echo|say", which the
    // bar splits into module "echo" and command "say". The parts are copied into strings because
    // the input is only a view.
    auto rest = command.substr(7);
    auto bar = rest.find('|');
    return config::ModuleCall{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1)), {}};
  }
  return config::RefusedCall{config::not_allowed_by_acl(command)};
}

// The smallest module: it answers "say" with the body it was given. Returning false for any other
// command leaves the answer to the channel, which then says that the command was not found.
class EchoModule final : public Service {
 public:
  std::string_view name() const override { return "echo"; }
  bool handle_command(std::string_view command, InvokeRequest& call) override {
    if (command != "say") return false;
    call.responder.resolve_json(call.body.json);
    return true;
  }
};

// Shared by the test and the invoke handler, so a test can look at the last request after the call
// has been answered.
struct Seen {
  InvokeRequest last;
  int calls = 0;
};

std::unique_ptr<FakeShell> make_shell(std::shared_ptr<Seen> seen) {
  AppBuilder builder;
  builder.service(std::make_shared<EchoModule>())
      .command_check(simple_check)
      .invoke_handler([seen](InvokeRequest& call) {
        ++seen->calls;
        // The copy includes the call's responder, which therefore lives on until the next call
        // overwrites it or the record is destroyed.
        seen->last = call;
        if (call.command == "app_echo") {
          call.responder.resolve_json(call.body.raw ? "\"raw\"" : call.body.json);
          return true;
        }
        if (call.command == "app_fail") {
          call.responder.reject("it failed: \"quoted\"");
          return true;
        }
        if (call.command == "app_later") {
          // The thread takes its own copy of the responder, since the request is only a reference
          // that may be gone once the handler has returned.
          std::thread([responder = call.responder] { responder.resolve_json("42"); }).detach();
          return true;
        }
        if (call.command == "app_forget") return true;  // lets the responder go unanswered
        // False means that the dispatcher does not know the command, and the channel turns that
        // into "Command app_unknown not found".
        return false;
      });
  auto shell = FakeShell::build(std::move(builder));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one.
  EXPECT_TRUE(shell.has_value());
  // The label is the one simple_check accepts, and the address becomes the origin of calls that
  // name none themselves.
  auto window = (*shell)->create_window(WindowOptions{.label = "main", .url = "https://app.test/home"});
  EXPECT_TRUE(window.has_value());
  return std::move(*shell);
}

TEST(CommandChannel, AnswersFollowTheAccessDecision) {
  auto seen = std::make_shared<Seen>();
  auto shell = make_shell(seen);
  struct Case {
    std::string command;
    std::string window;
    Answer::Kind kind;
    std::string json;
  };
  // The error text tells which stage ended the call. An ACL message comes from the check and "not
  // found" from a dispatcher or module. The tray call passes the check but has no registered
  // module, so the message names the plugin instead of the command.
  const Case cases[] = {
      {"app_echo", "main", Answer::Kind::kJson, R"({"a":1})"},
      {"app_fail", "main", Answer::Kind::kError, R"("it failed: \"quoted\"")"},
      {"app_unknown", "main", Answer::Kind::kError, R"("Command app_unknown not found")"},
      {"app_echo", "other", Answer::Kind::kError, R"("Command app_echo not allowed by ACL")"},
      {"nothing", "main", Answer::Kind::kError, R"("Command nothing not allowed by ACL")"},
      {"plugin:echo|say", "main", Answer::Kind::kJson, R"({"a":1})"},
      {"plugin:echo|shout", "main", Answer::Kind::kError, R"("Command plugin:echo|shout not found")"},
      {"plugin:tray|new", "main", Answer::Kind::kError, R"("plugin tray not found")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " in " + c.window);
    auto answer = shell->invoke(c.command, R"({"a":1})", CallOptions{.window = c.window});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, c.kind);
    // Errors travel as JSON strings, so the expected text has its outer quotes and the inner ones
    // are escaped.
    EXPECT_EQ(answer->json, c.json);
  }
  // Refused calls never reach the dispatcher; the two known and one unknown app calls did.
  EXPECT_EQ(seen->calls, 3);
}

TEST(CommandChannel, HandsTheCallerIdentityBodyAndHeadersOn) {
  auto seen = std::make_shared<Seen>();
  auto shell = make_shell(seen);
  // The byte 255 never occurs in UTF-8, so the body arrives intact only if it is not treated as
  // text on the way.
  auto answer = shell->invoke_bytes("app_echo", {1, 2, 255},
                                    CallOptions{.headers = {{"x-korvi-file-id", "7"}}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json, "\"raw\"");
  EXPECT_TRUE(seen->last.body.raw);
  EXPECT_THAT(seen->last.body.bytes, ElementsAre(1, 2, 255));
  // Sent in lower case and looked up in mixed case: header names match regardless of letter case.
  EXPECT_EQ(find_header(seen->last.headers, "X-Korvi-File-Id"), "7");
  EXPECT_EQ(seen->last.window_label, "main");
  EXPECT_EQ(seen->last.webview_label, "main");
  // The call gave no origin, so the address of the window's page was used.
  EXPECT_EQ(seen->last.origin.url, "https://app.test/home");
  EXPECT_EQ(seen->last.app, shell.get());
}

TEST(CommandChannel, WrongKeyIsLoggedEscapedAndNeverAnswered) {
  auto seen = std::make_shared<Seen>();
  auto shell = make_shell(seen);
  std::string wrong = shell->invoke_key();
  // Swaps the last digit for a different one, so the key keeps its length and is wrong in its
  // value alone.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  testing::internal::CaptureStderr();
  // No answer will come, so the short timeout is how the call ends. The name holds a line break
  // and a terminal control sequence. Written out raw, they would split the log line and clear the
  // screen, so the line must show them as \x0a and \x1b.
  auto answer = shell->invoke("app_echo\n\x1b[2J", "{}", CallOptions{.key = wrong}, std::chrono::milliseconds(50));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(err, "[korvi] dropped a call of command app_echo\\x0a\\x1b[2J with a wrong invoke key\n");
  EXPECT_EQ(seen->calls, 0);
  EXPECT_EQ(shell->invoke_key().size(), 64u);
}

// The channel on its own, with a clock the test moves: wrong keys of every kind are dropped
// unanswered, and their lines come at most once a second, the next one counting those left out.
TEST(CommandChannel, WrongKeyLinesAreRateLimited) {
  // The channel reads this variable through the last function it is given, so moving it moves the
  // channel's clock without any real waiting.
  auto now = LineLimiter::Clock::time_point{} + std::chrono::hours(1);
  int handled = 0;
  const std::string key = make_invoke_key();
  CommandChannel channel(
      key, simple_check,
      [&](InvokeRequest& call) {
        ++handled;
        call.responder.resolve_json("null");
        return true;
      },
      {}, [&] { return now; });
  int answered = 0;
  auto call = [&](std::string command, std::string with_key) {
    IncomingCall incoming{.key = std::move(with_key), .command = std::move(command), .window_label = "main"};
    return channel.handle(std::move(incoming), Responder([&](Answer answer) {
                            // A dropped call still reaches this function, with kDropped, when its
                            // responder is destroyed unanswered. It is left out so that the
                            // counter shows real answers only.
                            if (answer.kind != Answer::Kind::kDropped) ++answered;
                          }),
                          nullptr);
  };
  testing::internal::CaptureStderr();
  // The first wrong key differs from the right one in its first digit only.
  const std::string other_first_digit = std::string(key[0] == '0' ? "1" : "0").append(key.substr(1));
  // Four wrong keys at the same instant: one wrong digit, empty, one character short and one too
  // long. The first writes a line and the other three are only counted.
  for (const std::string& wrong : {other_first_digit, std::string(), key.substr(1), key + "0"}) {
    EXPECT_FALSE(call("app_first", wrong));
  }
  // At 999 ms the second is not over, so this call becomes the fourth to be counted silently.
  now += std::chrono::milliseconds(999);
  EXPECT_FALSE(call("app_still_within_the_second", ""));
  // A call with the right key goes through in the meantime and neither writes a line nor changes
  // the count.
  EXPECT_TRUE(call("app_right_key", key));
  // This makes exactly 1000 ms since the first line, which is enough for the next one.
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(call("app_next", ""));
  EXPECT_FALSE(call("app_held_back", ""));
  now += std::chrono::seconds(5);
  EXPECT_FALSE(call("app_quiet_again", ""));
  // The second line reports 3 + 1 = 4 calls left out, and writing it starts the count anew. Only
  // "app_held_back" follows within that second, so the third line reports 1.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[korvi] dropped a call of command app_first with a wrong invoke key\n"
            "[korvi] dropped a call of command app_next with a wrong invoke key (4 more left out since the last such "
            "line)\n"
            "[korvi] dropped a call of command app_quiet_again with a wrong invoke key (1 more left out since the last "
            "such line)\n");
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(answered, 1);
}

TEST(CommandChannel, LaterAndMissingAnswers) {
  auto seen = std::make_shared<Seen>();
  auto shell = make_shell(seen);
  // The answer comes from another thread after the handler has returned, and invoke waits for it.
  auto later = shell->invoke("app_later", "{}");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->json, "42");
  // A handler that lets the responder go leaves the page waiting rather than inventing an answer.
  EXPECT_FALSE(shell->invoke("app_forget", "{}", {}, std::chrono::milliseconds(50)).has_value());
}

TEST(CommandChannel, RealAccessTableAndStubDispatcher) {
  auto table = config::build_command_access_table("https://korvi.chat");
  ASSERT_TRUE(table.has_value()) << table.error();
  AppBuilder builder;
  // The real table decides while the stub dispatcher knows none of these commands. "Not found"
  // therefore shows that the table let a call through, and "not allowed by ACL" that it did not.
  builder.command_check(check_with_table(*table)).invoke_handler(app::handle_invoke);
  auto shell = FakeShell::build(std::move(builder));
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE((*shell)->create_window(WindowOptions{.label = "main", .url = "https://korvi.chat/home"}));
  struct Case {
    std::string command;
    config::CallOrigin origin;
    std::string window;
    std::string error;
  };
  // The same command passes from the application's own page and from a local origin, but not from
  // a foreign site. Window labels are compared with letter case, so "Main" is refused. Of the two
  // window commands the table allows title and refuses close.
  const Case cases[] = {
      {"current_device_token", config::CallOrigin::remote("https://korvi.chat/home"), "main",
       "Command current_device_token not found"},
      {"current_device_token", config::CallOrigin::local(), "main", "Command current_device_token not found"},
      {"current_device_token", config::CallOrigin::remote("https://evil.test"), "main",
       "Command current_device_token not allowed by ACL"},
      {"current_device_token", config::CallOrigin::remote("https://korvi.chat/home"), "Main",
       "Command current_device_token not allowed by ACL"},
      {"plugin:window|title", config::CallOrigin::remote("https://korvi.chat/"), "main", "plugin window not found"},
      {"plugin:window|close", config::CallOrigin::remote("https://korvi.chat/"), "main",
       "Command plugin:window|close not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.origin.url + " " + c.window);
    // The origin given here replaces the one that would be taken from the window's page.
    auto answer = (*shell)->invoke(c.command, "{}", CallOptions{.window = c.window, .origin = c.origin});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, Answer::Kind::kError);
    EXPECT_EQ(answer->json, json_quote(c.error));
  }
}

TEST(Responder, FirstAnswerWinsAndErrorsAreJsonStrings) {
  std::vector<Answer> delivered;
  {
    Responder responder([&](Answer answer) { delivered.push_back(std::move(answer)); });
    // Copies share one state: an answer through either of them counts for both.
    Responder copy = responder;
    EXPECT_FALSE(copy.answered());
    copy.reject("line\nbreak \"quoted\" \xff");
    // The copy has already answered, so this second answer is discarded without an error.
    responder.resolve_json("1");
    EXPECT_TRUE(responder.answered());
  }
  // Both responders are destroyed by now. The single entry shows that the late answer was ignored
  // and that the end of an answered responder adds no kDropped.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].kind, Answer::Kind::kError);
  // Line break and quotes are escaped, and the byte 0xff, which is not UTF-8, becomes U+FFFD so
  // that the answer is valid JSON.
  EXPECT_EQ(delivered[0].json, "\"line\\nbreak \\\"quoted\\\" \xef\xbf\xbd\"");
  { Responder unanswered([&](Answer answer) { delivered.push_back(std::move(answer)); }); }
  ASSERT_EQ(delivered.size(), 2u);
  // Destroying a responder that was never answered delivers kDropped, so its receiver learns that
  // nothing more will come.
  EXPECT_EQ(delivered[1].kind, Answer::Kind::kDropped);
}

TEST(CommandChannel, BodiesThatAreNotJsonArriveAsRawBytes) {
  struct Case {
    std::string content_type;
    std::string bytes;
    bool raw;
  };
  // An octet-stream body is raw even if it would parse as JSON, as "{}" shows. With any other
  // type, or none, the bytes are tried as JSON and stay raw if that fails, as with cut-off text,
  // an empty body or a bare NUL inside a string. The type "application/octet-streamx" is a
  // different one, so its "{}" counts as JSON.
  const Case cases[] = {
      {"application/json", R"({"count":1})", false},
      {"application/json; charset=utf-8", "[1,2]", false},
      {"", "null", false},
      {"application/json", "{\"count\":", true},
      {"application/json", "", true},
      {"application/json", std::string("\"a\0b\"", 5), true},
      {"application/octet-stream", "{}", true},
      // Media types are compared without letter case.
      {"Application/Octet-Stream", "{}", true},
      {" APPLICATION/OCTET-STREAM ; x=1", "{}", true},
      {"application/octet-streamx", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.bytes);
    // Built from iterators, so that an embedded NUL does not cut the bytes short.
    InvokeBody body = make_invoke_body(c.content_type, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(body.raw, c.raw);
    if (c.raw) {
      EXPECT_EQ(std::string(body.bytes.begin(), body.bytes.end()), c.bytes);
    } else {
      EXPECT_EQ(body.json, c.bytes);
    }
  }
}

TEST(CommandChannel, NamesDecodeAndAnswersNameThemAsSent) {
  struct Case {
    std::string encoded;
    std::string decoded;
    std::string refusal;
  };
  // No name here starts with "app_" or "plugin:", so each one is refused and comes back in the
  // refusal. A line break stays as it is, because JSON can carry it. Once a name needs escaping,
  // its backslashes are escaped too, as \x5c, so that a real backslash cannot be taken for the
  // start of an escape.
  const Case cases[] = {
      {"file_sync_now", "file_sync_now", "Command file_sync_now not allowed by ACL"},
      {"x%3Ay%7cz", "x:y|z", "Command x:y|z not allowed by ACL"},
      {"caf%C3%A9", "caf\xc3\xa9", "Command caf\xc3\xa9 not allowed by ACL"},
      {"line%0Abreak", "line\nbreak", "Command line\nbreak not allowed by ACL"},
      // A "%" without two hex digits stays as it is.
      {"100%", "100%", "Command 100% not allowed by ACL"},
      {"%zz%4", "%zz%4", "Command %zz%4 not allowed by ACL"},
      // A NUL, or bytes that are not UTF-8, could not come back in the answer as sent: escaped.
      {"a%00b", std::string("a\0b", 3), "Command a\\x00b not allowed by ACL"},
      {"%FF%FEx", "\xff\xfex", "Command \\xff\\xfex not allowed by ACL"},
      {"back%5Cslash%00", std::string("back\\slash\0", 11), "Command back\\x5cslash\\x00 not allowed by ACL"},
  };
  auto seen = std::make_shared<Seen>();
  auto shell = make_shell(seen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    std::string decoded = decode_command_name(c.encoded);
    EXPECT_EQ(decoded, c.decoded);
    auto answer = shell->invoke(decoded, "{}");
    ASSERT_TRUE(answer.has_value());
    // The expected text is quoted as JSON first, since the answer holds a JSON string and not the
    // bare message.
    EXPECT_EQ(answer->json, json_quote(c.refusal));
  }
}

// A state type with a name for error messages: kStateName is the "sync" in "state `sync` is not
// registered".
struct SyncThing {
  static constexpr std::string_view kStateName = "sync";
  int value = 0;
};

TEST(FakeShell, StateSetupCloseAndMainThread) {
  AppBuilder builder;
  // State can be registered on the builder, as this int is, or from setup, as SyncThing is. The
  // latter is missing until run_setup() has been called.
  builder.manage(std::make_shared<int>(5))
      .setup([](App& app) -> std::expected<void, std::string> {
        app.manage(std::make_shared<SyncThing>(SyncThing{.value = 3}));
        auto made = app.create_window(WindowOptions{.label = "main", .title = "Korvi", .visible = false});
        if (!made) return std::unexpected(made.error().to_string());
        return {};
      })
      .on_window_event([](Window& window, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::kCloseRequested) {
          (void)window.hide();
          // Hiding the window and preventing the close keeps it alive, which the checks on
          // request_close() and close() below depend on.
          event.prevent_close();
        }
      })
      .service(std::make_shared<EchoModule>());
  auto built = FakeShell::build(std::move(builder));
  ASSERT_TRUE(built.has_value());
  FakeShell& shell = **built;

  auto missing = shell.get_state<SyncThing>();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "state `sync` is not registered");
  EXPECT_EQ(state_not_registered("local", "local_pending"), "state `local` is not registered for command `local_pending`");

  ASSERT_TRUE(shell.run_setup().has_value());
  EXPECT_EQ((*shell.get_state<SyncThing>())->value, 3);
  EXPECT_EQ(**shell.get_state<int>(), 5);
  auto window = shell.fake_window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->is_visible(), false);
  // Labels are unique: a second window named "main" is refused and the first one stays in use.
  EXPECT_EQ(shell.create_window(WindowOptions{.label = "main"}).error().kind, platform::ErrorKind::kAlreadyExists);

  // False, because the handler prevented the close.
  EXPECT_FALSE(shell.request_close("main"));
  ASSERT_TRUE(window->close().has_value());
  // The first "hide" comes from the handler during request_close(). Then close() is recorded, and
  // it runs the handler again, which adds the second "hide". So close() reports success although
  // the window stays.
  EXPECT_THAT(window->calls(), ElementsAre("hide", "close", "hide"));
  EXPECT_TRUE(shell.window("main"));

  int ran_on_main = 0;
  // The worker blocks until this thread runs its work, so this thread has to drain before it
  // joins; the other way round both would wait forever. The posted work runs inside drain() on
  // this thread, which is why the plain int needs no lock.
  std::thread worker([&] { shell.post_and_wait([&] { ran_on_main = shell.on_main_thread() ? 1 : -1; }); });
  while (ran_on_main == 0) shell.drain();
  worker.join();
  EXPECT_EQ(ran_on_main, 1);

  std::vector<RunEvent::Kind> events;
  // The exit is asked for on another thread and before the loop starts. It must be remembered:
  // run() still reports kReady, then ends with the given code 3.
  std::thread quitter([&] { shell.exit(3); });
  quitter.join();
  EXPECT_EQ(shell.run([&](App&, const RunEvent& e) { events.push_back(e.kind); }), 3);
  EXPECT_THAT(events, ElementsAre(RunEvent::Kind::kReady, RunEvent::Kind::kExitRequested, RunEvent::Kind::kExit));

  // Once the loop is over, a thread asking for the main thread is let go and its work dropped.
  bool ran_after = false;
  // If post_and_wait() kept waiting for a loop that has ended, the join below would never return.
  std::thread late([&] { shell.post_and_wait([&] { ran_after = true; }); });
  late.join();
  EXPECT_EQ(shell.drain(), 0);
  EXPECT_FALSE(ran_after);
}

// Implements the notification module without showing anything, so a test can register it and leave
// the desktop alone.
class SilentNotifications final : public NotificationModule {
 public:
  void show(Notification) override {}
};

// The page API scripts come from the builder (the configuration) alone: registering the services
// whose scripts they are adds nothing, and leaving one out takes nothing away.
TEST(FakeShell, PagesGetExactlyTheConfigurationsPageApiScriptsBeforeTheirOwn) {
  auto own_window = [](App& app) -> std::expected<void, std::string> {
    auto made = app.create_window(WindowOptions{.label = "main", .page_scripts = {"/* own */"}});
    if (!made) return std::unexpected(made.error().to_string());
    return {};
  };
  // Builds a shell, runs its setup and returns the scripts of the window made there. The result is
  // a copy, since the shell and its window are destroyed on return.
  auto scripts_of = [&](AppBuilder builder) {
    builder.setup(own_window);
    auto built = FakeShell::build(std::move(builder));
    EXPECT_TRUE(built.has_value());
    EXPECT_TRUE((*built)->run_setup().has_value());
    return (*built)->fake_window("main")->options().page_scripts;
  };

  std::vector<std::string> built_in;
  for (const auto& script : config::shell_global_api_scripts()) built_in.emplace_back(script.source);
  // Pins the number of scripts in the configuration, so adding or removing one there means
  // changing this line as well.
  ASSERT_EQ(built_in.size(), 4u);
  // A window's own scripts come after the API scripts, and since whole lists are compared, the
  // order is checked too.
  built_in.push_back("/* own */");

  AppBuilder with_services;
  with_services.service(std::make_shared<SilentNotifications>())
      .service(make_shell_open_service([](std::string_view) -> std::expected<void, std::string> { return {}; }))
      .service(std::make_shared<EchoModule>());
  EXPECT_EQ(scripts_of(std::move(with_services)), built_in);
  // A builder with no services and no scripts set gets the configuration's scripts by default.
  EXPECT_EQ(scripts_of(AppBuilder()), built_in);

  AppBuilder given;
  // Scripts given to the builder replace the default ones instead of adding to them, so only
  // "core" and the window's own script remain.
  given.global_api_scripts({config::GlobalApiScript{"core", "/* core */"}}).service(std::make_shared<SilentNotifications>());
  EXPECT_THAT(scripts_of(std::move(given)), ElementsAre("/* core */", "/* own */"));
}

TEST(Shell, DocumentUrlsFromArgs) {
  EXPECT_THAT(document_urls_from_args({"/usr/bin/korvi", "--background", "a b.docx", "/tmp/x/../c.txt", "-v"}, "/home/u"),
              ElementsAre("file:///home/u/a%20b.docx", "file:///tmp/c.txt"));
  // A path in the first position counts as the program's name even if it looks like a document, so
  // nothing is returned.
  EXPECT_TRUE(document_urls_from_args({"/tmp/doc.txt"}, "/").empty());
}

}  // namespace
}  // namespace shell
