// SyncApi: the table of operations through which the engine does all of its remote work on one
// account's workspace. HttpSyncApi (http_sync_api.h) is the real implementation; engine tests drive a
// scripted one. Implementations must allow calls from several threads at once: the engine's upload
// threads call create_file and new_version concurrently with each other.
//
// Every operation blocks until the service has answered and returns its result or a SyncError.
// Digests are 64 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_sync/api/records.h"
#include "file_sync/api/sync_error.h"
#include "platform/error.h"

namespace file_sync {

// Where a download writes its bytes. write() takes the whole chunk or fails; the download then ends
// as Local with the failure's text (a full disk or a failing drive is no network failure). Used from
// the thread that runs the download.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, platform::Error> write(std::string_view bytes) = 0;
};

// The local file an upload is meant to send, as the caller last saw it (st_dev and st_ino). The
// upload opens its path without following a link and sends nothing, failing with a Local error, when
// the open file is not a regular file with this identity: whatever was swapped in after the caller
// looked (a link, a FIFO, another file) never goes up in its place.
struct LocalFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const LocalFileIdentity&, const LocalFileIdentity&) = default;
};

class SyncApi {
 public:
  virtual ~SyncApi() = default;

  // Streams version `file.version` of `file` into `out` and returns the SHA-256 of what was written.
  // On failure `out` may hold part of the content.
  virtual std::expected<std::string, SyncError> download(const RemoteFile& file, ByteSink& out) = 0;

  // Uploads the file at `path` (its first `size` bytes), which must be `expected`, as a new file
  // `name` in `folder_id` (none: the top of the workspace).
  virtual std::expected<FileAndDigest, SyncError> create_file(const std::filesystem::path& path,
                                                              const std::string& name, std::uint64_t size,
                                                              std::optional<std::int64_t> folder_id,
                                                              const LocalFileIdentity& expected) = 0;

  // Uploads the file at `path`, which must be `expected`, as the next version of file `id`, whose
  // local change started from `base_version`.
  virtual std::expected<FileAndDigest, SyncError> new_version(const std::filesystem::path& path,
                                                              const std::string& name, std::uint64_t size,
                                                              std::int64_t id, std::int64_t base_version,
                                                              const LocalFileIdentity& expected) = 0;

  // Renames and/or moves file `id`.
  virtual std::expected<RemoteFile, SyncError> patch_file(std::int64_t id, const std::string& name,
                                                          std::optional<std::int64_t> folder_id) = 0;

  // Deletes file `id`, which the engine last knew at `version`.
  virtual std::expected<void, SyncError> delete_file(std::int64_t id, std::int64_t version) = 0;

  virtual std::expected<RemoteFolder, SyncError> create_folder(const std::string& name,
                                                               std::optional<std::int64_t> parent_id) = 0;

  // Renames and/or moves folder `id`.
  virtual std::expected<RemoteFolder, SyncError> patch_folder(std::int64_t id, const std::string& name,
                                                              std::optional<std::int64_t> parent_id) = 0;

  // Deletes folder `id`, unless it changed after the last tree fetched through this client.
  virtual std::expected<void, SyncError> delete_folder(std::int64_t id) = 0;

  // Restores deleted items (folders first) and returns the ids the service reports missing.
  virtual std::expected<RestoreBody, SyncError> restore(const std::vector<std::int64_t>& file_ids,
                                                        const std::vector<std::int64_t>& folder_ids) = 0;
};

// The service's current record of a file, carried in the body of an Api error (a "changed" answer)
// as its member "file"; none for any other error or body.
std::optional<RemoteFile> read_remote_file_value(const SyncError& error);
// The same for an answer about file `id`: none as well when the record names another file, which
// would otherwise be taken for this one.
std::optional<RemoteFile> read_remote_file_value(const SyncError& error, std::int64_t id);

}  // namespace file_sync
