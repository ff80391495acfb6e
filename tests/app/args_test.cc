/*
 * Checks how a command's arguments are read out of the body of a page's call: which JSON values a
 * C++ type takes, and the exact error text for those it refuses. The requests are built by hand
 * with json_call and bytes_call, so read_arg, Args and state_for run here without a dispatcher.
 * Error texts are compared whole, because the page receives them as they are. The last test also
 * builds a FakeShell, since state_for looks its object up through the request's app pointer.
 */
#include "app/args.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"
#include "shell/fake/fake_shell.h"

namespace app {
namespace {

// The body is handed on as unparsed text, so a test can pass JSON that is not an object, such as
// "[3]" or "null". The app pointer is left alone; StateFor sets it itself.
shell::InvokeRequest json_call(std::string command, std::string body) {
  shell::InvokeRequest call;
  call.command = std::move(command);
  call.body = shell::InvokeBody::from_json(std::move(body));
  return call;
}

shell::InvokeRequest bytes_call(std::string command, std::vector<std::uint8_t> bytes) {
  shell::InvokeRequest call;
  call.command = std::move(command);
  call.body = shell::InvokeBody::from_bytes(std::move(bytes));
  return call;
}

// What each reader makes of the value under "v": the value as JSON text on success, else the whole
// error text.
template <class T>
std::string outcome(std::string_view value_json) {
  // Doubled braces are fmt's escape for one brace, so the value 7 becomes {"v":7}. The value goes
  // in as raw JSON, which is why string cases in the table carry their own quotes.
  auto call = json_call("cmd", fmt::format(R"({{"v":{}}})", value_json));
  auto v = read_arg<T>(call, "v");
  if (!v) return v.error();
  return platform::json::to_text(*v);
}

// Fits only calls made through outcome(), which fixes the key to "v" and the command to "cmd".
constexpr std::string_view kPrefix = "invalid args `v` for command `cmd`: ";

TEST(ArgsTest, TypeTable) {
  struct Case {
    // The instantiations of outcome() share this signature whatever their T, so one table can mix
    // the types.
    std::string (*read)(std::string_view);
    std::string_view value;
    std::string_view expected;  // a JSON text, or the message after kPrefix when it starts with '!'
  };
  using Bytes = std::vector<std::uint8_t>;
  using I64s = std::vector<std::int64_t>;
  // The rows sit on the edges of the ranges: 4294967295 is the largest u32, and 4294967296 is the
  // first number refused. An integer outside the range is an "invalid value", while a wrong kind
  // of JSON is an "invalid type". A number written with a fraction counts as the wrong kind even
  // when it is whole, as 2.0 shows for i64. In lists the message names the offending element and
  // the element type, not the list.
  const Case cases[] = {
      {outcome<std::string>, R"("a\u00e9")", "\"a\u00e9\""},
      {outcome<std::string>, "7", "!invalid type: integer `7`, expected a string"},
      {outcome<std::string>, "null", "!invalid type: null, expected a string"},
      {outcome<std::uint32_t>, "0", "0"},
      {outcome<std::uint32_t>, "4294967295", "4294967295"},
      {outcome<std::uint32_t>, "-1", "!invalid value: integer `-1`, expected u32"},
      {outcome<std::uint32_t>, "1.5", "!invalid type: floating point `1.5`, expected u32"},
      {outcome<std::uint32_t>, R"("7")", "!invalid type: string \"7\", expected u32"},
      {outcome<std::uint32_t>, "4294967296", "!invalid value: integer `4294967296`, expected u32"},
      {outcome<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {outcome<std::int64_t>, "9223372036854775807", "9223372036854775807"},
      {outcome<std::int64_t>, "9223372036854775808", "!invalid value: integer `9223372036854775808`, expected i64"},
      {outcome<std::int64_t>, "2.0", "!invalid type: floating point `2.0`, expected i64"},
      {outcome<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {outcome<std::uint64_t>, "-3", "!invalid value: integer `-3`, expected u64"},
      {outcome<bool>, "true", "true"},
      {outcome<bool>, "1", "!invalid type: integer `1`, expected a boolean"},
      {outcome<Bytes>, "[0,1,255]", "[0,1,255]"},
      {outcome<Bytes>, "[]", "[]"},
      {outcome<Bytes>, "[1,256]", "!invalid value: integer `256`, expected u8"},
      {outcome<Bytes>, "[1,-1]", "!invalid value: integer `-1`, expected u8"},
      {outcome<Bytes>, R"("abc")", "!invalid type: string \"abc\", expected a sequence"},
      {outcome<I64s>, "[-1,300,9223372036854775807]", "[-1,300,9223372036854775807]"},
      {outcome<I64s>, "[1,9223372036854775808]", "!invalid value: integer `9223372036854775808`, expected i64"},
      {outcome<I64s>, "[1,1.5]", "!invalid type: floating point `1.5`, expected i64"},
      {outcome<I64s>, "{}", "!invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    std::string expected(c.expected);
    // For example "!invalid type: null, expected a string" loses its mark and becomes kPrefix
    // followed by "invalid type: null, expected a string".
    if (expected.starts_with('!')) expected = std::string(kPrefix) + expected.substr(1);
    EXPECT_EQ(c.read(c.value), expected) << c.value;
  }
}

struct Config {
  std::int64_t workspace_id = 0;
  std::string name;
};
// The unnamed Tag parameter carries no data; its type alone selects this overload for Config. The
// record ties the page's spelling workspaceId to the member workspace_id, and error texts use the
// page's spelling.
constexpr auto json_record(platform::json::Tag<Config>) {
  namespace json = platform::json;
  return json::record<Config>("Config", json::required("workspaceId", &Config::workspace_id),
                              json::required("name", &Config::name));
}

TEST(ArgsTest, RecordArgument) {
  // The keys come in the opposite order to the record's fields, which must not matter.
  auto ok = read_arg<Config>(json_call("file_sync_enable", R"({"config":{"name":"W","workspaceId":4}})"), "config");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->workspace_id, 4);
  EXPECT_EQ(ok->name, "W");

  auto missing = read_arg<Config>(json_call("file_sync_enable", R"({"config":{"name":"W"}})"), "config");
  EXPECT_EQ(missing.error(), "invalid args `config` for command `file_sync_enable`: missing field `workspaceId`");
}

TEST(ArgsTest, MissingKeyRawBodyAndNonObjects) {
  struct Case {
    shell::InvokeRequest call;
    std::string_view expected;
  };
  // Keys are matched with their case, so "Count" does not serve for "count". JSON that is not an
  // object gives the same text as an object without the key. A bytes payload has a text of its
  // own, even when it is empty.
  Case cases[] = {
      {json_call("set_badge_count", "{}"),
       "invalid args `count` for command `set_badge_count`: command set_badge_count missing required key count"},
      {json_call("set_badge_count", R"({"Count":3})"),
       "invalid args `count` for command `set_badge_count`: command set_badge_count missing required key count"},
      {json_call("set_badge_count", "[3]"),
       "invalid args `count` for command `set_badge_count`: command set_badge_count missing required key count"},
      {json_call("set_badge_count", "null"),
       "invalid args `count` for command `set_badge_count`: command set_badge_count missing required key count"},
      {json_call("set_badge_count", "3"),
       "invalid args `count` for command `set_badge_count`: command set_badge_count missing required key count"},
      {bytes_call("set_badge_count", {1, 2, 3}),
       "invalid args `count` for command `set_badge_count`: command set_badge_count expected a value for key count "
       "but the IPC call used a bytes payload"},
      {bytes_call("set_badge_count", {}),
       "invalid args `count` for command `set_badge_count`: command set_badge_count expected a value for key count "
       "but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases) {
    auto count = read_arg<std::uint32_t>(c.call, "count");
    ASSERT_FALSE(count.has_value()) << c.call.body.json;
    EXPECT_EQ(count.error(), c.expected) << c.call.body.json;
  }
}

TEST(ArgsTest, SeveralKeysFromOneBody) {
  // The body has a key that nobody reads, "extra", which must not disturb the others. The reads
  // below follow another order than the body's.
  auto call = json_call("file_sync_decide", R"({"keep":false,"key":"h1","workspaceId":-2,"extra":[1.5]})");
  auto args = Args::of(call);
  EXPECT_EQ(args.read<std::int64_t>("workspaceId").value(), -2);
  EXPECT_EQ(args.read<std::string>("key").value(), "h1");
  EXPECT_EQ(args.read<bool>("keep").value(), false);
  EXPECT_EQ(args.read<bool>("paused").error(),
            "invalid args `paused` for command `file_sync_decide`: command file_sync_decide missing required key "
            "paused");
}

TEST(ArgsTest, LargeByteListStaysExact) {
  std::vector<std::uint8_t> bytes(1 << 16);
  // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. As 7 is odd, a run of 256
  // elements covers all byte values, so one-, two- and three-digit numbers occur in the list.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  auto call = json_call("save_downloaded_bytes",
                        R"({"filename":"a.bin","bytes":)" + platform::json::to_text(bytes) + "}");
  auto read = read_arg<std::vector<std::uint8_t>>(call, "bytes");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, bytes);
}

struct SyncLike {
  static constexpr std::string_view kStateName = "sync";
  int n = 0;
};
struct LocalLike {
  static constexpr std::string_view kStateName = "local";
};

TEST(ArgsTest, StateFor) {
  shell::AppBuilder builder;
  // State has to be added before build(), which takes the builder over.
  builder.manage(std::make_shared<SyncLike>(SyncLike{5}));
  auto app = shell::fake::FakeShell::build(std::move(builder));
  ASSERT_TRUE(app.has_value()) << app.error();

  auto call = json_call("file_sync_now", "{}");
  call.app = app->get();
  auto sync = state_for<SyncLike>(call);
  ASSERT_TRUE(sync.has_value()) << sync.error();
  EXPECT_EQ((*sync)->n, 5);

  // LocalLike was not given to the builder, so its kStateName appears in the error together with
  // the command of this request.
  call.command = "local_pending";
  EXPECT_EQ(state_for<LocalLike>(call).error(), "state `local` is not registered for command `local_pending`");
  // Without an app the lookup ends in the same text, even for SyncLike, which is registered.
  call.app = nullptr;
  EXPECT_EQ(state_for<SyncLike>(call).error(), "state `sync` is not registered for command `local_pending`");
}

}  // namespace
}  // namespace app
