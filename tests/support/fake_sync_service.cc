/*
 * Runs an HTTP/1.1 service on two loopback ports, one for the documents API and one for uploaded
 * and downloaded content, over an in-memory tree of folders and files. A connection is served by a
 * thread of its own, which parses requests, logs them, lets a queued fault replace the answer, and
 * otherwise routes them to the API or the storage handler. The public methods edit the same tree
 * from the test's side, under the same mutex. Changes to the tree advance a counter that the stamp
 * is made from, and with a keep folder set the tree is written to disk before a change is
 * answered.
 */
#include "support/fake_sync_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "file_sync/api/records.h"
#include "file_sync/api/records_json.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace test_support {
namespace {

namespace json = platform::json;
// Prefix of the API's paths. api() answers 404 for other paths, apart from a PUT below /upload/,
// and web_answer() does not hand paths below the prefix to the web handler.
constexpr std::string_view kApi = "/api/documents-sync/v1/";

// Accepts text only when from_chars uses up all of it: "-3" gives -3, while "12x", "+5", " 7" and
// "" give nullopt, as does a number beyond the int64 range. Callers that need a non-negative value
// check the sign themselves, as read_request() does for Content-Length.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Splits at '&' and then at the first '=', with no percent-decoding: "version=3&x" gives version
// as "3" and x as "". A repeated key keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    out[std::string(part.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// A status outside the table gets the word "Status", so a fault may use such a number and the
// status line is still complete.
const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

// Gives {"error": code, "message": message}. The routes and Fault::error() share it, so an
// injected error has the same form as one the service makes itself.
std::string error_json(std::string_view code, std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(code);
  w.key("message");
  w.string(message);
  w.end_object();
  return w.take();
}

// Loops because send() may take only part of the bytes. false means that the connection failed or
// was shut down and the rest did not go out.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
    // without it SIGPIPE would by default end the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One parsed request. path and query are the halves of the target around the first '?', kept as
// sent without percent-decoding; headers keep their order and their repeats.
struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = true;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (platform::equals_ascii_ignoring_case(n, name)) return v;
    }
    return std::nullopt;
  }
};

// What a route returns. write_answer() adds Content-Length from the body it sends, so routes leave
// that header out.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // File content, sent in place of `body` without a copy.
  std::shared_ptr<const std::string> shared_body = nullptr;
};

using Blob = std::shared_ptr<const std::string>;

Answer json_answer(int status, std::string body) {
  return Answer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}
Answer error_answer(int status, std::string_view code, std::string_view message) {
  return json_answer(status, error_json(code, message));
}

// Reads requests from one connection, with its own buffer.
class Connection {
 public:
  // Borrows the descriptor: serve() closes it once it has stopped reading through this object.
  explicit Connection(int fd) : fd_(fd) {}

  // Fills `request`; false at the end of the connection or on a request that cannot be read.
  bool read_request(Request& request, const std::function<void()>& on_expect_continue) {
    size_t head_end;
    // The buffer may already hold the next request, received together with the last one, so it is
    // searched before more is read. A head that does not end is refused once more than 64 KiB are
    // buffered.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > 64 * 1024 || !fill()) return false;
    }
    std::string_view head(buffer_.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // The method ends at the first space and the version follows the last: "GET /a?x=1 HTTP/1.1"
    // gives sp1 = 3 and sp2 = 10. A line with a single space has sp1 == sp2 and is refused.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    // serve() uses one Request for the whole connection, so the headers and body of the previous
    // one must be dropped first.
    request = Request{};
    request.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    size_t q = target.find('?');
    request.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
    // Only the exact text HTTP/1.1 keeps the connection open for another request; a Connection:
    // close header turns that off again further down.
    request.keep_alive = version == "HTTP/1.1";
    // With no header at all the head has no line end in it, because the search above cut it off in
    // front of the final one.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      size_t end = rest.find("\r\n");
      std::string_view h = rest.substr(0, end);
      size_t colon = h.find(':');
      // A line without a colon is passed over and does not fail the request.
      if (colon != std::string_view::npos) {
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        request.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 2);
    }
    // head, line, target and rest are views into buffer_, so it can be cut only now that their
    // parts have been copied. What remains is the start of the body or of the next request.
    buffer_.erase(0, head_end + 4);
    if (auto c = request.header("Connection"); c && platform::equals_ascii_ignoring_case(*c, "close")) request.keep_alive = false;
    // Has to come before the body is read: a client that sent this header may hold its body back
    // until it sees the interim answer, and both sides would wait for each other.
    if (auto e = request.header("Expect"); e && platform::equals_ascii_ignoring_case(*e, "100-continue")) on_expect_continue();

    // Looked at before Content-Length, so that the chunk sizes decide when a request carries both.
    if (auto te = request.header("Transfer-Encoding"); te && platform::equals_ascii_ignoring_case(*te, "chunked")) {
      return read_chunked(request.body);
    }
    // Stays 0 without a Content-Length header, which makes the body of a plain GET empty instead
    // of waiting for bytes that do not come.
    std::uint64_t length = 0;
    if (auto cl = request.header("Content-Length")) {
      auto n = parse_i64(*cl);
      if (!n || *n < 0) return false;
      length = static_cast<std::uint64_t>(*n);
    }
    return read_exact(request.body, length);
  }

 private:
  // Appends what one recv() gives, 64 KiB at most. false on the client's close, on an error, and
  // after the shutdown() with which stop() wakes a waiting reader.
  bool fill() {
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // Takes length bytes, first from buffer_ and then straight from the socket. Bytes beyond length
  // stay for the next request: with 10 bytes buffered and a length of 4, 4 move to out and 6
  // remain.
  bool read_exact(std::string& out, std::uint64_t length) {
    out.clear();
    const size_t from_buffer = static_cast<size_t>(std::min<std::uint64_t>(length, buffer_.size()));
    out.reserve(static_cast<size_t>(length));
    out.append(buffer_, 0, from_buffer);
    buffer_.erase(0, from_buffer);
    while (out.size() < length) {
      const size_t old = out.size();
      // Never more than is still missing, so this recv() cannot swallow the start of the next
      // request. The cap of 1 MiB limits how much resize() fills with zeros per step.
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(length - old, 1 << 20));
      out.resize(old + want);
      ssize_t n = ::recv(fd_, out.data() + old, want, 0);
      if (n < 0 && errno == EINTR) {
        // out was already lengthened for bytes that did not come; left that way, the loop would
        // count them as received.
        out.resize(old);
        continue;
      }
      if (n <= 0) return false;
      // Cut back to what really arrived: with 100 bytes held, 50 wanted and 20 received, out ends
      // at 120 and the loop goes on.
      out.resize(old + static_cast<size_t>(n));
    }
    return true;
  }

  // Gives one line of the chunk framing without its line end. Fails when more than 4096 bytes are
  // buffered and no line end is among them.
  bool read_line(std::string& line) {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (buffer_.size() > 4096 || !fill()) return false;
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
  }

  // Joins the chunks of a body. A chunk is a line with its size in hex, that many bytes and a line
  // end; size 0 ends the body. The lines "5", "hello", "0" and an empty one give "hello".
  bool read_chunked(std::string& out) {
    out.clear();
    for (;;) {
      std::string line;
      if (!read_line(line)) return false;
      std::uint64_t size = 0;
      // Parsing stops at the first character that is no hex digit, so a chunk extension is passed
      // over: "1a;x=1" gives 26.
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      if (ec != std::errc()) return false;
      (void)end;
      if (size == 0) {
        // Trailers, up to the empty line.
        do {
          if (!read_line(line)) return false;
        } while (!line.empty());
        return true;
      }
      std::string piece;
      if (!read_exact(piece, size)) return false;
      out += piece;
      // The data must be followed at once by a line end; other text here means that the size did
      // not fit the data.
      if (!read_line(line) || !line.empty()) return false;
    }
  }

  int fd_;
  // Bytes received but not yet used. It outlives the single request, so requests sent back to back
  // are not lost.
  std::string buffer_;
};

