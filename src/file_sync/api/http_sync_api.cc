/*
 * Talks to the document sync service over HTTP: each operation builds a path and perhaps a JSON
 * body, sends it through api_request, and turns the answer into a record or a SyncError. Every
 * request, including those to storage, passes through send_with_retry, which waits out status 429,
 * and check_status, which sorts the error answers. File content takes a longer way: a download may
 * be redirected once to storage, and an upload first asks for a target, then streams the file
 * there, and only then is a file or version made from the resulting token. The time of the last
 * tree read is kept under a mutex, because folder deletions send it back.
 */
#include "file_sync/api/http_sync_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "file_sync/api/records_json.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/unicode.h"
#include "platform/url.h"

namespace file_sync {
namespace {

namespace http = platform::http;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Limits the small JSON calls only; file content gets its limit from transfer_timeout.
constexpr milliseconds kRequestTimeout = seconds(60);
// Ends in a slash, so the paths given to api_request start without one.
constexpr std::string_view kApiPath = "/api/documents-sync/v1/";
// An answer the client keeps in memory (a tree, an error page). Far above a 100,000-file tree.
constexpr uint64_t kMaxAnswerBytes = uint64_t{512} << 20;
// Counts the first send too, so a request is repeated at most four times.
constexpr int kMaxSends = 5;

// Every trailing slash goes, because kApiPath brings its own: "host//" becomes "host", and the
// joined URL has a single slash there. Text made only of slashes becomes empty.
std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Guards header values before they are interpreted. Space (0x20) to "~" (0x7e) and tab pass; other
// control characters and bytes from 0x7f up do not. Empty text passes, so callers that need
// content must check for it themselves.
bool is_visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

// Headers a storage target may not choose: they describe the connection and the framing of the body,
// which belong to the HTTP client alone.
bool is_framing_header(std::string_view name) {
  // Header names are case-insensitive in HTTP, so "Content-Length" has to match the lower-case
  // entry here.
  for (std::string_view reserved : {"host", "content-length", "transfer-encoding", "expect", "connection"}) {
    if (platform::equals_ascii_ignoring_case(name, reserved)) return true;
  }
  return false;
}

SyncError offline(std::string message) { return Offline{std::move(message)}; }

// For an answer whose status was a success but whose body could not be read as the expected
// record. The status is therefore fixed at 200, and there is no JSON body for a caller to look
// into.
SyncError unexpected_answer(const std::string& description) {
  return Api{"server", "Unexpected answer from Korvi: " + description, nullptr, 200};
}

// The URL as the parser serializes it, so that the token decision and libcurl see the same text.
std::expected<std::string, SyncError> serialized_url(std::string_view text) {
  auto parsed = platform::url::parse(text);
  // A URL that cannot be parsed is reported as Offline, the same kind of error as a failed
  // connection.
  if (!parsed) return std::unexpected(offline("invalid URL: " + parsed.error().message));
  return parsed->href();
}

std::string hex(const platform::Sha256Digest& digest) { return platform::hex_digest(digest); }

// Opens the file an upload sends and checks that it is the one the caller saw: never through a
// link, and without waiting on a FIFO that was swapped in. Only the descriptor checked here is read.
std::expected<platform::UniqueFd, SyncError> open_expected_file(const std::filesystem::path& path,
                                                                const LocalFileIdentity& expected) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    return std::unexpected(SyncError(Local{platform::error_from_errno(errno, "open " + path.string()).to_string()}));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return std::unexpected(SyncError(Local{platform::error_from_errno(errno, "stat " + path.string()).to_string()}));
  }
  // Device and inode together identify a file, so one that was put in place under the same path by
  // a rename has another inode and is refused. The regular-file test also turns away the FIFO or
  // directory that the open itself let through.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != expected.device ||
      static_cast<std::uint64_t>(st.st_ino) != expected.inode) {
    return std::unexpected(SyncError(Local{platform::make_error(platform::ErrorKind::kInvalidInput,
                                                                "The file changed while sync was working on it",
                                                                "open " + path.string())
                                               .to_string()}));
  }
  // Non-blocking mode was only needed so that the open could not hang; the reads that follow
  // should behave normally. If the flags cannot be read, the descriptor is used as it is.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

