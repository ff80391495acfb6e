// The libcurl client behind platform/http.h. One easy handle per request in flight; finished handles
// go back to a small pool so that their connections are reused by the next request (the engine's
// upload threads each take their own handle).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/http.h"

namespace platform::http {
namespace {

// Only `text` is folded, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c |= 0x20;
    if (c != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

// The method goes into the request line as it stands, so spaces and line breaks must not get
// through. Lower-case "get" is refused too.
bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Everything one transfer's callbacks need; lives on the stack of send().
struct Transfer {
  CURL* curl = nullptr;
  // Not owned; the caller's request outlives the transfer because send() blocks.
  const Request* request = nullptr;
  Response response;
  // The head of the final answer (not of a 1xx one) arrived up to its empty line.
  bool head_complete = false;
  // Decided at the first body byte: does the body go to the sink?
  std::optional<bool> streaming;
  // Why a callback stopped the transfer. perform() returns it ahead of libcurl's own, more general
  // error.
  std::optional<Error> callback_error;
  // Bytes taken from the body source so far; it never passes the declared length.
  uint64_t sent = 0;
};

// Receives one header line per call. Returning anything but `n` would make libcurl abort, so lines
// that are skipped still return `n`. The status line of an answer after a followed redirect resets
// the headers as well.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: the headers of an earlier (1xx) answer are not this answer's.
    t->response.headers.clear();
    t->head_complete = false;
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The empty line ends the head. perform() needs this mark to tell an answer with a damaged body
  // from one whose headers were cut off.
  if (line.empty()) {
    t->head_complete = true;
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Headers past the first 1000 are dropped without failing the request, which bounds the memory
  // an answer can claim here. Repeated names stay separate entries.
  if (t->response.headers.size() < 1000) {
    t->response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value), false});
  }
  return n;
}

