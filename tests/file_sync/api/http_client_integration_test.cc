// The libcurl client's own guarantees, against raw answers of the fake service.
#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/fake_sync_service.h"

namespace platform::http {
namespace {

using test_support::Fault;

class CollectingSink final : public ResponseSink {
 public:
  std::expected<void, std::string> write(std::string_view chunk) override {
    if (data.size() + chunk.size() > limit) return std::unexpected(std::string("sink full"));
    data.append(chunk);
    return {};
  }
  std::string data;
  size_t limit = SIZE_MAX;
};

class HttpClientTest : public testing::Test {
 protected:
  Request get(std::string path = "/x") {
    Request r;
    r.url = service_.storage_base() + path;
    r.timeout = std::chrono::seconds(10);
    return r;
  }
  test_support::FakeSyncService service_;
  std::shared_ptr<Client> client_ = make_curl_http_client({"test-agent", std::chrono::seconds(5)});
};

TEST_F(HttpClientTest, RefusesRequestsItMustNotSend) {
  struct Case {
    std::string what;
    Request request;
  };
  Request file_url = get();
  file_url.url = "file:///etc/passwd";
  Request ftp = get();
  ftp.url = "ftp://127.0.0.1/x";
  Request bad_method = get();
  bad_method.method = "GET /y HTTP/1.1\r\nX:";
  Request cr_value = get();
  cr_value.headers.push_back({"X-A", "a\rb", false});
  Request bad_name = get();
  bad_name.headers.push_back({"X A", "v", false});
  Request del_value = get();
  del_value.headers.push_back({"X-A", "a\x7f", true});
  const Case cases[] = {{"file URL", file_url},     {"ftp URL", ftp},          {"method", bad_method},
                        {"CR in a value", cr_value}, {"space in a name", bad_name}, {"DEL", del_value}};
  for (const Case& c : cases) {
    auto result = client_->send(c.request);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().kind, ErrorKind::kRefused) << c.what;
  }
  EXPECT_TRUE(service_.calls().empty());
  EXPECT_TRUE(valid_header({"X-A", "tab\tinside", false}));
}

TEST_F(HttpClientTest, AnswersAndTheirBodies) {
  // Headers of an interim answer are not the final answer's; a 3xx is returned, not followed.
  service_.add_fault({}, Fault::raw("HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
                                    "HTTP/1.1 302 Found\r\nLocation: /y\r\nX-Late: 2\r\nContent-Length: 3\r\n\r\nabc"));
  auto redirect = client_->send(get());
  ASSERT_TRUE(redirect.has_value()) << redirect.error().message;
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->header("x-late"), "2");
  EXPECT_EQ(redirect->header("X-Early"), std::nullopt);
  EXPECT_EQ(redirect->body, "abc");
  EXPECT_EQ(service_.calls().size(), 1u);

  // Only a 2xx body goes to the sink; an error body stays in the answer.
  CollectingSink sink;
  Request streamed = get();
  streamed.sink = &sink;
  service_.add_fault({}, Fault::answer(500, "{\"error\":\"x\"}"));
  auto failed = client_->send(streamed);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->body, "{\"error\":\"x\"}");
  EXPECT_TRUE(sink.data.empty());
  service_.add_fault({}, Fault::content("0123456789"));
  ASSERT_TRUE(client_->send(streamed).has_value());
  EXPECT_EQ(sink.data, "0123456789");

  // A kept body cut short still gives the answer, marked; a streamed one fails the request.
  service_.add_fault({}, Fault::cut_body("{\"err", 100, 503));
  auto cut = client_->send(streamed);
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  EXPECT_EQ(cut->status, 503);
  EXPECT_EQ(cut->body, "{\"err");
  EXPECT_TRUE(cut->body_error.has_value());
  sink.data.clear();
  service_.add_fault({}, Fault::cut_body("0123", 100));
  EXPECT_FALSE(client_->send(streamed).has_value());
  EXPECT_EQ(failed->body_error, std::nullopt);

  // A sink that refuses stops the transfer with its reason; a kept body has a cap.
  sink.data.clear();
  sink.limit = 4;
  service_.add_fault({}, Fault::content(std::string(1 << 20, 'x')));
  auto refused = client_->send(streamed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kSink);
  EXPECT_EQ(refused.error().message, "sink full");
  Request capped = get();
  capped.max_buffered_body = 100;
  service_.add_fault({}, Fault::answer(404, std::string(1000, 'y')));
  auto too_long = client_->send(capped);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, ErrorKind::kTransport);
}

TEST_F(HttpClientTest, RedirectsAndStallsWhenAsked) {
  // Followed to http(s) targets only when the request says so; the answer names where it came from.
  Request follow = get();
  follow.max_redirects = 3;
  service_.add_fault({}, Fault::raw("HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n"));
  service_.add_fault({}, Fault::content("final"));
  auto followed = client_->send(follow);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "final");
  EXPECT_EQ(followed->url, service_.storage_base() + "/y");
  service_.add_fault({}, Fault::raw("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"));
  auto not_followed = client_->send(follow);  // an error, or the redirect itself, never the file
  if (not_followed.has_value()) {
    EXPECT_EQ(not_followed->status, 302);
  }

  // A peer that goes silent ends the exchange after the stall time, long before its own wait ends.
  Request stalled = get();
  stalled.timeout = std::chrono::seconds(0);
  stalled.stall_timeout = std::chrono::seconds(1);
  service_.add_fault({}, Fault::stall_for(std::chrono::seconds(8)));
  const auto start = std::chrono::steady_clock::now();
  auto gave_up = client_->send(stalled);
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().kind, ErrorKind::kTransport);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

class ShortSource final : public BodySource {
 public:
  explicit ShortSource(std::string data) : data_(std::move(data)) {}
  std::expected<size_t, std::string> read(std::span<char> buffer) override {
    const size_t n = std::min(buffer.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

TEST_F(HttpClientTest, StreamedBodiesHaveTheirDeclaredLength) {
  ShortSource whole("abcdef");
  Request put = get("/upload/none");
  put.method = "PUT";
  put.body = StreamBody{&whole, 6};
  EXPECT_FALSE(put.can_repeat());
  auto sent = client_->send(put);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  ASSERT_EQ(service_.calls().size(), 1u);
  EXPECT_EQ(service_.calls()[0].body, "abcdef");

  ShortSource short_source("abc");
  put.body = StreamBody{&short_source, 6};
  auto cut = client_->send(put);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ErrorKind::kTransport);
}

}  // namespace
}  // namespace platform::http
