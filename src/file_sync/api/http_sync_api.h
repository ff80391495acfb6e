// HttpSyncApi: the client of the documents-sync HTTP API for one account, the real SyncApi.
//
// Built from the account's api_base and token; the worker makes a new one per account and cycle, so
// nothing of one cycle's client carries over. Shareable between threads: base and token are only
// read, the HTTP client serves concurrent requests, and unchanged_since (the as_of of the last tree
// fetched through this client, read by delete_folder) sits behind its own mutex.
//
// The token is sent only to URLs under base (as the URL parser serializes them), never logged and
// never part of an error text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "file_sync/api/records.h"
#include "file_sync/api/sync_api.h"
#include "file_sync/api/sync_error.h"
#include "platform/clock.h"
#include "platform/http.h"

namespace file_sync {

inline constexpr std::string_view kUserAgent = "KorviDesktop/1.0.0 (file sync)";

// The settings every HttpSyncApi's HTTP client is made with.
platform::http::ClientSettings sync_http_settings();

class HttpSyncApi final : public SyncApi {
 public:
  // A client over libcurl, with the system clock for the 429 waits.
  HttpSyncApi(std::string_view api_base, std::string token);
  // For tests and benchmarks: any HTTP client, and the clock through which the 429 waits sleep.
  HttpSyncApi(std::string_view api_base, std::string token, std::shared_ptr<platform::http::Client> http,
              platform::Clock& clock);

  // The tree; a stamp of ASCII letters and digits only is sent as the query "stamp". Sets
  // unchanged_since to the tree's as_of when it succeeds.
  std::expected<Tree, SyncError> fetch_tree(const std::optional<std::string>& stamp);
  // One restore request.
  std::expected<RestoreBody, SyncError> restore_batch(const std::vector<std::int64_t>& file_ids,
                                                      const std::vector<std::int64_t>& folder_ids);
  // The first step of create_file and new_version and the content PUT of the file at `path`, which
  // must be `expected` when it is opened.
  std::expected<Uploaded, SyncError> upload(const std::filesystem::path& path, const std::string& name,
                                            std::uint64_t size, const LocalFileIdentity& expected);

  std::expected<std::string, SyncError> download(const RemoteFile& file, ByteSink& out) override;
  std::expected<FileAndDigest, SyncError> create_file(const std::filesystem::path& path, const std::string& name,
                                                      std::uint64_t size,
                                                      std::optional<std::int64_t> folder_id,
                                                      const LocalFileIdentity& expected) override;
  std::expected<FileAndDigest, SyncError> new_version(const std::filesystem::path& path, const std::string& name,
                                                      std::uint64_t size, std::int64_t id, std::int64_t base_version,
                                                      const LocalFileIdentity& expected) override;
  std::expected<RemoteFile, SyncError> patch_file(std::int64_t id, const std::string& name,
                                                  std::optional<std::int64_t> folder_id) override;
  std::expected<void, SyncError> delete_file(std::int64_t id, std::int64_t version) override;
  std::expected<RemoteFolder, SyncError> create_folder(const std::string& name,
                                                       std::optional<std::int64_t> parent_id) override;
  std::expected<RemoteFolder, SyncError> patch_folder(std::int64_t id, const std::string& name,
                                                      std::optional<std::int64_t> parent_id) override;
  std::expected<void, SyncError> delete_folder(std::int64_t id) override;
  std::expected<RestoreBody, SyncError> restore(const std::vector<std::int64_t>& file_ids,
                                                const std::vector<std::int64_t>& folder_ids) override;

  const std::string& base() const { return base_; }
  std::optional<std::int64_t> unchanged_since() const;

 private:
  std::expected<platform::http::Response, SyncError> api_request(std::string method, const std::string& path,
                                                                 std::optional<std::string> json_body,
                                                                 std::chrono::milliseconds timeout,
                                                                 platform::http::ResponseSink* sink = nullptr);
  std::expected<platform::http::Response, SyncError> send_with_retry(const platform::http::Request& request);

  const std::string base_;
  const std::string token_;
  std::shared_ptr<platform::http::Client> http_;
  platform::Clock& clock_;
  mutable std::mutex unchanged_since_mu_;
  std::optional<std::int64_t> unchanged_since_;  // Guarded by unchanged_since_mu_.
};

// The request rules shared by every request, free of any client so that tests can check them.

// Seconds to wait after a 429 answer, from its Retry-After header (the first one).
std::uint64_t retry_after_seconds(const platform::http::Response& response);
// A success (200-399) as it is, or the SyncError for the answer.
std::expected<platform::http::Response, SyncError> check_status(platform::http::Response response);
// The transfer time-out for a file of `size` bytes: max(3600 s, size / 65536 s).
std::chrono::seconds transfer_timeout(std::uint64_t size);
// True when a stamp may be sent as a query (ASCII letters and digits only; the empty text too).
bool stamp_is_sendable(std::string_view stamp);

}  // namespace file_sync
