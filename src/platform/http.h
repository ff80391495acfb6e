// A small blocking HTTP client: one request in, one answer out, on the calling thread.
//
// What it guarantees to its users (the file sync client above all):
// - only http and https are spoken, for the request itself and for redirects; redirects are
//   followed only when a request asks for it (Request::max_redirects), otherwise a 3xx answer
//   comes back as it is;
// - header names and values holding control characters make the client refuse the request before
//   anything is sent (kind kRefused);
// - a header marked sensitive is never written to any log or error text;
// - a request body is either bytes held in the request or a stream read while sending, with a
//   length declared up front;
// - a 2xx answer's body may be streamed to a ResponseSink; every other answer's body is kept in
//   Response::body, up to Request::max_buffered_body bytes (more fails the request, so no answer can
//   exhaust memory);
// - an answer whose status and headers arrived whole but whose kept body did not (cut short, timed
//   out) is still returned, with Response::body_error saying why: the status decides what the answer
//   means, and only a caller that reads the body has to fail. A streamed body that fails fails send().
//
// A client is shareable: send() may be called from several threads at once, each call uses its own
// connection state. The real implementation (make_curl_http_client) lives in korvi_platform_linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
  // Kept out of logs and error texts (tokens, signatures).
  bool sensitive = false;
};

// Streams a request body. Called from the thread that runs send(); a source is used by one request
// only. read() fills at most `buffer.size()` bytes and returns how many it placed, 0 at the end, or a
// description of the failure, which fails the request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::expected<size_t, std::string> read(std::span<char> buffer) = 0;
};

// A streamed request body: `length` bytes are declared (Content-Length) and must be delivered; a
// source that ends early fails the request.
struct StreamBody {
  BodySource* source = nullptr;  // not owned; must outlive send()
  uint64_t length = 0;
};

// Receives the body of a 2xx answer as it arrives. An error from write() stops the transfer at once
// and is returned from send() as kind kSink with that text.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual std::expected<void, std::string> write(std::string_view chunk) = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  std::vector<Header> headers;
  // No body, bytes, or a stream.
  std::variant<std::monostate, std::string, StreamBody> body;
  // The whole exchange, from the start of the connection to the last byte; zero means none.
  std::chrono::milliseconds timeout{0};
  // Where the body of a 2xx answer goes; null keeps it in Response::body.
  ResponseSink* sink = nullptr;
  // Cap on a body kept in memory; a longer one fails the request (kind kTransport).
  uint64_t max_buffered_body = uint64_t{1} << 30;
  // Redirects followed, to http and https URLs only; zero returns a 3xx answer as it is.
  int max_redirects = 0;
  // Aborts the exchange once no byte at all has moved for this long (a peer that accepted the
  // connection and then went silent); making the connection, the TLS handshake included, may take
  // no longer than this either. Zero means never.
  std::chrono::seconds stall_timeout{0};

  // A request with a streamed body cannot be sent twice.
  bool can_repeat() const { return !std::holds_alternative<StreamBody>(body); }
};

struct Response {
  uint16_t status = 0;
  std::string url;  // the URL that answered: the request's own, or the last redirect's target
  // In arrival order, names as sent. Only the headers of the final answer (not of 1xx ones).
  std::vector<Header> headers;
  // The body, unless it went to the request's sink.
  std::string body;
  // Set when the body could not be read whole; `body` then holds only what arrived.
  std::optional<std::string> body_error;

  // The first value of header `name` (compared without regard to ASCII case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind {
  kRefused,    // the request could not be built: bad URL, scheme, header text; nothing was sent
  kTransport,  // connection, TLS, time-out, a body cut short or too long, a failing body source
  kSink,       // the response sink refused a chunk; message is the sink's own text
};

struct Error {
  ErrorKind kind = ErrorKind::kTransport;
  std::string message;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual std::expected<Response, Error> send(const Request& request) = 0;
};

struct ClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  // The stall limit (Request::stall_timeout) of a request that sets none; zero means never.
  std::chrono::seconds stall_timeout{0};
};

// True when a header name is a token and its value holds no control character (bytes 0-8, 10-31,
// 127); tab is allowed inside values. Clients refuse requests with headers that fail this.
bool valid_header(const Header& header);

// The standard reason phrase of an HTTP status ("Not Found" for 404); empty for a status without
// one.
std::string_view reason_phrase(int status);

// Sets libcurl up for the process. Call it early in main, before other threads start; it runs once
// however often it is called, and make_curl_http_client calls it too.
void initialize_curl();

// The libcurl client.
std::shared_ptr<Client> make_curl_http_client(ClientSettings settings);

}  // namespace platform::http