// Announced by POST uploads, filled by one PUT to its token's address, and used up by the call
// that creates or replaces a file. Without Options::keep_content content stays null, while size
// and sha256 still describe the bytes that came.
struct Upload {
  std::string name;
  std::uint64_t size = 0;
  bool received = false;
  Blob content;
  std::string sha256;
};

// Waits for a request that fits; take_fault() counts match.times down and then removes the entry.
struct PendingFault {
  FaultMatch match;
  Fault fault;
};

// What a kept workspace's workspace.json holds. Content is not in it: each content is kept once, in
// contents/{sha256}.
struct KeptWorkspace {
  // Stored on its own because the items do not tell it: after a purge of the highest id, they
  // would no longer show that this id was used.
  std::int64_t next_id = 1;
  std::int64_t change = 1;
  std::vector<FakeFolder> folders;
  std::vector<FakeFile> files;
  // Kept so that a folder delete with unchanged_since still sees the changes made before a
  // restart.
  std::map<std::int64_t, std::int64_t> changed_at;
};

// Serves both directions, open_kept() reading workspace.json and write_kept() writing it, so the
// names of the two cannot drift apart.
constexpr auto json_record(platform::json::Tag<KeptWorkspace>) {
  return json::record<KeptWorkspace>(
      "KeptWorkspace", json::required("next_id", &KeptWorkspace::next_id),
      json::required("change", &KeptWorkspace::change), json::required("folders", &KeptWorkspace::folders),
      json::required("files", &KeptWorkspace::files), json::required("changed_at", &KeptWorkspace::changed_at));
}

}  // namespace

// An entry of the folders list in workspace.json. It includes deleted, which the record sent to
// clients lacks.
constexpr auto json_record(platform::json::Tag<FakeFolder>) {
  namespace json = platform::json;
  return json::record<FakeFolder>("FakeFolder", json::required("id", &FakeFolder::id),
                                  json::required("parent_id", &FakeFolder::parent_id),
                                  json::required("name", &FakeFolder::name),
                                  json::required("deleted", &FakeFolder::deleted));
}

// content is not listed, since sha256 names the file under contents/ that holds it. Deleted files
// are stored too, so that they can be restored after a restart.
constexpr auto json_record(platform::json::Tag<FakeFile>) {
  namespace json = platform::json;
  return json::record<FakeFile>(
      "FakeFile", json::required("id", &FakeFile::id), json::required("folder_id", &FakeFile::folder_id),
      json::required("name", &FakeFile::name), json::required("version", &FakeFile::version),
      json::required("size", &FakeFile::size), json::required("sha256", &FakeFile::sha256),
      json::required("modified_at", &FakeFile::modified_at), json::required("deleted", &FakeFile::deleted));
}

// ---- RecordedCall ----

std::string RecordedCall::api_target() const {
  // Gives the part after the prefix, so "/api/documents-sync/v1/tree" with the query "stamp=s3"
  // becomes "tree?stamp=s3". Storage calls, and calls outside the prefix such as an upload to the
  // API port, give "".
  if (storage || !path.starts_with(kApi)) return "";
  std::string out = path.substr(kApi.size());
  if (!query.empty()) out += "?" + query;
  return out;
}

std::optional<std::string> RecordedCall::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (platform::equals_ascii_ignoring_case(n, name)) return v;
  }
  return std::nullopt;
}

// Parses the body and writes it again, so that a comparison does not depend on the sender's
// spacing. A body that does not parse comes back unchanged, which can happen to one cut at
// logged_body_limit.
std::string RecordedCall::json() const {
  auto parsed = json::parse(body);
  if (!parsed) return body;
  json::Writer w;
  w.value(*parsed);
  return w.take();
}

// ---- Fault makers ----

Fault Fault::answer(int status, std::string body) {
  Fault f;
  f.status = status;
  // An empty body gets no Content-Type; Fault::content() makes an answer of a type other than
  // JSON.
  if (!body.empty()) f.headers.emplace_back("Content-Type", "application/json");
  f.body = std::move(body);
  return f;
}

Fault Fault::error(int status, std::string code, std::string message) {
  return Fault::answer(status, error_json(code, message));
}

// The value is sent as the text given, be it a number, a date or neither; nullopt leaves the
// header out.
Fault Fault::too_many(std::optional<std::string> retry_after) {
  Fault f = Fault::answer(429);
  if (retry_after) f.headers.emplace_back("Retry-After", *retry_after);
  return f;
}

// nullopt gives a redirect without a Location, which the client cannot follow.
Fault Fault::redirect(std::optional<std::string> location) {
  Fault f = Fault::answer(302);
  if (location) f.headers.emplace_back("Location", *location);
  return f;
}

Fault Fault::content(std::string body, std::string content_type) {
  Fault f;
  f.status = 200;
  f.headers.emplace_back("Content-Type", std::move(content_type));
  f.body = std::move(body);
  return f;
}

// The head promises declared_length bytes, but only sent goes out before the connection closes:
// with 100 declared and "abc" sent, the client misses 97.
Fault Fault::cut_body(std::string sent, std::uint64_t declared_length, int status) {
  Fault f;
  f.kind = Kind::kCutBody;
  f.status = status;
  f.body = std::move(sent);
  f.declared_length = declared_length;
  return f;
}

// The request is read and logged but gets no answer. The connection ends after how_long, or sooner
// when the client hangs up or the service stops.
Fault Fault::stall_for(std::chrono::milliseconds how_long) {
  Fault f;
  f.kind = Kind::kStall;
  f.stall = how_long;
  return f;
}

// The bytes go out in place of the status line, headers and body, so they need not be HTTP at all.
Fault Fault::raw(std::string bytes) {
  Fault f;
  f.kind = Kind::kRaw;
  f.body = std::move(bytes);
  return f;
}

Fault Fault::close() {
  Fault f;
  f.kind = Kind::kClose;
  return f;
}

// ---- The service ----

struct FakeSyncService::Impl {
  // Reads options.token and not o.token, as o has been moved from by then. This relies on options
  // being declared before token.
  explicit Impl(Options o) : options(std::move(o)), token(options.token) {}

  Options options;

