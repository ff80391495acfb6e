// FakeSyncService: an in-memory documents-sync service on loopback, for every test that talks to
// the service (client, engine, worker, end to end) and for the benchmarks.
//
// It listens on two ports of 127.0.0.1 chosen by the system: the API origin (api_base(), the
// account's api_base) and a separate storage origin (storage_base()) that stands for the content
// storage to which downloads are redirected and uploads are sent. It speaks plain HTTP/1.1 over its
// own sockets (keep-alive, Content-Length or chunked request bodies), so that it can also send the
// malformed answers a real network produces.
//
//   test_support::FakeSyncService service;            // listening once constructed
//   int64_t docs = service.add_folder("Docs");
//   service.add_file("a.txt", "hello", docs);
//   file_sync::HttpSyncApi api(service.api_base(), service.token());
//   service.add_fault({.path = "/api/documents-sync/v1/tree"}, Fault::answer(503));
//   ... api.fetch_tree(std::nullopt) ...
//   EXPECT_EQ(service.calls().size(), 1);
//
// The workspace. Folders and files with ids (shared counter, from 1), names, parents, versions
// (from 1) and content; sha256 is worked out from the content. Every change, by a test or through
// the API, gives a new stamp and a new as_of (a counter). Deleted items stay restorable until
// purge() forgets them.
//
// The API, under "/api/documents-sync/v1/" and needing "Authorization: Bearer {token}" (else 401):
//   GET tree[?stamp=S]                 the tree; with the current stamp {"stamp","unchanged":true,...}
//   POST uploads {name,size}           an upload target on the storage origin (413 "too_large" above
//                                      max_file_size, 415 "type_blocked" for a blocked extension)
//   PUT  <storage>/upload/{token}      the content; must be exactly the announced size (also
//                                      under the API base, with the key, for such a prefix)
//   POST files {folder_id,upload_token}               a new file, version 1
//   PUT  files/{id}/content {base_version,upload_token} a new version; 409 "changed" with "file"
//                                      when base_version is not the current version
//   PATCH files/{id} {folder_id,name}  rename/move
//   DELETE files/{id}?version=V        409 "changed" with "file" when V is not the current version
//   POST folders {name,parent_id}; PATCH folders/{id} {name,parent_id}
//   DELETE folders/{id}[?unchanged_since=A]  the folder and everything below it; 409 "changed" when
//                                      something below changed after as_of A
//   POST restore {files,folders}       {"missing":{"files":[...],"folders":[...]}}
//   GET files/{id}/content?version=V   302 to <storage>/content/{id}/{V}?sig=... (or the bytes
//                                      themselves after set_redirect_downloads(false)); 409
//                                      "changed" with "file" for another version
// Errors come as {"error":code,"message":text}: 404 "not_found", 400 "invalid", 409 "changed",
// 409 "exists" (a name already taken in the same folder).
//
// Faults: add_fault() scripts the next answers to matching requests; a fault answers `times`
// matching requests (then it is spent) and takes precedence over the model, so the model is not
// changed by a request a fault answered. Faults match in the order they were added.
//
// The kept workspace. With Options::keep_in the workspace outlives the service: a service made on
// that folder again finds the same folders and files, with their ids, versions and content, deleted
// ones still restorable, and goes on counting ids and stamps from where the last one stopped, so
// that a client's saved state stays true across the restart. Everything is written before the
// change that made it is answered (folder/workspace.json, and each content once, named by its
// sha256, in folder/contents/). One service at a time may keep a folder.
//
// The call log records every request on both origins whose body arrived whole (before faults
// apply) with its method, path, query, headers and body. libcurl may send a request again by itself
// when a kept-alive connection turns out closed, so a test that closes connections sees that too. Everything here may be called from any thread while the service runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct FakeFolder {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent_id;
  std::string name;
  bool deleted = false;
};

struct FakeFile {
  std::int64_t id = 0;
  std::optional<std::int64_t> folder_id;
  std::string name;
  std::int64_t version = 1;
  std::string content;   // empty when the service keeps no content (Options::keep_content)
  std::uint64_t size = 0;
  std::string sha256;  // of the content, lower-case hex
  std::optional<std::string> modified_at;
  bool deleted = false;
};

struct RecordedCall {
  bool storage = false;  // true: the storage origin; false: the API origin
  std::string method;
  std::string path;   // without the query, e.g. "/api/documents-sync/v1/tree"
  std::string query;  // without "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The path below "/api/documents-sync/v1/" with the query: "tree?stamp=s3"; "" for other paths.
  std::string api_target() const;
  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON and written back compact; the body itself when it is not JSON.
  std::string json() const;
};

// What a scripted fault does.
struct Fault {
  enum class Kind {
    kAnswer,    // status, headers, body
    kCutBody,   // announces Content-Length: declared_length, sends `body`, closes
    kStall,     // waits `stall` (or until the client gives up or the service stops), then closes
    kRaw,       // writes `body` as it is, then closes the connection
    kClose,     // closes the connection without answering
  };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t declared_length = 0;
  std::chrono::milliseconds stall{0};

  // status with an optional JSON body, Content-Type application/json when there is a body.
  static Fault answer(int status, std::string body = "");
  // {"error":code,"message":message} with the status.
  static Fault error(int status, std::string code, std::string message);
  // 429, with a Retry-After header unless `retry_after` is none.
  static Fault too_many(std::optional<std::string> retry_after);
  // 302 with Location, or without one.
  static Fault redirect(std::optional<std::string> location);
  // 200 with the body as it is (an HTML page, a truncated record, more bytes than announced).
  static Fault content(std::string body, std::string content_type = "application/json");
  // Announces declared_length bytes with the status, sends `sent` and closes.
  static Fault cut_body(std::string sent, std::uint64_t declared_length, int status = 200);
  static Fault stall_for(std::chrono::milliseconds how_long);
  static Fault raw(std::string bytes);
  static Fault close();
};