// Returning 0 for a non-empty chunk makes libcurl stop the transfer; callback_error is set first
// so that the cause is not lost.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The status is known by the time body bytes arrive. The choice is stored, so all chunks of the
  // body go the same way.
  if (!t->streaming) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->streaming = t->request->sink != nullptr && status >= 200 && status <= 299;
  }
  if (*t->streaming) {
    auto written = t->request->sink->write(std::string_view(data, n));
    if (!written) {
      t->callback_error = Error{ErrorKind::kSink, std::move(written.error())};
      return 0;
    }
    return n;
  }
  // With a cap of 10 and 8 bytes held, a chunk of 2 fits and one of 3 fails the whole request. No
  // shortened body is returned in that case.
  if (t->response.body.size() + n > t->request->max_buffered_body) {
    t->callback_error = Error{ErrorKind::kTransport, "the answer's body is too large"};
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto& stream = std::get<StreamBody>(t->request->body);
  // Cannot wrap, because a read larger than `want` is rejected below. With 8 of 10 bytes sent, the
  // source is asked for at most 2 whatever the buffer size. Once nothing remains, 0 tells libcurl
  // the upload is done, and the source is not asked again.
  const uint64_t remaining = stream.length - t->sent;
  if (remaining == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, size * count));
  auto got = stream.source->read(std::span<char>(buffer, want));
  if (!got) {
    t->callback_error = Error{ErrorKind::kTransport, std::move(got.error())};
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > want) {
    // The body must be exactly as long as declared: a short source fails the request rather than
    // leaving the server waiting for bytes that never come.
    t->callback_error =
        Error{ErrorKind::kTransport, *got == 0 ? "the request body ended before its declared length"
                                               : "the request body source overran its buffer"};
    return CURL_READFUNC_ABORT;
  }
  t->sent += *got;
  return *got;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientSettings settings) : settings_(std::move(settings)) {}
  // Frees idle handles only; one in use belongs to its send(), so no call may still be running
  // here.
  ~CurlClient() override {
    for (CURL* c : pool_) curl_easy_cleanup(c);
  }

  std::expected<Response, Error> send(const Request& request) override {
    // The checks from here to the stream test run before a handle is taken, so a request refused
    // by them causes no network traffic.
    if (!starts_with_nocase(request.url, "http://") && !starts_with_nocase(request.url, "https://")) {
      return std::unexpected(Error{ErrorKind::kRefused, "only http and https URLs are allowed"});
    }
    if (!valid_method(request.method)) {
      return std::unexpected(Error{ErrorKind::kRefused, "invalid request method"});
    }
    // perform() joins name and value into plain text lines, so a line break has to be caught here.
    // The error text carries the name only, never the value, which may be sensitive.
    for (const Header& h : request.headers) {
      if (!valid_header(h)) {
        return std::unexpected(Error{ErrorKind::kRefused, "invalid header value for " + safe_name(h.name)});
      }
    }
    if (const auto* stream = std::get_if<StreamBody>(&request.body); stream && !stream->source) {
      return std::unexpected(Error{ErrorKind::kRefused, "streamed body without a source"});
    }

    CURL* curl = take_handle();
    if (!curl) return std::unexpected(Error{ErrorKind::kRefused, "could not create an HTTP handle"});
    auto result = perform(curl, request);
    // Must follow perform(): the reset inside wipes what libcurl knows about this exchange, and
    // another thread may take the handle right after.
    give_back(curl);
    return result;
  }

 private:
  // The name may be the very part that failed the check, so control characters become '?' ("X",
  // line feed, "Y" gives "X?Y") and the text stops at 64 bytes.
  static std::string safe_name(std::string_view name) {
    std::string out;
    for (char c : name.substr(0, 64)) {
      out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    return out;
  }

  CURL* take_handle() {
    {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        // Takes the handle returned last, whose connections are the likeliest to be still open.
        CURL* c = pool_.back();
        pool_.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* curl) {
    // The reset drops all options, including pointers to perform()'s finished stack frame, but
    // keeps open connections for reuse. It runs before the handle becomes visible to other
    // threads.
    curl_easy_reset(curl);
    std::lock_guard lock(pool_mu_);
    // Limits idle handles, not parallel requests: if 12 finish together, 8 are kept and 4 are
    // freed.
    if (pool_.size() < 8) {
      pool_.push_back(curl);
      return;
    }
    curl_easy_cleanup(curl);
  }

  std::expected<Response, Error> perform(CURL* curl, const Request& request) {
    Transfer t;
    t.curl = curl;
    t.request = &request;
    t.response.url = request.url;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(std::max(request.max_redirects, 0)));
    const std::chrono::seconds stall =
        request.stall_timeout.count() > 0 ? request.stall_timeout : settings_.stall_timeout;
    if (stall.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    // libcurl applies the stall limit only once the connection is made, so a peer that takes the
    // connection and never answers the TLS handshake would be waited on for the whole connect limit:
    // the stall limit bounds making the connection too.
    std::chrono::milliseconds connect_limit = settings_.connect_timeout;
    if (stall.count() > 0) connect_limit = std::min<std::chrono::milliseconds>(connect_limit, stall);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);

    struct curl_slist* headers = nullptr;
    for (const Header& h : request.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // A server that ignores "Expect: 100-continue" would cost every upload a second's wait.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    if (const auto* bytes = std::get_if<std::string>(&request.body)) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes->data());
      if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(stream->length));
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &t);
      if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (t.callback_error) return std::unexpected(std::move(*t.callback_error));
    if (request.max_redirects > 0) {
      char* effective = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        t.response.url = effective;
      }
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
      std::string message = curl_easy_strerror(code);
      if (errbuf[0] != '\0') message = errbuf;
      // The answer itself came; only its kept body is incomplete. A 401 whose body was cut short is
      // still a 401.
      const bool kept_body = !request.sink || status < 200 || status > 299;
      // A success may only stand for a request whose own body went out whole.
      const auto* stream = std::get_if<StreamBody>(&request.body);
      const bool request_sent = !stream || t.sent == stream->length || status >= 400;
      if (t.head_complete && kept_body && request_sent && status >= 200 && status <= 999) {
        t.response.status = static_cast<uint16_t>(status);
        t.response.body_error = std::move(message);
        return std::move(t.response);
      }
      const bool refused = code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT;
      return std::unexpected(Error{refused ? ErrorKind::kRefused : ErrorKind::kTransport, std::move(message)});
    }
    if (status < 100 || status > 999) {
      return std::unexpected(Error{ErrorKind::kTransport, "the answer has no valid status"});
    }
    t.response.status = static_cast<uint16_t>(status);
    return std::move(t.response);
  }

  // Constant after construction, so parallel send() calls read it without the lock.
  const ClientSettings settings_;
  std::mutex pool_mu_;
  std::vector<CURL*> pool_;  // Guarded by pool_mu_.
};

}  // namespace

void initialize_curl() {
  // Threads that arrive during the first call wait until the set-up has finished, so none goes on
  // with a half-initialised libcurl.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<Client> make_curl_http_client(ClientSettings settings) {
  // Has to happen before the client creates its first handle.
  initialize_curl();
  return std::make_shared<CurlClient>(std::move(settings));
}

}  // namespace platform::http