  // serve() holds it across logging, fault matching, routing and keep(), so a test's edit falls
  // wholly before or after a request. It is not recursive: code that holds it uses the helpers of
  // Impl and not the public methods, which lock it themselves. It is not held together with
  // conn_mu.
  mutable std::mutex mu;
  std::string token;  // Guarded by mu (and everything below, to the listeners).
  std::optional<file_sync::Named> workspace = file_sync::Named{1, "Workspace"};
  std::optional<file_sync::Named> user = file_sync::Named{1, "Tester"};
  std::map<std::int64_t, FakeFolder> folders;
  std::map<std::int64_t, FakeFile> files;  // content empty: it lives in blobs
  std::map<std::int64_t, Blob> blobs;      // file id -> current content
  std::map<std::int64_t, std::int64_t> changed_at;  // item id -> as_of of its last change
  // (parent, name) -> the ids of every folder and file there, deleted ones included, so that the
  // name check of a create or a move does not walk the whole tree. Kept in step with every change
  // of an item's name or parent, and with purge.
  std::map<std::pair<std::optional<std::int64_t>, std::string>, std::set<std::int64_t>, std::less<>> places;
  // Folders and files draw from the same count, so an id names one item at most. changed_at,
  // places and purge() rely on that when they take bare ids.
  std::int64_t next_id = 1;
  std::int64_t change = 1;  // stamp "s{change}", as_of 1000 + change
  bool send_as_of = true;
  std::optional<std::uint64_t> max_file_size;
  std::vector<std::string> blocked_extensions;
  std::map<std::string, std::string> upload_headers;
  std::optional<std::string> upload_url_prefix;
  // Not part of the kept workspace, so a token does not outlast the service that gave it out.
  std::map<std::string, Upload> uploads;
  std::int64_t next_upload = 1;
  std::vector<PendingFault> faults;
  std::vector<RecordedCall> log;
  // The kept workspace (Options::keep_in). The last three are guarded by mu too.
  platform::UniqueFd keep_lock;                      // flock()ed while the service runs
  bool restored = false;                             // set before the listeners start
  // -1 differs from the count of a new workspace, so its first keep() writes even when nothing was
  // added yet.
  std::int64_t kept_change = -1;                     // the change workspace.json holds
  std::set<std::string, std::less<>> kept_contents;  // the digests under contents/
  bool keep_failing = false;                         // the last write failed and that was told

  // Listeners.
  int api_fd = -1;
  // -1 until it listens, which tells start() after a failure whether there is a second socket to
  // close.
  int storage_fd = -1;
  std::uint16_t api_port = 0;
  std::uint16_t storage_port = 0;
  // Atomic because the accept loops, the connection threads and a stalling fault read it without a
  // lock.
  std::atomic<bool> stopping{false};
  std::mutex conn_mu;
  std::condition_variable stop_cv;
  std::set<int> open_fds;  // Guarded by conn_mu.
  std::vector<std::thread> threads;  // Guarded by conn_mu.
  std::thread api_thread;
  std::thread storage_thread;

  // Moves in step with the stamp: at change 5 the stamp is "s5" and as_of is 1005.
  std::int64_t as_of_now() const { return 1000 + change; }
  // Fills in the bytes on the copy that a test receives, since the entries in files hold none.
  FakeFile with_content(FakeFile f) const {
    if (auto it = blobs.find(f.id); it != blobs.end() && it->second) f.content = *it->second;
    return f;
  }
  std::string stamp_now() const { return fmt::format("s{}", change); }
  // The count goes up first, so the item gets the as_of of the new state: at change 4, touching
  // item 9 records 1005 for it. A folder delete with unchanged_since=1004 then sees a change, and
  // one with 1005 does not.
  void touch(std::int64_t id) {
    ++change;
    changed_at[id] = as_of_now();
  }

  // ---- Model helpers (mu held) ----

  bool live_parent(std::optional<std::int64_t> parent) const {
    // No parent means the root, which has no record of its own and cannot be deleted.
    if (!parent) return true;
    auto it = folders.find(*parent);
    return it != folders.end() && !it->second.deleted;
  }

  void place(std::int64_t id, std::optional<std::int64_t> parent, const std::string& name) {
    places[{parent, name}].insert(id);
  }
  // Needs the parent and name under which the id was filed, so it must be called before either is
  // changed. Sets that become empty are dropped, so names no longer in use do not pile up.
  void unplace(std::int64_t id, std::optional<std::int64_t> parent, const std::string& name) {
    const auto it = places.find(std::pair{parent, name});
    if (it == places.end()) return;
    it->second.erase(id);
    if (it->second.empty()) places.erase(it);
  }

  // Folders and files share the names within a parent, and deleted items do not hold theirs.
  // except is the item being renamed, which may keep its own name; creates pass 0, which fits no
  // item because next_id starts at 1.
  bool name_taken(std::optional<std::int64_t> parent, std::string_view name, std::int64_t except) const {
    const auto it = places.find(std::pair{parent, std::string(name)});
    if (it == places.end()) return false;
    for (const std::int64_t id : it->second) {
      if (id == except) continue;
      if (const auto folder = folders.find(id); folder != folders.end() && !folder->second.deleted) return true;
      if (const auto file = files.find(id); file != files.end() && !file->second.deleted) return true;
    }
    return false;
  }

  // Walks up the parents, and the folder itself counts as below: with 3 inside 2 inside 1,
  // is_below(3, 1) and is_below(1, 1) both hold. The root gives false, as does a chain that meets
  // an unknown folder before ancestor.
  bool is_below(std::optional<std::int64_t> folder, std::int64_t ancestor) const {
    // The limit on steps ends the walk should the parents ever form a cycle.
    for (int guard = 0; folder && guard < 10000; ++guard) {
      if (*folder == ancestor) return true;
      auto it = folders.find(*folder);
      if (it == folders.end()) return false;
      folder = it->second.parent_id;
    }
    return false;
  }

  file_sync::RemoteFile remote(const FakeFile& f) const {
    return file_sync::RemoteFile{f.id, f.folder_id, f.name, f.size, f.version, f.sha256, f.modified_at};
  }
  file_sync::RemoteFolder remote(const FakeFolder& f) const {
    return file_sync::RemoteFolder{f.id, f.parent_id, f.name};
  }

  std::string file_json(const FakeFile& f) const {
    json::Writer w;
    w.begin_object();
    w.key("file");
    w.write(remote(f));
    w.end_object();
    return w.take();
  }
  std::string folder_json(const FakeFolder& f) const {
    json::Writer w;
    w.begin_object();
    w.key("folder");
    w.write(remote(f));
    w.end_object();
    return w.take();
  }
  // The 409 for an outdated version carries the file's present record, so the client learns the
  // new version without another call. changed_fault() uses it too.
  Answer changed(const FakeFile& f) const {
    json::Writer w;
    w.begin_object();
    w.key("error");
    w.string("changed");
    w.key("message");
    w.string("The file changed on the service.");
    w.key("file");
    w.write(remote(f));
    w.end_object();
    return json_answer(409, w.take());
  }

  // Marks the folder itself along with the live folders and files below it. Nothing is erased, so
  // the parents can still be walked during the loops and restore can undo the delete. Items are
  // touched one by one: a folder with two files raises change by 3.
  void delete_folder_tree(std::int64_t id) {
    for (auto& [fid, f] : folders) {
      if (!f.deleted && is_below(fid, id)) {
        f.deleted = true;
        touch(fid);
      }
    }
    for (auto& [fid, f] : files) {
      if (!f.deleted && is_below(f.folder_id, id)) {
        f.deleted = true;
        touch(fid);
      }
    }
  }

  // stamp is the one the client saw last. If it is still the present one, unchanged is true and
  // the lists are left out; with another stamp, or none, the live folders and files are listed in
  // full.
  std::string tree_json(std::optional<std::string> stamp) const {
    json::Writer w;
    w.begin_object();
    w.key("stamp");
    w.string(stamp_now());
    const bool unchanged = stamp && *stamp == stamp_now();
    w.key("unchanged");
    w.boolean(unchanged);
    w.key("workspace");
    w.write(workspace);
    w.key("user");
    w.write(user);
    if (send_as_of) {
      w.key("as_of");
      w.integer(as_of_now());
    }
    if (!unchanged) {
      w.key("folders");
      w.begin_array();
      for (const auto& [id, f] : folders) {
        if (!f.deleted) w.write(remote(f));
      }
      w.end_array();
      w.key("files");
      w.begin_array();
      for (const auto& [id, f] : files) {
        if (!f.deleted) w.write(remote(f));
      }
      w.end_array();
    }
    w.end_object();
    return w.take();
  }

