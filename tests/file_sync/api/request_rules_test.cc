// The request rules that need no server: error codes and texts, the status mapping, the 429 wait,
// the transfer time-out and the stamp rule.
#include <gtest/gtest.h>

#include "file_sync/api/http_sync_api.h"
#include "file_sync/api/sync_error.h"

namespace file_sync {
namespace {

TEST(SyncErrorTest, CodesAndMessages) {
  struct Case {
    SyncError error;
    std::string code;
    std::string message;
  };
  // Api brings its own code and message, Offline and Local have a fixed code but carry their text,
  // and the remaining kinds have both fixed.
  const Case cases[] = {
      {Offline{"no route"}, "offline", "no route"},
      {Revoked{}, "revoked", "This computer was removed."},
      {NoAccess{}, "no_access", "No access to Documents in this workspace."},
      {Api{"changed", "It changed.", nullptr, 409}, "changed", "It changed."},
      {Local{"open x: No such file"}, "local", "open x: No such file"},
      {Stopped{}, "stopped", "Stopped."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_code(c.error), c.code);
    EXPECT_EQ(error_message(c.error), c.message);
  }
}

// Builds the response by hand, so no server is needed. The URL has a default but matters to
// check_status: a 403 is judged by the address that gave it.
platform::http::Response answer(std::uint16_t status, std::string body = "",
                                std::string url = "http://127.0.0.1:1/api/documents-sync/v1/tree") {
  platform::http::Response r;
  r.status = status;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(CheckStatusTest, MapsAnswersToErrors) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string url;
    std::string code;     // error_code, or "" for success
    std::string message;  // error_message
  };
  const std::string api = "http://h/api/documents-sync/v1/tree";
  // Statuses 200 to 399 pass, and 100 does not. A 403 without a body means no_access at the
  // service's own address but refused at a storage address, even one whose path begins much like
  // the service's. A code or message in the JSON body replaces the one derived from the status,
  // provided it is a string: {"error":7} still gives refused.
  const Case cases[] = {
      {200, "", api, "", ""},
      {204, "", api, "", ""},
      {302, "", api, "", ""},
      {399, "", api, "", ""},
      {401, "", "http://storage/x", "revoked", "This computer was removed."},
      {403, "", api, "no_access", "No access to Documents in this workspace."},
      {403, "", "http://storage/api/documents-sync", "refused", "Korvi answered 403"},
      {403, R"({"error":"denied","message":"Nope"})", "http://storage/obj", "denied", "Nope"},
      {404, "", api, "not_found", "Korvi answered 404"},
      {409, R"({"error":"changed","file":{}})", api, "changed", "Korvi answered 409"},
      {413, R"({"error":"too_large","message":"Too big."})", api, "too_large", "Too big."},
      {423, "", api, "locked", "Korvi answered 423"},
      {507, "", api, "storage_full", "Korvi answered 507"},
      {500, "<html>oops</html>", api, "server", "Korvi answered 500"},
      {502, "", api, "server", "Korvi answered 502"},
      {429, "", api, "refused", "Korvi answered 429"},
      {418, "", api, "refused", "Korvi answered 418"},
      {100, "", api, "refused", "Korvi answered 100"},
      {400, R"({"error":7,"message":["x"]})", api, "refused", "Korvi answered 400"},
      {409, R"([{"error":"changed"}])", api, "changed", "Korvi answered 409"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body << " " << c.url);
    auto result = check_status(answer(c.status, c.body, c.url));
    // A successful result holds no error, so the checks below must not run for these rows.
    if (c.code.empty()) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_code(result.error()), c.code);
    EXPECT_EQ(error_message(result.error()), c.message);
    // as_api gives null for the other kinds, such as Revoked for 401, which have no status to
    // compare.
    if (const Api* api_error = as_api(result.error())) {
      EXPECT_EQ(api_error->status, c.status);
    }
  }
}