// Hashes, counts and forwards a download's bytes; refuses the first byte beyond the announced size
// so that a server cannot make us write without end. A chunk the local side could not take is kept
// apart from the network's failures: a full disk is this computer's problem, not a lost connection.
class DownloadSink final : public http::ResponseSink {
 public:
  DownloadSink(ByteSink& out, uint64_t expected) : out_(out), expected_(expected) {}

  std::expected<void, std::string> write(std::string_view chunk) override {
    // Comparing with the room left avoids the overflow that adding the sizes could cause, and
    // count_ never passes expected_, so the subtraction cannot wrap. With 10 bytes expected and 8
    // taken, a chunk of 3 is refused whole (3 > 2), and none of it reaches `out`.
    if (chunk.size() > expected_ - count_) {
      overrun_ = true;
      return std::unexpected(std::string(kIncomplete));
    }
    auto written = out_.write(chunk);
    if (!written) {
      write_failure_ = written.error();
      return std::unexpected(written.error().to_string());
    }
    // Hash and count move on only after `out` took the chunk, so both describe exactly the bytes
    // that were handed over.
    hasher_.update(chunk);
    count_ += chunk.size();
    return {};
  }

  uint64_t count() const { return count_; }
  std::string digest() { return hex(hasher_.finish()); }
  // The failed transfer as the caller sees it: Local when `out` refused a chunk, else `error`.
  SyncError failure(SyncError error) const {
    // The HTTP client reports a refused chunk as a failed transfer, which would look like Offline;
    // the error remembered in write() takes precedence over it.
    if (write_failure_) return Local{write_failure_->to_string()};
    return error;
  }

  static constexpr std::string_view kIncomplete = "the download did not arrive complete";

 private:
  ByteSink& out_;
  const uint64_t expected_;
  uint64_t count_ = 0;
  bool overrun_ = false;
  std::optional<platform::Error> write_failure_;
  platform::Sha256 hasher_;
};

// The digest of an upload, shared between the reader (run by the HTTP client) and the upload that
// finishes it once the answer is in.
struct SharedDigest {
  std::mutex mu;
  platform::Sha256 hasher;  // Guarded by mu.
};

// The body of the content PUT: at most `remaining` bytes of the open file, hashed as they go out.
class UploadReader final : public http::BodySource {
 public:
  UploadReader(std::shared_ptr<SharedDigest> digest, uint64_t size, platform::UniqueFd file)
      : digest_(std::move(digest)), remaining_(size), file_(std::move(file)) {}