  // ---- Routing (mu held) ----

  Answer api(Request& r) {
    // Checked before the path, so a wrong header gives 401 even where nothing would be found. A
    // missing header is nullopt, which equals no text, and fails in the same way.
    if (r.header("Authorization") != "Bearer " + token) return error_answer(401, "revoked", "Unknown key.");
    // Upload targets may point under the API base (set_upload_url_prefix); they then need the key.
    if (r.path.starts_with("/upload/") && r.method == "PUT") return storage(r);
    if (!r.path.starts_with(kApi)) return error_answer(404, "not_found", "Not found.");
    std::string_view target = std::string_view(r.path).substr(kApi.size());
    auto query = parse_query(r.query);
    // The path split at '/', as views into r.path: "files/7/content" gives "files", "7" and
    // "content". A slash at the end adds no empty part.
    std::vector<std::string_view> parts;
    for (std::string_view rest = target; !rest.empty();) {
      size_t slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // A body that does not parse is no error at this point: b then refers to an empty value, and
    // it is left to each route to ask for the keys it needs.
    auto body = json::parse(r.body);
    const json::Value empty;
    const json::Value& b = body ? *body : empty;
    // Tells a missing key from a null one. null gives true and an empty out, meaning the root; an
    // integer gives true and the id; a missing key or another type gives false. A client thus has
    // to name the root explicitly.
    auto optional_id = [&](std::string_view key, std::optional<std::int64_t>& out) {
      const json::Value* v = b.find(key);
      if (!v) return false;
      if (v->is_null()) {
        out.reset();
        return true;
      }
      auto i = v->as_i64();
      if (!i) return false;
      out = *i;
      return true;
    };
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      const json::Value* v = b.find(key);
      if (!v || !v->as_string()) return std::nullopt;
      return *v->as_string();
    };
    const std::string& m = r.method;

    if (parts.size() == 1 && parts[0] == "tree" && m == "GET") {
      std::optional<std::string> stamp;
      if (auto it = query.find("stamp"); it != query.end()) stamp = it->second;
      return json_answer(200, tree_json(stamp));
    }
    if (parts.size() == 1 && parts[0] == "uploads" && m == "POST") {
      auto name = text("name");
      const json::Value* size_value = b.find("size");
      auto size = size_value ? size_value->as_u64() : std::nullopt;
      if (!name || !size) return error_answer(400, "invalid", "name and size are required.");
      // The limits apply to the announced size and name, before the content is sent; storage()
      // later holds the PUT to this same size.
      if (max_file_size && *size > *max_file_size) return error_answer(413, "too_large", "The file is too large.");
      // Compares the text after the last dot, ignoring case, so "a.tar.EXE" is refused when "exe"
      // is blocked. A name without a dot passes.
      if (auto dot = name->rfind('.'); dot != std::string::npos) {
        std::string ext = name->substr(dot + 1);
        for (const auto& blocked : blocked_extensions) {
          if (platform::equals_ascii_ignoring_case(ext, blocked)) return error_answer(415, "type_blocked", "This file type is not allowed.");
        }
      }
      std::string up = fmt::format("up{}", next_upload++);
      uploads[up] = Upload{*name, *size, false, {}, {}};
      json::Writer w;
      w.begin_object();
      w.key("token");
      w.string(up);
      w.key("url");
      // With a prefix set the address may lead to the API port, where api() passes the PUT on to
      // storage() after its check of the header.
      w.string(fmt::format("{}/upload/{}", upload_url_prefix.value_or(storage_base()), up));
      w.key("headers");
      w.write(upload_headers);
      w.end_object();
      return json_answer(200, w.take());
    }
    if (parts.size() == 1 && parts[0] == "files" && m == "POST") {
      std::optional<std::int64_t> folder_id;
      auto token_text = text("upload_token");
      if (!optional_id("folder_id", folder_id) || !token_text) return error_answer(400, "invalid", "Bad request.");
      auto up = uploads.find(*token_text);
      // An upload that was announced but whose content has not arrived is refused like an unknown
      // one.
      if (up == uploads.end() || !up->second.received) return error_answer(400, "invalid", "Unknown upload.");
      if (!live_parent(folder_id)) return error_answer(404, "not_found", "No such folder.");
      if (name_taken(folder_id, up->second.name, 0)) return error_answer(409, "exists", "The name is taken.");
      FakeFile f;
      f.id = next_id++;
      f.folder_id = folder_id;
      f.name = up->second.name;
      f.size = up->second.size;
      f.sha256 = up->second.sha256;
      // Without keep_content there are no bytes to share, and the file gets an empty content in
      // their place.
      blobs[f.id] = up->second.content ? up->second.content : std::make_shared<const std::string>();
      // The token is good for one file. up is invalid from here on, so name, size and digest had
      // to be copied before.
      uploads.erase(up);
      files[f.id] = f;
      place(f.id, f.folder_id, f.name);
      touch(f.id);
      return json_answer(201, file_json(f));
    }
    if (parts.size() == 1 && parts[0] == "folders" && m == "POST") {
      std::optional<std::int64_t> parent;
      auto name = text("name");
      if (!optional_id("parent_id", parent) || !name) return error_answer(400, "invalid", "Bad request.");
      if (!live_parent(parent)) return error_answer(404, "not_found", "No such folder.");
      if (name_taken(parent, *name, 0)) return error_answer(409, "exists", "The name is taken.");
      FakeFolder f{next_id++, parent, *name, false};
      folders[f.id] = f;
      place(f.id, f.parent_id, f.name);
      touch(f.id);
      return json_answer(201, folder_json(f));
    }
    // Takes the deleted mark off the listed items. Live ones are left alone and do not move the
    // stamp, and unknown ids, such as purged ones, come back in missing with a 200 all the same.
    // Restoring a folder does not restore what was in it; those ids must be listed as well.
    if (parts.size() == 1 && parts[0] == "restore" && m == "POST") {
      auto ids = [&](std::string_view key) {
        std::vector<std::int64_t> out;
        if (const json::Value* v = b.find(key)) {
          for (const json::Value& item : v->items()) {
            if (auto i = item.as_i64()) out.push_back(*i);
          }
        }
        return out;
      };
      file_sync::Gone gone;
      for (std::int64_t id : ids("folders")) {
        auto it = folders.find(id);
        if (it == folders.end()) {
          gone.missing.folders.push_back(id);
        } else if (it->second.deleted) {
          it->second.deleted = false;
          touch(id);
        }
      }
      for (std::int64_t id : ids("files")) {
        auto it = files.find(id);
        if (it == files.end()) {
          gone.missing.files.push_back(id);
        } else if (it->second.deleted) {
          it->second.deleted = false;
          touch(id);
        }
      }
      return json_answer(200, json::to_text(gone));
    }
    if (parts.size() >= 2 && parts[0] == "files") {
      // An id that is no number ends in the same 404 as an unknown or deleted one.
      auto id = parse_i64(parts[1]);
      auto it = id ? files.find(*id) : files.end();
      if (it == files.end() || it->second.deleted) return error_answer(404, "not_found", "No such file.");
      FakeFile& f = it->second;
      if (parts.size() == 3 && parts[2] == "content" && m == "GET") {
        // A missing parameter reads as "", which parse_i64() refuses, so a download without a
        // version is answered like one with an outdated version.
        auto version = parse_i64(query["version"]);
        if (!version || *version != f.version) return changed(f);
        if (!options.redirect_downloads) {
          // Only the pointer is taken along. The answer is written after mu is released, and a
          // change made meanwhile puts a new string into blobs instead of altering this one.
          return Answer{200, {{"Content-Type", "application/octet-stream"}}, "", blobs[f.id]};
        }
        // The address names the version, so storage() no longer finds it once the content has been
        // replaced. sig differs between versions and files: version 2 of file 5 gives 2 * 7919 +
        // 5, thus "s15843".
        return Answer{302,
                      {{"Location", fmt::format("{}/content/{}/{}?sig=s{}", storage_base(), f.id, f.version,
                                                f.version * 7919 + f.id)}},
                      ""};
      }
      if (parts.size() == 3 && parts[2] == "content" && m == "PUT") {
        const json::Value* base = b.find("base_version");
        auto base_version = base ? base->as_i64() : std::nullopt;
        auto token_text = text("upload_token");
        if (!base_version || !token_text) return error_answer(400, "invalid", "Bad request.");
        auto up = uploads.find(*token_text);
        if (up == uploads.end() || !up->second.received) return error_answer(400, "invalid", "Unknown upload.");
        // Only a client that knows the present version may replace the content. The upload is not
        // used up by a mismatch, so its token can be sent again with the new base_version.
        if (*base_version != f.version) return changed(f);
        blobs[f.id] = up->second.content ? up->second.content : std::make_shared<const std::string>();
        f.size = up->second.size;
        f.sha256 = up->second.sha256;
        ++f.version;
        uploads.erase(up);
        touch(f.id);
        return json_answer(200, file_json(f));
      }
      // Renames and moves in one call, and both name and folder_id must be sent. version stays as
      // it is, since it counts changes of content only.
      if (parts.size() == 2 && m == "PATCH") {
        std::optional<std::int64_t> folder_id;
        auto name = text("name");
        if (!optional_id("folder_id", folder_id) || !name) return error_answer(400, "invalid", "Bad request.");
        if (!live_parent(folder_id)) return error_answer(404, "not_found", "No such folder.");
        if (name_taken(folder_id, *name, f.id)) return error_answer(409, "exists", "The name is taken.");
        // Has to run while f still has its old name and folder, under which places holds the id.
        unplace(f.id, f.folder_id, f.name);
        f.name = *name;
        f.folder_id = folder_id;
        place(f.id, f.folder_id, f.name);
        touch(f.id);
        return json_answer(200, file_json(f));
      }
      if (parts.size() == 2 && m == "DELETE") {
        auto version = parse_i64(query["version"]);
        if (!version || *version != f.version) return changed(f);
        // Only marked, so that restore can bring it back with its content. The id stays in places,
        // where name_taken() passes over it.
        f.deleted = true;
        touch(f.id);
        return Answer{204, {}, ""};
      }
    }
    if (parts.size() == 2 && parts[0] == "folders") {
      auto id = parse_i64(parts[1]);
      auto it = id ? folders.find(*id) : folders.end();
      if (it == folders.end() || it->second.deleted) return error_answer(404, "not_found", "No such folder.");
      FakeFolder& f = it->second;
      if (m == "PATCH") {
        std::optional<std::int64_t> parent;
        auto name = text("name");
        if (!optional_id("parent_id", parent) || !name) return error_answer(400, "invalid", "Bad request.");
        // is_below() also holds for the folder itself, so this refuses a move into itself as well
        // as into a folder further down. Either would form a cycle cut off from the root.
        if (!live_parent(parent) || is_below(parent, f.id)) return error_answer(400, "invalid", "Bad parent.");
        if (name_taken(parent, *name, f.id)) return error_answer(409, "exists", "The name is taken.");
        unplace(f.id, f.parent_id, f.name);
        f.name = *name;
        f.parent_id = parent;
        place(f.id, f.parent_id, f.name);
        touch(f.id);
        return json_answer(200, folder_json(f));
      }
      if (m == "DELETE") {
        if (auto since = query.find("unchanged_since"); since != query.end()) {
          auto as_of = parse_i64(since->second);
          if (!as_of) return error_answer(400, "invalid", "Bad unchanged_since.");
          for (const auto& [item, at] : changed_at) {
            // changed_at has entries for deleted items too, so a file that was deleted in the
            // folder after that as_of blocks the delete as well.
            if (at <= *as_of) continue;
            // Asks where the item is now: a folder starts the walk at its own id, a file at the
            // folder it lies in.
            const bool below = folders.contains(item) ? is_below(item, f.id)
                                                      : files.contains(item) && is_below(files.at(item).folder_id, f.id);
            if (below) return error_answer(409, "changed", "The folder changed on the service.");
          }
        }
        delete_folder_tree(f.id);
        return Answer{204, {}, ""};
      }
    }
    return error_answer(404, "not_found", "Not found.");
  }

