// The file phase of a run (apply_changes): brings the contents of files into step. Its first two
// passes live here (files the saved state knows, then service files it does not know yet), with
// the operations they share: placing a download through a temporary file, adopting identical
// content, and conflict copies. The third pass and the uploads are in uploads.h.
//
// Placement never loses a local file: a download goes to a new temporary file beside its target
// (created with O_CREAT|O_EXCL|O_NOFOLLOW, flushed to stable storage), a place that must be free is
// taken with a rename that never replaces anything, and a file that replaces a local one is swapped
// in atomically and swapped back when the file it replaced turns out to have changed after the check.
//
// Worker thread only, like the run; nothing here takes a lock. The counter of temporary names is
// the only state shared with other threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "file_sync/api/records.h"
#include "file_sync/api/sync_error.h"
#include "file_sync/engine/run_context.h"
#include "file_sync/engine/scan_step.h"
#include "file_sync/scan/local_scan.h"

namespace file_sync {

// What a file's status said when a job was made, or what a scan saw: the item itself (a link is
// never followed).
struct FileStatus {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::int64_t> birth_ns;
};

// The status of a regular file at `path`; none when it cannot be read or is not a regular file (a
// link, a folder, a FIFO...).
std::optional<FileStatus> regular_file_status(const std::filesystem::path& path);

// Gives `entry` the size and modification time its file has now, when it is still a regular file.
// A scan may be older than the step using it (a run goes on with one while it changes nothing on
// disk): the file as it is now decides whether it was edited meanwhile.
void refresh_status(const RunContext& ctx, LocalEntry& entry);

// One upload found by the file phase.
struct UploadJob {
  enum class Kind { kCreate, kNewVersion };
  Kind kind = Kind::kCreate;
  std::optional<std::int64_t> folder_id;  // kCreate: the service folder (none: the top)
  std::int64_t id = 0;                    // kNewVersion: the file id
  std::int64_t base_version = 0;          // kNewVersion: the saved version the edit started from
  std::string path;                       // relative path, as the scan gave it
  std::string name;                       // as on disk
  FileStatus status;                      // read when the job was made
};

// The working data of one call of apply_changes.
struct FilePhase {
  LocalScan scan;
  PathIndex index;
  EntrySet claimed;                          // entries that belong to a saved item or a service file
  std::unordered_set<std::string> reserved;  // keys of names chosen in this call for new local files
  std::vector<UploadJob> jobs;               // in the order found
};

// A placed download.
struct Downloaded {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string sha256;  // of the bytes received
};

// What must stand at a download's target for it to be placed: the file the scan saw.
struct ExpectedTarget {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  // The scanned file's identity, when known: a different file under the same name is not replaced.
  std::optional<std::uint64_t> device;
  std::optional<std::uint64_t> inode;
};

// A file modified less than settle_time ago, or up to 1999 ms in the future, is still being written.
bool is_settling(const RunContext& ctx, std::int64_t mtime_ms);

// ".~korvi-{pid}-{wall ms}-{counter}": a name that no scan or watcher looks at, unique in the process.
std::string temp_download_name(const EngineSettings& settings);

// The process id of a name temp_download_name makes: exactly the prefix and three decimal numbers
// joined by "-"; none for any other name.
std::optional<std::int64_t> temp_download_owner(std::string_view name);

// The milliseconds since 1970 of an RFC 3339 date-time, with its seconds and nanoseconds; none when
// the text does not parse.
struct Rfc3339Time {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::int64_t unix_ms() const { return seconds * 1000 + nanoseconds / 1'000'000; }
};
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// The file phase: the first two passes here, the third, the uploads and the upkeep of skipped
// entries (uploads.h). Ends with Stopped, a scan failure or a run-ending error; what was done
// before stays done.
std::expected<void, SyncError> apply_changes(RunContext& ctx);
// apply_changes going on from `current` (what the step before left current) and leaving it as
// current as the phase left it, for the step after.
std::expected<void, SyncError> apply_changes(RunContext& ctx, CurrentScan& current);

// Fetches `file` into `target` (relative path `rel`) through a temporary file. None when nothing
// was placed (a problem, a 409, or a target that changed since the scan); an error ends the run.
std::expected<std::optional<Downloaded>, SyncError> download_into_place(RunContext& ctx, const RemoteFile& file,
                                                                        const std::filesystem::path& target,
                                                                        std::string_view rel,
                                                                        const std::optional<ExpectedTarget>& expected);

// Downloads `file` as the new local file `name` in local folder `folder` ("" = the sync folder) and
// records it.
std::expected<void, SyncError> download_new_file(RunContext& ctx, const RemoteFile& file, std::string_view folder,
                                                 std::string_view name);

// Records the local file at `rel` as holding `file`'s content, without a transfer.
void record_synced_file(RunContext& ctx, const RemoteFile& file, std::string_view rel, std::string_view name);

// Moves the local file at `rel` aside under its conflict copy name and, with `remote`, fetches the
// service's version into the old name. `id`: the saved entry to forget.
std::expected<void, SyncError> make_conflict_copy(RunContext& ctx, std::optional<std::int64_t> id,
                                                  std::string_view rel, std::string_view name,
                                                  const std::optional<RemoteFile>& remote);

// Gives a user's file that stepped aside for a download (aside_name) its own name `original` back
// or, when something else has taken that name meanwhile, a conflict copy name beside it; when the
// name holds the very same file, the aside name goes. `saved`: the saved record of the file aside,
// when known; while the file still has that record's size and time (or its size and bytes, when
// only touched since) it is the synced version that the download replaces, and it goes when the
// name is taken. A failure leaves it where it is, for the next start.
void give_back_aside(const RunContext& ctx, const std::filesystem::path& aside, std::string_view original,
                     const FileState* saved = nullptr);

// Clears, in one walk of the sync folder, what an earlier process of this program left there: the
// temporary download files of a process that is neither this one nor running (one killed during a
// download) are removed, and every file that stepped aside for a placement and was left so by a
// crash between its steps is given back (give_back_aside) unless its process still runs: under the
// name of the saved file whose identity it has (where several share it, hard links, only the one
// whose name the aside name kept, else the kept part), else under the part of its name the aside
// name kept, with the record of that name as its own. Only regular files of exactly those name
// forms are touched; links are never followed, and folders whose names sync ignores are not
// entered, as the engine never downloads into them. Failures are skipped: what is left is tried at
// the next start. The first run of an account after the program starts calls it.
void clear_leftovers(const RunContext& ctx);

}  // namespace file_sync