  std::expected<size_t, std::string> read(std::span<char> buffer) override {
    // Stops at the announced size even if the file has grown since, so the body never exceeds the
    // length declared for the PUT.
    if (remaining_ == 0) return 0;
    // The minimum is taken in 64 bits before narrowing, so a large remainder cannot be cut off on
    // a platform with a smaller size_t.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer.size()));
    ssize_t got;
    do {
      // A signal that interrupts the read before any byte arrived is no failure, so the read is
      // simply repeated.
      got = ::read(file_.get(), buffer.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(platform::error_from_errno(errno, "read").to_string());
    remaining_ -= static_cast<uint64_t>(got);
    std::lock_guard lock(digest_->mu);
    // Only the `got` bytes are hashed: a read may return fewer than were asked for, and the rest
    // of the buffer is not file content.
    digest_->hasher.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
    return static_cast<size_t>(got);
  }

 private:
  std::shared_ptr<SharedDigest> digest_;
  uint64_t remaining_;
  platform::UniqueFd file_;
};

// Turns a successful answer into a record and keeps two failures apart: a body that broke off is
// Offline, while a complete body that `reader` rejects is an Api error. The transfer must be
// checked first, or a cut-off body would be blamed on the server's format.
template <class T>
std::expected<T, SyncError> read_answer(const http::Response& response,
                                        std::expected<T, std::string> (*reader)(std::string_view)) {
  if (response.body_error) return std::unexpected(offline(*response.body_error));
  auto record = reader(response.body);
  if (!record) return std::unexpected(unexpected_answer(record.error()));
  return std::move(*record);
}

}  // namespace

http::ClientSettings sync_http_settings() {
  return http::ClientSettings{std::string(kUserAgent), seconds(20)};
}

HttpSyncApi::HttpSyncApi(std::string_view api_base, std::string token)
    : HttpSyncApi(api_base, std::move(token), http::make_curl_http_client(sync_http_settings()),
                  platform::system_clock()) {}

// The client and clock come from the caller; every wait between repeated requests goes through
// this clock, so a substitute decides how long a retry really takes.
HttpSyncApi::HttpSyncApi(std::string_view api_base, std::string token, std::shared_ptr<http::Client> client,
                         platform::Clock& clock)
    : base_(trim_trailing_slashes(api_base)), token_(std::move(token)), http_(std::move(client)), clock_(clock) {}

// Returns a copy made under the lock, so a caller can keep using it while another thread's
// fetch_tree stores a newer value.
std::optional<std::int64_t> HttpSyncApi::unchanged_since() const {
  std::lock_guard lock(unchanged_since_mu_);
  return unchanged_since_;
}

// Sends one authorised request to the service. `path` is appended as it stands, without escaping,
// so callers must pass only text that is valid in a URL; fetch_tree filters its stamp for that
// reason. Any status from 200 to 399 comes back as a response, so a caller that cares about
// redirects has to look for them.
std::expected<http::Response, SyncError> HttpSyncApi::api_request(std::string method, const std::string& path,
                                                                   std::optional<std::string> json_body,
                                                                   milliseconds timeout,
                                                                   http::ResponseSink* sink) {
  http::Request request;
  request.method = std::move(method);
  auto url = serialized_url(fmt::format("{}{}{}", base_, kApiPath, path));
  if (!url) return std::unexpected(url.error());
  request.url = std::move(*url);
  request.headers.push_back({"Authorization", "Bearer " + token_, true});
  request.headers.push_back({"Accept", "application/json", false});
  if (json_body) {
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = std::move(*json_body);
  }
  request.timeout = timeout;
  request.sink = sink;
  request.max_buffered_body = kMaxAnswerBytes;
  return send_with_retry(request);
}

// Repeats a request only when the answer is 429 and the request can be sent again. A transport
// failure ends the loop at once as Offline. The timeout belongs to each send, so the total may be
// longer: five sends plus four waits of up to 30 seconds.
std::expected<http::Response, SyncError> HttpSyncApi::send_with_retry(const http::Request& original) {
  const http::Request* request = &original;
  for (int sends = 1;; ++sends) {
    const bool may_repeat = request->can_repeat() && sends < kMaxSends;
    auto response = http_->send(*request);
    if (!response) return std::unexpected(offline(std::move(response.error().message)));
    // The last permitted answer goes to check_status even when it is 429, which makes it an
    // ordinary Api error carrying that status.
    if (!may_repeat || response->status != 429) return check_status(std::move(*response));
    clock_.sleep_for(seconds(retry_after_seconds(*response)));
  }
}

// Reads the wait in whole seconds and keeps it between 1 and 30: "0" gives 1, "+7" gives 7 and
// "120" gives 30. A missing header, an HTTP date, a negative number or one too large for 64 bits
// gives the default of 5.
std::uint64_t retry_after_seconds(const http::Response& response) {
  constexpr std::uint64_t kDefault = 5;
  auto header = response.header("Retry-After");
  if (!header || !is_visible_ascii_or_tab(*header)) return kDefault;
  std::string_view value = *header;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || value == "+" || value == "-") return kDefault;
  if (value.front() == '+') value.remove_prefix(1);
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return kDefault;
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size()) return kDefault;
  // A wait of zero would repeat the request immediately against a server that has just asked for a
  // pause.
  if (number == 0) return 1;
  return std::min<std::uint64_t>(number, 30);
}