  // Reached from the storage port and, for uploads, from api(). The numbers cut from the path are
  // the lengths of "/upload/", 8, and "/content/", 9.
  Answer storage(Request& r) {
    std::string_view path = r.path;
    if (path.starts_with("/upload/") && r.method == "PUT") {
      auto up = uploads.find(std::string(path.substr(8)));
      // A second PUT to the same token is refused, so the content cannot change once its digest
      // has been taken.
      if (up == uploads.end() || up->second.received) return error_answer(404, "not_found", "No such upload.");
      if (r.body.size() != up->second.size) return error_answer(400, "invalid", "The size does not match.");
      up->second.received = true;
      // Taken before the next step moves the body away.
      up->second.sha256 = platform::sha256_hex(r.body);
      if (options.keep_content) up->second.content = std::make_shared<const std::string>(std::move(r.body));
      return Answer{200, {}, ""};
    }
    if (path.starts_with("/content/") && r.method == "GET") {
      std::string_view rest = path.substr(9);
      size_t slash = rest.find('/');
      auto id = parse_i64(rest.substr(0, slash));
      auto version = slash == std::string_view::npos ? std::nullopt : parse_i64(rest.substr(slash + 1));
      auto it = id ? files.find(*id) : files.end();
      // An address given out before the content was replaced ends here, with plain text and not
      // the JSON error of the API.
      if (it == files.end() || !version || *version != it->second.version) {
        return Answer{404, {{"Content-Type", "text/plain"}}, "no such object"};
      }
      return Answer{200, {{"Content-Type", "application/octet-stream"}}, "", blobs[it->first]};
    }
    return Answer{404, {{"Content-Type", "text/plain"}}, "no such object"};
  }

  std::string api_base() const { return fmt::format("http://127.0.0.1:{}", api_port); }
  std::string storage_base() const { return fmt::format("http://127.0.0.1:{}", storage_port); }