// The body of a refused call stays available, so that a caller who gets a 409 can read the
// service's current file record out of the error itself. A body that is not JSON becomes null, and
// reading a file from it gives no value instead of failing.
TEST(CheckStatusTest, KeepsTheBodyWholeAndNullWhenNotJson) {
  auto changed = check_status(answer(409, R"({"error":"changed","file":{"id":3,"folder_id":null,"name":"a",)"
                                           R"("size":1,"version":4}})"));
  ASSERT_FALSE(changed.has_value());
  ASSERT_NE(as_api(changed.error())->body.find("file"), nullptr);
  auto file = read_remote_file_value(changed.error());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->id, 3);
  EXPECT_EQ(file->version, 4);

  auto html = check_status(answer(500, "<html>"));
  ASSERT_FALSE(html.has_value());
  EXPECT_TRUE(as_api(html.error())->body.is_null());
  EXPECT_FALSE(read_remote_file_value(html.error()).has_value());
  EXPECT_FALSE(read_remote_file_value(Offline{"x"}).has_value());
  // The id is a string here, so the record is refused as a whole, just as read_remote_file refuses
  // it.
  auto bad_file = check_status(answer(409, R"({"file":{"id":"3"}})"));
  EXPECT_FALSE(read_remote_file_value(bad_file.error()).has_value());
}

TEST(RetryAfterTest, WaitsAsTheHeaderSays) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t seconds;
  };
  // A readable number is held between 1 and 30, so 0 waits 1 second and 31 waits 30. A missing or
  // unreadable value waits 5. The largest 64-bit number still parses and is capped at 30, while
  // one more overflows and counts as unreadable. Blanks around the number and a single plus sign
  // are accepted.
  const Case cases[] = {
      {std::nullopt, 5}, {"0", 1},     {"1", 1},      {"7", 7},          {"30", 30},
      {"31", 30},        {"120", 30},  {" +7 ", 7},   {"\t7\t", 7},      {"+0", 1},
      {"7s", 5},         {"-3", 5},    {"+", 5},      {"-", 5},          {"", 5},
      {"   ", 5},        {"++7", 5},   {"7 8", 5},    {"1.5", 5},        {"Wed, 21 Oct 2015 07:28:00 GMT", 5},
      {"18446744073709551615", 30},    {"18446744073709551616", 5},     {"7\x80", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    platform::http::Response r = answer(429);
    // The row without a value sends neither header, otherwise the 9 below would be used in place
    // of the default.
    if (c.value) {
      r.headers.push_back({"retry-after", *c.value, false});
      r.headers.push_back({"Retry-After", "9", false});  // only the first one counts
    }
    EXPECT_EQ(retry_after_seconds(r), c.seconds);
  }
}

// The size is divided by 65536, rounding down, and the hour is the lower bound. 3601 times 65536
// is 235,995,136, so that is the first size to get more than an hour; one byte less still gives
// 3600.
TEST(TransferTimeoutTest, OneHourOrOneSecondPer64KiB) {
  EXPECT_EQ(transfer_timeout(0), std::chrono::seconds(3600));
  EXPECT_EQ(transfer_timeout(10 << 20), std::chrono::seconds(3600));
  EXPECT_EQ(transfer_timeout(235'995'135), std::chrono::seconds(3600));
  EXPECT_EQ(transfer_timeout(235'995'136), std::chrono::seconds(3601));
  EXPECT_EQ(transfer_timeout(std::uint64_t{1} << 30), std::chrono::seconds(16384));
}

// An empty stamp passes. A percent escape such as a%20 is refused like the blank it stands for,
// because the percent sign itself is no letter or digit.
TEST(StampTest, OnlyAsciiLettersAndDigitsAreSent) {
  EXPECT_TRUE(stamp_is_sendable("abcXYZ019"));
  EXPECT_TRUE(stamp_is_sendable(""));
  for (std::string_view bad : {"a-b", "a b", "caf\xc3\xa9", "a/b", "a?b", "a%20"}) {
    EXPECT_FALSE(stamp_is_sendable(bad)) << bad;
  }
}

}  // namespace
}  // namespace file_sync