// Lets 200 to 399 through untouched and turns the rest into errors. Redirects count as success
// here because download needs their Location header.
std::expected<http::Response, SyncError> check_status(http::Response response) {
  const std::uint16_t status = response.status;
  if (status >= 200 && status <= 399) return response;
  if (status == 401) return std::unexpected(SyncError(Revoked{}));
  if (status == 403) {
    auto url = platform::url::parse(response.url);
    // Only a 403 from the sync service itself means that access is denied. One from elsewhere,
    // such as a storage host, falls through and becomes an Api error.
    if (url && !url->has_opaque_path() && url->pathname().starts_with("/api/documents-sync/")) {
      return std::unexpected(SyncError(NoAccess{}));
    }
  }
  // A body that did not arrive whole counts as no body: the status alone decides.
  platform::json::Value body;
  if (!response.body_error) {
    if (auto parsed = platform::json::parse(response.body)) body = std::move(*parsed);
  }
  // These defaults stand unless the body holds strings under "error" and "message"; each is
  // replaced on its own, so an answer may supply just one. Both are copied out before the body is
  // moved into the error below.
  std::string code = default_api_code(status);
  std::string message = fmt::format("Korvi answered {}", status);
  if (const platform::json::Value* error = body.find("error"); error && error->as_string()) {
    code = *error->as_string();
  }
  if (const platform::json::Value* text = body.find("message"); text && text->as_string()) {
    message = *text->as_string();
  }
  return std::unexpected(SyncError(Api{std::move(code), std::move(message), std::move(body), status}));
}

// Allows at least an hour, and beyond that one second per 64 KiB. The hour covers sizes up to 225
// MiB; 1 GiB gets 1073741824 / 65536 = 16384 seconds.
std::chrono::seconds transfer_timeout(std::uint64_t size) {
  return seconds(std::max<std::uint64_t>(3600, size / 65536));
}