  // Uses the first entry, in the order added, that fits the request; an empty method or path and
  // an unset storage fit anything. An entry with times 2 serves two requests and is then removed,
  // and one with 0 still serves a single request.
  std::optional<Fault> take_fault(const Request& r, bool is_storage) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      const FaultMatch& fm = it->match;
      if (!fm.method.empty() && fm.method != r.method) continue;
      if (fm.storage && *fm.storage != is_storage) continue;
      if (!fm.path.empty()) {
        if (fm.path.ends_with('*')) {
          if (!r.path.starts_with(std::string_view(fm.path).substr(0, fm.path.size() - 1))) continue;
        } else if (fm.path != r.path) {
          continue;
        }
      }
      // Copied first, because the entry may be erased in the next step.
      Fault fault = it->fault;
      if (--it->match.times <= 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  // ---- The kept workspace ----

  std::filesystem::path workspace_file() const { return options.keep_in / "workspace.json"; }
  // Named by the digest, so files with equal content share a single one on disk.
  std::filesystem::path content_file(std::string_view sha256) const {
    return options.keep_in / "contents" / std::string(sha256);
  }

  // Takes the folder for this service (flock on folder/lock, held while it runs) and reads the
  // workspace kept there, if any. Called before the listeners start, so mu is not needed yet.
  void open_kept() {
    namespace fs = std::filesystem;
    const fs::path& dir = options.keep_in;
    auto fail = [&](const platform::Error& error) {
      throw std::runtime_error(fmt::format("the workspace folder {}: {}", dir.string(), error.to_string()));
    };
    // Creates dir along with contents, and so has to precede the lock file that lies in dir.
    if (auto made = platform::create_dir_all(dir / "contents"); !made) fail(made.error());
    // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would go on
    // holding the folder after this service has ended.
    keep_lock = platform::UniqueFd(::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (keep_lock.get() < 0) fail(platform::error_from_errno(errno, "open lock"));
    // LOCK_NB makes a second service on the same folder fail at once and not wait. That case is
    // thrown as a system_error with its code, so a caller can tell it from other failures. The
    // system drops the lock with the descriptor, even if the process dies.
    if (::flock(keep_lock.get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        throw std::system_error(error, std::generic_category(), "another service keeps its workspace in " + dir.string());
      }
      fail(platform::error_from_errno(error, "lock"));
    }
    std::error_code ignored;
    // Done under the lock, so the folder of a running service is not emptied. workspace.json goes
    // first: if the removal is broken off, only contents that nothing refers to are left.
    if (options.start_afresh) {
      fs::remove(workspace_file(), ignored);
      for (const auto& entry : fs::directory_iterator(dir / "contents", ignored)) fs::remove(entry.path(), ignored);
    }
    // A new or emptied folder: restored stays false and the service begins with an empty tree.
    if (!fs::exists(workspace_file())) return;

    auto text = platform::read_file(workspace_file(), std::size_t{1} << 30);
    if (!text) fail(text.error());
    auto kept = json::read_text<KeptWorkspace>(*text);
    if (!kept) {
      throw std::runtime_error(
          fmt::format("{} cannot be read: {}", workspace_file().string(), kept.error().to_string()));
    }
    for (const FakeFolder& f : kept->folders) {
      folders[f.id] = f;
      place(f.id, f.parent_id, f.name);
    }
    for (const FakeFile& f : kept->files) {
      auto content = platform::read_file(content_file(f.sha256), std::size_t{1} << 34);
      // A missing or damaged content stops the start with an exception, so that no wrong bytes are
      // served under this digest.
      if (!content || platform::sha256_hex(*content) != f.sha256) {
        throw std::runtime_error(fmt::format("{} lacks the content of file {} ({})", dir.string(), f.id, f.name));
      }
      kept_contents.insert(f.sha256);
      files[f.id] = f;
      blobs[f.id] = std::make_shared<const std::string>(std::move(*content));
      place(f.id, f.folder_id, f.name);
    }
    changed_at = std::move(kept->changed_at);
    next_id = kept->next_id;
    change = kept->change;
    // What was just read is already on disk, so keep() has nothing to write until the next change.
    kept_change = change;
    restored = true;
    // Contents no file has any more (older versions, mostly).
    for (const auto& entry : fs::directory_iterator(dir / "contents", ignored)) {
      // Possible only after the loop over the files, when kept_contents is complete. Deleted files
      // are counted there too, so their contents stay for a restore.
      if (!kept_contents.contains(entry.path().filename().string())) fs::remove(entry.path(), ignored);
    }
  }

  // Writes the workspace to the folder when it changed since it was last written (mu held). Called
  // after every change and before it is answered, so that a client never learns of an id or a
  // version that a restart would lose. A failure is told once, until a write succeeds again.
  void keep() {
    // change is the only sign that something has to be written, so code that edits kept data must
    // advance it before it calls this.
    if (options.keep_in.empty() || change == kept_change) return;
    if (auto written = write_kept(); !written) {
      if (!keep_failing) fmt::print(stderr, "fake_sync_service: cannot keep the workspace: {}\n", written.error().to_string());
      keep_failing = true;
      // kept_change is left as it was, so the next request or edit tries the write again even if
      // it changes nothing itself.
      return;
    }
    keep_failing = false;
    kept_change = change;
  }

  // The contents are written before workspace.json, so the list on disk does not name a content
  // that is not there yet. A break in between leaves at worst unused contents, which the next
  // start removes.
  std::expected<void, platform::Error> write_kept() {
    KeptWorkspace kept{next_id, change, {}, {}, changed_at};
    for (const auto& [id, f] : folders) kept.folders.push_back(f);
    for (const auto& [id, f] : files) {
      kept.files.push_back(f);
      // A content stored under its digest does not change, so one that was written or read before
      // is skipped.
      if (kept_contents.contains(f.sha256)) continue;
      const auto blob = blobs.find(id);
      const std::string_view content = blob != blobs.end() && blob->second ? *blob->second : std::string_view();
      if (auto written = platform::write_file_atomic(content_file(f.sha256), content, 0600); !written) return written;
      kept_contents.insert(f.sha256);
    }
    return platform::write_file_atomic(workspace_file(), json::to_text(kept, json::Style::kPretty), 0600);
  }

  // ---- Sockets ----

  // Listens on 127.0.0.1:`port`, or a port the system chooses when it is 0; `port` is then set.
  static int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // SO_REUSEADDR lets a service with a fixed port bind it again right after a restart, while old
    // connections still linger in the system.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
      // Saved because close() may overwrite errno; the exception carries the code, by which a
      // caller can recognise a port that is in use.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "bind or listen on loopback failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
  }

  // Both sockets listen and the kept workspace is read before a thread starts. Ports and tree are
  // therefore settled when the constructor returns, and a client that connects early waits in the
  // backlog.
  void start() {
    api_port = options.api_port;
    api_fd = listen_loopback(api_port);
    // When the constructor throws, the destructor does not run and stop() is not called, so the
    // sockets are closed here.
    try {
      storage_fd = listen_loopback(storage_port);
      if (!options.keep_in.empty()) open_kept();
    } catch (...) {
      ::close(api_fd);
      if (storage_fd >= 0) ::close(storage_fd);
      throw;
    }
    api_thread = std::thread([this] { accept_loop(api_fd, false); });
    storage_thread = std::thread([this] { accept_loop(storage_fd, true); });
  }

  void stop() {
    stopping = true;
    stop_cv.notify_all();
    ::shutdown(api_fd, SHUT_RDWR);
    ::shutdown(storage_fd, SHUT_RDWR);
    // The accept threads are joined first, so no connection is added any more when open_fds and
    // threads are gone through below.
    if (api_thread.joinable()) api_thread.join();
    if (storage_thread.joinable()) storage_thread.join();
    std::vector<std::thread> running;
    {
      std::lock_guard lock(conn_mu);
      // Wakes threads that wait in recv() or send(). The descriptors are shut down and not closed,
      // because serve() closes them itself.
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
      // Taken out so that the joins happen without conn_mu. An ending serve() needs that lock, and
      // joining it while holding the lock would deadlock.
      running.swap(threads);
    }
    for (auto& t : running) t.join();
    ::close(api_fd);
    ::close(storage_fd);
  }

  void accept_loop(int listen_fd, bool is_storage) {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      // The timeout of 100 ms brings the loop back to look at stopping even when nothing wakes
      // poll().
      int ready = ::poll(&p, 1, 100);
      if (ready <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // write_answer() sends head and body separately; without TCP_NODELAY the system could hold a
      // small body back until the head is acknowledged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(conn_mu);
      // A connection accepted while stop() was beginning is closed instead of served.
      if (stopping) {
        ::close(fd);
        break;
      }
      // Recorded before its thread starts, so that stop() can wake the thread and serve() finds
      // the entry to remove. The thread object stays in threads after serve() has ended, until
      // stop() joins it.
      open_fds.insert(fd);
      threads.emplace_back([this, fd, is_storage] { serve(fd, is_storage); });
    }
  }

  void serve(int fd, bool is_storage) {
    Connection connection(fd);
    Request request;
    while (!stopping && connection.read_request(request, [&] { send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"); })) {
      // Runs without mu, so the web handler may call the public methods of the service. Requests
      // it answers are neither logged nor matched against faults.
      if (auto web = web_answer(request, is_storage)) {
        if (!write_answer(fd, Answer{web->status, std::move(web->headers), std::move(web->body)},
                          request.method == "HEAD") ||
            !request.keep_alive) {
          break;
        }
        continue;
      }
      std::optional<Fault> fault;
      Answer answer;
      {
        // Released before the answer is written, so a slow client holds up neither other
        // connections nor the test's own calls.
        std::lock_guard lock(mu);
        // Logged before routing, because storage() moves the body away, and also when a fault
        // takes the place of the answer.
        log.push_back(RecordedCall{is_storage, request.method, request.path, request.query, request.headers,
                                   request.body.substr(0, options.logged_body_limit)});
        fault = take_fault(request, is_storage);
        // With a fault the route does not run at all: a create that is answered by a fault leaves
        // the tree as it was.
        if (!fault) answer = is_storage ? storage(request) : api(request);
        keep();
      }
      if (fault && !answer_fault(fd, *fault)) break;
      if (fault && fault->kind != Fault::Kind::kAnswer) break;
      if (!fault) {
        if (!write_answer(fd, answer, request.method == "HEAD")) break;
      }
      if (!request.keep_alive) break;
    }
    // Removing and closing happen under one lock. Otherwise stop() could shut down a number that
    // the system has meanwhile given to another descriptor.
    std::lock_guard lock(conn_mu);
    open_fds.erase(fd);
    ::close(fd);
  }

  std::optional<WebAnswer> web_answer(const Request& r, bool is_storage) const {
    // nullopt sends the request on to storage() or api(): on the storage port, without a handler,
    // and for the API's own paths and uploads.
    if (is_storage || !options.web || r.path.starts_with(kApi) || r.path.starts_with("/upload/")) return std::nullopt;
    return options.web(WebRequest{r.method, r.path, r.query, r.headers, r.body});
  }

  // shared_body is sent instead of body when it is set. For a HEAD request the length of the body
  // is still stated, but the body is not sent.
  static bool write_answer(int fd, const Answer& answer, bool head_only) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason(answer.status));
    for (const auto& [n, v] : answer.headers) head += fmt::format("{}: {}\r\n", n, v);
    const std::string_view body = answer.shared_body ? std::string_view(*answer.shared_body) : answer.body;
    head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    if (!send_all(fd, head)) return false;
    return head_only || send_all(fd, body);
  }

  // false: the connection is finished.
  bool answer_fault(int fd, const Fault& fault) {
    switch (fault.kind) {
      case Fault::Kind::kAnswer:
        return write_answer(fd, Answer{fault.status, fault.headers, fault.body}, false);
      case Fault::Kind::kCutBody: {
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", fault.status, reason(fault.status));
        for (const auto& [n, v] : fault.headers) head += fmt::format("{}: {}\r\n", n, v);
        head += fmt::format("Content-Length: {}\r\n\r\n", fault.declared_length);
        send_all(fd, head);
        send_all(fd, fault.body);
        return false;
      }
      case Fault::Kind::kStall: {
        const auto until = std::chrono::steady_clock::now() + fault.stall;
        // Waits in short steps, so that neither a client that hangs up nor the stop of the service
        // has to sit out a long stall.
        while (!stopping && std::chrono::steady_clock::now() < until) {
          pollfd p{fd, POLLIN | POLLRDHUP, 0};
          if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        }
        return false;
      }
      case Fault::Kind::kRaw:
        send_all(fd, fault.body);
        return false;
      case Fault::Kind::kClose:
        return false;
    }
    return false;
  }
};

std::optional<std::string> WebRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (platform::equals_ascii_ignoring_case(n, name)) return v;
  }
  return std::nullopt;
}