// Which requests a fault answers. Empty fields match anything.
struct FaultMatch {
  // (Every member has an initializer so that designated initializers may leave any of them out.)
  std::string method = {};  // "GET", ...
  // Exact path, or a prefix when it ends with "*": "/api/documents-sync/v1/files/*".
  std::string path = {};
  std::optional<bool> storage = {};  // only the storage origin (true) or only the API origin (false)
  int times = 1;
};

// A request on the API origin outside the documents-sync API and the upload targets, for a web
// application served beside the API on the same origin (tests/support/standin_web.h).
struct WebRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // ASCII case-insensitive
};

struct WebAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Called on the connection's thread, without any lock of the service held (so it may call the
// service). Nothing: the service answers as it would without it.
using WebHandler = std::function<std::optional<WebAnswer>(const WebRequest& request)>;

class FakeSyncService {
 public:
  struct Options {
    std::string token = "test-token";
    // Downloads are answered with a redirect to the storage origin (the service's usual way).
    bool redirect_downloads = true;
    // Keep uploaded content in memory (the benchmark turns it off and keeps only size and digest).
    bool keep_content = true;
    // Request bodies longer than this are logged cut to it (large uploads in benchmarks).
    std::size_t logged_body_limit = std::size_t{64} << 20;
    // The API origin's port on 127.0.0.1; 0: one the system chooses.
    std::uint16_t api_port = 0;
    // Answers the API origin's other paths first; such requests are not logged.
    WebHandler web = nullptr;
    // The folder the workspace is kept in (created when missing); empty: it lives in memory only.
    // Needs keep_content.
    std::filesystem::path keep_in = {};
    // With keep_in: forget the workspace kept there and start with an empty one.
    bool start_afresh = false;
  };

  // Throws std::system_error when it cannot listen (std::errc::address_in_use: api_port is taken)
  // or when another service keeps its workspace in keep_in (std::errc::operation_would_block), and
  // std::runtime_error when the workspace kept there cannot be read.
  FakeSyncService();
  explicit FakeSyncService(Options options);
  ~FakeSyncService();  // stops both listeners and waits for their connections
  FakeSyncService(const FakeSyncService&) = delete;
  FakeSyncService& operator=(const FakeSyncService&) = delete;

  // "http://127.0.0.1:{port}": the account's api_base.
  std::string api_base() const;
  // "http://127.0.0.1:{port}": the storage origin.
  std::string storage_base() const;
  std::string token() const;
  void set_token(std::string token);
  // True when the workspace came from Options::keep_in, as an earlier service left it.
  bool restored() const;

  // ---- The workspace ----
  void set_workspace(std::optional<std::int64_t> id, std::string name);
  void set_user(std::optional<std::int64_t> id, std::string name);
  std::int64_t add_folder(std::string name, std::optional<std::int64_t> parent_id = std::nullopt);
  std::int64_t add_file(std::string name, std::string content, std::optional<std::int64_t> folder_id = std::nullopt,
                        std::optional<std::string> modified_at = std::nullopt);
  // A new version with this content; returns the new version.
  std::int64_t update_file(std::int64_t id, std::string content);
  void move_file(std::int64_t id, std::string name, std::optional<std::int64_t> folder_id);
  void move_folder(std::int64_t id, std::string name, std::optional<std::int64_t> parent_id);
  void delete_file(std::int64_t id);
  void delete_folder(std::int64_t id);  // and everything below it
  // Forgets a deleted item for good: a restore then reports it missing.
  void purge(std::int64_t id);
  std::optional<FakeFile> file(std::int64_t id) const;
  std::optional<FakeFolder> folder(std::int64_t id) const;
  // Items that are not deleted, by id.
  std::vector<FakeFile> files() const;
  std::vector<FakeFolder> folders() const;
  // Looks up a live item by its "/"-joined path of names ("Docs/a.txt").
  std::optional<FakeFile> file_at(std::string_view path) const;
  std::optional<FakeFolder> folder_at(std::string_view path) const;
  std::string stamp() const;
  std::int64_t as_of() const;
  // Answers carry as_of (default) or leave it out.
  void set_send_as_of(bool send);

  // ---- Service rules ----
  void set_max_file_size(std::optional<std::uint64_t> bytes);  // 413 "too_large" above it
  void set_blocked_extensions(std::vector<std::string> extensions);  // "exe" -> 415 "type_blocked"
  void set_redirect_downloads(bool redirect);
  // Headers the upload target tells the client to send ({"x-upload-sig": "..."}).
  void set_upload_headers(std::map<std::string, std::string> headers);
  // Where upload targets point: "{prefix}/upload/{token}"; default storage_base(). Tests use it to
  // put the target under the API base or on a look-alike host.
  void set_upload_url_prefix(std::optional<std::string> prefix);

  // ---- Faults ----
  void add_fault(FaultMatch match, Fault fault);
  // A 409 "changed" answer carrying the current record of file `id` as its member "file", as the
  // service sends when a request rests on an old version.
  Fault changed_fault(std::int64_t id) const;
  void clear_faults();
  // Faults not yet spent.
  std::size_t pending_faults() const;

  // ---- The call log ----
  std::vector<RecordedCall> calls() const;
  // The calls to the API origin, as api_target() texts with the method: "GET tree?stamp=s3".
  std::vector<std::string> api_calls() const;
  void clear_calls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