// ASCII letters and digits need no escaping in a query, which is what allows fetch_tree to append
// the stamp directly.
bool stamp_is_sendable(std::string_view stamp) {
  return std::all_of(stamp.begin(), stamp.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::expected<Tree, SyncError> HttpSyncApi::fetch_tree(const std::optional<std::string>& stamp) {
  std::string path = "tree";
  // A stamp with any other character, such as "a-1", is left out and the tree is requested as if
  // there were none.
  if (stamp && stamp_is_sendable(*stamp)) path += "?stamp=" + *stamp;
  auto response = api_request("GET", path, std::nullopt, kRequestTimeout);
  if (!response) return std::unexpected(std::move(response.error()));
  auto tree = read_answer(*response, &read_tree);
  if (!tree) return tree;
  // Stored only once a tree has been read completely; a failed fetch leaves the earlier value in
  // place for delete_folder.
  std::lock_guard lock(unchanged_since_mu_);
  unchanged_since_ = tree->as_of;
  return tree;
}

// Streams the content into `out` and returns its SHA-256 in hex. The service either answers with
// the content or redirects to storage. On an error `out` may already hold part of the file, so the
// caller must discard what it received.
std::expected<std::string, SyncError> HttpSyncApi::download(const RemoteFile& file, ByteSink& out) {
  const milliseconds timeout = transfer_timeout(file.size);
  DownloadSink sink(out, file.size);
  auto response =
      api_request("GET", fmt::format("files/{}/content?version={}", file.id, file.version), std::nullopt, timeout, &sink);
  if (!response) return std::unexpected(sink.failure(std::move(response.error())));
  if (response->status >= 300 && response->status <= 399) {
    auto location = response->header("Location");
    if (!location || !is_visible_ascii_or_tab(*location)) return std::unexpected(offline("download link missing"));
    auto url = serialized_url(*location);
    if (!url) return std::unexpected(url.error());
    // This request is built from scratch instead of through api_request: the link may lead to
    // another host, so it carries no Authorization header.
    http::Request storage;
    storage.method = "GET";
    storage.url = std::move(*url);
    storage.timeout = timeout;
    storage.sink = &sink;
    storage.max_buffered_body = kMaxAnswerBytes;
    response = send_with_retry(storage);
    if (!response) return std::unexpected(sink.failure(std::move(response.error())));
    // Only one redirect is followed; a second one is an error, since its answer is not the file.
    if (response->status >= 300 && response->status <= 399) {
      return std::unexpected(offline(fmt::format("storage answered {}", response->status)));
    }
  }
  // The sink refuses surplus bytes but cannot notice missing ones, so a short transfer is caught
  // here, before a digest is handed out. An empty file passes with a count of 0.
  if (sink.count() != file.size) return std::unexpected(offline(std::string(DownloadSink::kIncomplete)));
  return sink.digest();
}

// Gets an upload target, streams the file to it, and returns the target's token with the digest of
// what was sent. This alone creates no file on the service; create_file or new_version must pass
// the token on.
std::expected<Uploaded, SyncError> HttpSyncApi::upload(const std::filesystem::path& path, const std::string& name,
                                                       std::uint64_t size, const LocalFileIdentity& expected) {
  auto answer = api_request("POST", "uploads", upload_request_json(name, size), kRequestTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto target = read_answer(*answer, &read_upload_target);
  if (!target) return std::unexpected(std::move(target.error()));

  auto file = open_expected_file(path, expected);
  if (!file) return std::unexpected(std::move(file.error()));

  auto digest = std::make_shared<SharedDigest>();
  // The request below holds only a pointer to this reader, so it has to live until send_with_retry
  // has returned.
  UploadReader reader(digest, size, std::move(*file));

  auto url = serialized_url(target->url);
  if (!url) return std::unexpected(url.error());
  http::Request put;
  put.method = "PUT";
  put.url = std::move(*url);
  put.body = http::StreamBody{&reader, size};
  put.timeout = transfer_timeout(size);
  for (const auto& [header_name, value] : target->headers) {
    // The target may ask for headers of its own, but a second length or host would contradict what
    // the client sends for this body.
    if (!is_framing_header(header_name)) put.headers.push_back({header_name, value, false});
  }
  // The token goes only to a target under our own base, decided on the serialized URL that is sent.
  auto base_prefix = serialized_url(base_ + "/");
  // The slash at the end of the prefix matters: without it, a base of "host" would also match
  // "host.other" and the token would go there. If the base cannot be serialized, no token is sent.
  if (base_prefix && put.url.starts_with(*base_prefix)) {
    put.headers.push_back({"Authorization", "Bearer " + token_, true});
  }
  auto sent = send_with_retry(put);
  if (!sent) return std::unexpected(std::move(sent.error()));
  std::lock_guard lock(digest->mu);
  // The digest comes from the bytes read during the PUT rather than from a separate pass, so it
  // matches the content that was sent even if the file was edited shortly before.
  return Uploaded{std::move(target->token), hex(digest->hasher.finish())};
}

// The content goes up first and the file record is requested second, so a failed upload never
// leads to a record. The digest returned is the one upload computed while sending.
std::expected<FileAndDigest, SyncError> HttpSyncApi::create_file(const std::filesystem::path& path,
                                                                 const std::string& name, std::uint64_t size,
                                                                 std::optional<std::int64_t> folder_id,
                                                                 const LocalFileIdentity& expected) {
  auto uploaded = upload(path, name, size, expected);
  if (!uploaded) return std::unexpected(std::move(uploaded.error()));
  auto answer = api_request("POST", "files", create_file_request_json(folder_id, uploaded->token), kRequestTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto body = read_answer(*answer, &read_file_body);
  if (!body) return std::unexpected(std::move(body.error()));
  return FileAndDigest{std::move(body->file), std::move(uploaded->sha256)};
}

// Works like create_file, but attaches the uploaded content to the existing file `id` and states
// in the request which version it is based on.
std::expected<FileAndDigest, SyncError> HttpSyncApi::new_version(const std::filesystem::path& path,
                                                                 const std::string& name, std::uint64_t size,
                                                                 std::int64_t id, std::int64_t base_version,
                                                                 const LocalFileIdentity& expected) {
  auto uploaded = upload(path, name, size, expected);
  if (!uploaded) return std::unexpected(std::move(uploaded.error()));
  auto answer = api_request("PUT", fmt::format("files/{}/content", id),
                            new_version_request_json(base_version, uploaded->token), kRequestTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto body = read_answer(*answer, &read_file_body);
  if (!body) return std::unexpected(std::move(body.error()));
  return FileAndDigest{std::move(body->file), std::move(uploaded->sha256)};
}

// Renaming and moving are the same request: name and folder both go into its body. The record
// returned is the service's answer, not one put together from the arguments.
std::expected<RemoteFile, SyncError> HttpSyncApi::patch_file(std::int64_t id, const std::string& name,
                                                             std::optional<std::int64_t> folder_id) {
  auto answer = api_request("PATCH", fmt::format("files/{}", id), patch_file_request_json(folder_id, name),
                            kRequestTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto body = read_answer(*answer, &read_file_body);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::move(body->file);
}

// The version goes along in the query, so the request names one state of the file and not just its
// id. Success is decided by the status alone; the body is not read.
std::expected<void, SyncError> HttpSyncApi::delete_file(std::int64_t id, std::int64_t version) {
  auto answer = api_request("DELETE", fmt::format("files/{}?version={}", id, version), std::nullopt, kRequestTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<RemoteFolder, SyncError> HttpSyncApi::create_folder(const std::string& name,
                                                                  std::optional<std::int64_t> parent_id) {
  auto answer = api_request("POST", "folders", folder_request_json(name, parent_id), kRequestTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto body = read_answer(*answer, &read_folder_body);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::move(body->folder);
}

// Uses the same body as create_folder; only the method and the id in the path differ.
std::expected<RemoteFolder, SyncError> HttpSyncApi::patch_folder(std::int64_t id, const std::string& name,
                                                                 std::optional<std::int64_t> parent_id) {
  auto answer =
      api_request("PATCH", fmt::format("folders/{}", id), folder_request_json(name, parent_id), kRequestTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto body = read_answer(*answer, &read_folder_body);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::move(body->folder);
}

std::expected<void, SyncError> HttpSyncApi::delete_folder(std::int64_t id) {
  // Taken once into a local, so the test and the formatted value agree even if a fetch_tree on
  // another thread stores a new time in between.
  const std::optional<std::int64_t> since = unchanged_since();
  const std::string path =
      since ? fmt::format("folders/{}?unchanged_since={}", id, *since) : fmt::format("folders/{}", id);
  auto answer = api_request("DELETE", path, std::nullopt, kRequestTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Sends one restore request and returns the ids the service reports as missing, not the ones it
// restored.
std::expected<RestoreBody, SyncError> HttpSyncApi::restore_batch(const std::vector<std::int64_t>& file_ids,
                                                                 const std::vector<std::int64_t>& folder_ids) {
  auto answer = api_request("POST", "restore", restore_request_json(RestoreBody{file_ids, folder_ids}),
                            kRequestTimeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto gone = read_answer(*answer, &read_gone);
  if (!gone) return std::unexpected(std::move(gone.error()));
  return std::move(gone->missing);
}

// Restores in batches of up to 1000 ids, all folders before the first file, and gathers the
// missing ids of every batch. An empty list sends nothing. If a batch fails, the error is returned
// without the ids gathered so far, although earlier batches have already been carried out.
std::expected<RestoreBody, SyncError> HttpSyncApi::restore(const std::vector<std::int64_t>& file_ids,
                                                           const std::vector<std::int64_t>& folder_ids) {
  constexpr size_t kBatch = 1000;
  RestoreBody missing;
  for (size_t at = 0; at < folder_ids.size(); at += kBatch) {
    std::vector<std::int64_t> batch(folder_ids.begin() + at,
                                    folder_ids.begin() + std::min(folder_ids.size(), at + kBatch));
    auto answer = restore_batch({}, batch);
    if (!answer) return std::unexpected(std::move(answer.error()));
    missing.folders.insert(missing.folders.end(), answer->folders.begin(), answer->folders.end());
  }
  for (size_t at = 0; at < file_ids.size(); at += kBatch) {
    // The minimum keeps the last batch inside the list: 2500 ids go out as 0 to 1000, 1000 to 2000
    // and 2000 to 2500.
    std::vector<std::int64_t> batch(file_ids.begin() + at, file_ids.begin() + std::min(file_ids.size(), at + kBatch));
    auto answer = restore_batch(batch, {});
    if (!answer) return std::unexpected(std::move(answer.error()));
    missing.files.insert(missing.files.end(), answer->files.begin(), answer->files.end());
  }
  return missing;
}

// Takes the file record that an error answer may carry under "file". Gives none if the error is
// not an Api error, has no such member, or holds one that does not read as a RemoteFile.
std::optional<RemoteFile> read_remote_file_value(const SyncError& error) {
  const Api* api = as_api(error);
  if (!api) return std::nullopt;
  const platform::json::Value* file = api->body.find("file");
  if (!file) return std::nullopt;
  auto record = platform::json::read<RemoteFile>(*file);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::optional<RemoteFile> read_remote_file_value(const SyncError& error, std::int64_t id) {
  auto record = read_remote_file_value(error);
  // A record for another file is treated as none, so a caller cannot apply it to the wrong id.
  if (!record || record->id != id) return std::nullopt;
  return record;
}

}  // namespace file_sync