FakeSyncService::FakeSyncService() : FakeSyncService(Options{}) {}

// Throws when a port or the keep folder cannot be had; otherwise the service can be reached as
// soon as this returns.
FakeSyncService::FakeSyncService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->start();
}

// Joins all threads before Impl is destroyed, since they use its members to their end.
FakeSyncService::~FakeSyncService() { impl_->stop(); }

// Read without a lock, as the ports are set before the threads start and do not change afterwards.
std::string FakeSyncService::api_base() const { return impl_->api_base(); }
std::string FakeSyncService::storage_base() const { return impl_->storage_base(); }
std::string FakeSyncService::token() const {
  std::lock_guard lock(impl_->mu);
  return impl_->token;
}
// Open connections are kept, but the header is compared per request, so the next one with the old
// token gets a 401.
void FakeSyncService::set_token(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

bool FakeSyncService::restored() const { return impl_->restored; }

// No item changed, so change is advanced directly and not by touch(). The stamp moves, while a
// folder delete with unchanged_since is not blocked by it.
void FakeSyncService::set_workspace(std::optional<std::int64_t> id, std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->workspace = file_sync::Named{id, std::move(name)};
  ++impl_->change;
  impl_->keep();
}

void FakeSyncService::set_user(std::optional<std::int64_t> id, std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->user = file_sync::Named{id, std::move(name)};
  ++impl_->change;
  impl_->keep();
}

// Checks neither parent nor name, unlike POST folders, so a test can set up states that the API
// refuses, such as two items of one name.
std::int64_t FakeSyncService::add_folder(std::string name, std::optional<std::int64_t> parent_id) {
  std::lock_guard lock(impl_->mu);
  FakeFolder f{impl_->next_id++, parent_id, std::move(name), false};
  impl_->folders[f.id] = f;
  impl_->place(f.id, f.parent_id, f.name);
  impl_->touch(f.id);
  impl_->keep();
  return f.id;
}

std::int64_t FakeSyncService::add_file(std::string name, std::string content, std::optional<std::int64_t> folder_id,
                                       std::optional<std::string> modified_at) {
  std::lock_guard lock(impl_->mu);
  FakeFile f;
  f.id = impl_->next_id++;
  f.folder_id = folder_id;
  f.name = std::move(name);
  // Size and digest are taken before the content is moved into its blob, which is stored here
  // whatever keep_content says.
  f.size = content.size();
  f.sha256 = platform::sha256_hex(content);
  impl_->blobs[f.id] = std::make_shared<const std::string>(std::move(content));
  f.modified_at = std::move(modified_at);
  impl_->files[f.id] = f;
  impl_->place(f.id, f.folder_id, f.name);
  impl_->touch(f.id);
  impl_->keep();
  return f.id;
}

// Has the effect of another client replacing the content: a PUT, download or delete that still
// names the old version then gets a 409. An unknown id throws std::out_of_range before anything is
// changed.
std::int64_t FakeSyncService::update_file(std::int64_t id, std::string content) {
  std::lock_guard lock(impl_->mu);
  FakeFile& f = impl_->files.at(id);
  f.size = content.size();
  f.sha256 = platform::sha256_hex(content);
  impl_->blobs[id] = std::make_shared<const std::string>(std::move(content));
  ++f.version;
  impl_->touch(id);
  impl_->keep();
  return f.version;
}

void FakeSyncService::move_file(std::int64_t id, std::string name, std::optional<std::int64_t> folder_id) {
  std::lock_guard lock(impl_->mu);
  FakeFile& f = impl_->files.at(id);
  impl_->unplace(id, f.folder_id, f.name);
  f.name = std::move(name);
  f.folder_id = folder_id;
  impl_->place(id, f.folder_id, f.name);
  impl_->touch(id);
  impl_->keep();
}

// Only the folder's own record changes. The items in it refer to it by id and so move along,
// without being touched themselves.
void FakeSyncService::move_folder(std::int64_t id, std::string name, std::optional<std::int64_t> parent_id) {
  std::lock_guard lock(impl_->mu);
  FakeFolder& f = impl_->folders.at(id);
  impl_->unplace(id, f.parent_id, f.name);
  f.name = std::move(name);
  f.parent_id = parent_id;
  impl_->place(id, f.parent_id, f.name);
  impl_->touch(id);
  impl_->keep();
}

void FakeSyncService::delete_file(std::int64_t id) {
  std::lock_guard lock(impl_->mu);
  impl_->files.at(id).deleted = true;
  impl_->touch(id);
  impl_->keep();
}

void FakeSyncService::delete_folder(std::int64_t id) {
  std::lock_guard lock(impl_->mu);
  impl_->delete_folder_tree(id);
  impl_->keep();
}

// Forgets the id altogether, where a delete only marks it: restore then reports it as missing. The
// id is taken out of places first, while its parent and name can still be read. Items inside a
// purged folder are not removed with it.
void FakeSyncService::purge(std::int64_t id) {
  std::lock_guard lock(impl_->mu);
  if (const auto it = impl_->files.find(id); it != impl_->files.end()) {
    impl_->unplace(id, it->second.folder_id, it->second.name);
  }
  if (const auto it = impl_->folders.find(id); it != impl_->folders.end()) {
    impl_->unplace(id, it->second.parent_id, it->second.name);
  }
  impl_->files.erase(id);
  impl_->blobs.erase(id);
  impl_->folders.erase(id);
  impl_->changed_at.erase(id);
  // touch() would enter the id in changed_at again, so the count is advanced by hand.
  ++impl_->change;
  impl_->keep();
}

// Deleted files are returned too, with deleted set; nullopt means an id that is not known, or no
// longer.
std::optional<FakeFile> FakeSyncService::file(std::int64_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->files.find(id);
  if (it == impl_->files.end()) return std::nullopt;
  return impl_->with_content(it->second);
}

std::optional<FakeFolder> FakeSyncService::folder(std::int64_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->folders.find(id);
  if (it == impl_->folders.end()) return std::nullopt;
  return it->second;
}

// Live files in the order of their ids, each with a copy of its content.
std::vector<FakeFile> FakeSyncService::files() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeFile> out;
  for (const auto& [id, f] : impl_->files) {
    if (!f.deleted) out.push_back(impl_->with_content(f));
  }
  return out;
}

std::vector<FakeFolder> FakeSyncService::folders() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeFolder> out;
  for (const auto& [id, f] : impl_->folders) {
    if (!f.deleted) out.push_back(f);
  }
  return out;
}

namespace {

// Empty parts are skipped, so "/a//b/" gives "a" and "b". The parts are views into path, which
// must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (slash != 0) parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

// Goes down from the root one name at a time, through live folders only. An empty path gives
// nullopt, because the root has no FakeFolder.
std::optional<FakeFolder> FakeSyncService::folder_at(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  const FakeFolder* at = nullptr;
  for (std::string_view name : split_path(path)) {
    const FakeFolder* next = nullptr;
    for (const auto& [id, f] : impl_->folders) {
      const bool under = at ? (f.parent_id && *f.parent_id == at->id) : !f.parent_id;
      // The search does not stop at a match, so among several live folders of one name the highest
      // id wins.
      if (!f.deleted && under && f.name == name) next = &f;
    }
    if (!next) return std::nullopt;
    at = next;
  }
  if (!at) return std::nullopt;
  return *at;
}

std::optional<FakeFile> FakeSyncService::file_at(std::string_view path) const {
  std::optional<std::int64_t> parent;
  std::string_view name = path;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    // folder_at() locks mu itself, so it has to be called before this method takes the lock. A
    // file in the root is written "a.txt" and not "/a.txt", whose folder part would be empty and
    // give nullopt.
    auto folder = folder_at(path.substr(0, slash));
    if (!folder) return std::nullopt;
    parent = folder->id;
    name = path.substr(slash + 1);
  }
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, f] : impl_->files) {
    if (!f.deleted && f.folder_id == parent && f.name == name) return impl_->with_content(f);
  }
  return std::nullopt;
}

std::string FakeSyncService::stamp() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stamp_now();
}

std::int64_t FakeSyncService::as_of() const {
  std::lock_guard lock(impl_->mu);
  return impl_->as_of_now();
}

// Settings of the answers like this one do not advance change, so the stamp a client holds stays
// valid.
void FakeSyncService::set_send_as_of(bool send) {
  std::lock_guard lock(impl_->mu);
  impl_->send_as_of = send;
}

void FakeSyncService::set_max_file_size(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->max_file_size = bytes;
}

// Extensions are given without their dot, as the check compares only the text after it.
void FakeSyncService::set_blocked_extensions(std::vector<std::string> extensions) {
  std::lock_guard lock(impl_->mu);
  impl_->blocked_extensions = std::move(extensions);
}

// Requests read this option while holding mu, so it may be switched while the service runs.
void FakeSyncService::set_redirect_downloads(bool redirect) {
  std::lock_guard lock(impl_->mu);
  impl_->options.redirect_downloads = redirect;
}

void FakeSyncService::set_upload_headers(std::map<std::string, std::string> headers) {
  std::lock_guard lock(impl_->mu);
  impl_->upload_headers = std::move(headers);
}

// Applies to uploads announced from now on; nullopt returns to storage_base(). With api_base() as
// prefix the content is sent to the API port.
void FakeSyncService::set_upload_url_prefix(std::optional<std::string> prefix) {
  std::lock_guard lock(impl_->mu);
  impl_->upload_url_prefix = std::move(prefix);
}

void FakeSyncService::add_fault(FaultMatch match, Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(PendingFault{std::move(match), std::move(fault)});
}

// The body is made now, so it shows the file as it is at this call, even if the file changes
// before the fault is served.
Fault FakeSyncService::changed_fault(std::int64_t id) const {
  std::lock_guard lock(impl_->mu);
  Answer answer = impl_->changed(impl_->files.at(id));
  return Fault::answer(answer.status, std::move(answer.body));
}

void FakeSyncService::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Counts entries and not uses: one added with times 3 counts as one until its third use removes
// it.
std::size_t FakeSyncService::pending_faults() const {
  std::lock_guard lock(impl_->mu);
  return impl_->faults.size();
}

// Returns a copy, so a test can go through it while further requests are logged.
std::vector<RecordedCall> FakeSyncService::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Gives lines such as "GET tree?stamp=s3". A call on the API port outside the prefix leaves only
// the method and a space, since its api_target() is empty.
std::vector<std::string> FakeSyncService::api_calls() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const RecordedCall& c : impl_->log) {
    if (!c.storage) out.push_back(c.method + " " + c.api_target());
  }
  return out;
}

void FakeSyncService::clear_calls() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace test_support
