// Documents from this computer that the page edits in its web editor: the state that tracks them
// (LocalFiles), the record the page fetches for each (PendingFile), the tokens that name them, and
// open_local_documents, which hands documents to the page.
//
// A document arrives through open_local_documents (documents opened with the application, a second
// launch), waits in `pending` until the page takes it up, and once the page has uploaded it and
// bound it to a web file id, sits in `bound_files`, from where the page's saves are written back to
// disk (local_file_write, local_files/commands.h).
//
// LocalFiles is managed application state, made empty when the application is built and kept for
// the life of the process. Its one mutex guards all three members. Lock order: the LocalFiles lock
// may be held while taking the `accounts` lock of SyncShared (open_local_documents does), never
// the other way round.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_sync/settings/config.h"
#include "platform/json.h"
#include "shell/shell.h"

namespace local_files {

// One document waiting for the page; also the JSON record `local_pending` sends, members in this
// order.
struct PendingFile {
  std::string token;
  std::string name;                                // file name as text, or "document"
  std::optional<std::uint64_t> file_id;            // the web file it is already known as
  std::optional<std::int64_t> synced_workspace;    // the workspace that file sync keeps it in

  friend bool operator==(const PendingFile&, const PendingFile&) = default;
};

constexpr auto json_record(platform::json::Tag<PendingFile>) {
  namespace json = platform::json;
  return json::record<PendingFile>("PendingFile", json::required("token", &PendingFile::token),
                                   json::required("name", &PendingFile::name),
                                   json::required("file_id", &PendingFile::file_id),
                                   json::required("synced_workspace", &PendingFile::synced_workspace));
}

// The most documents that wait for the page at once: handing over the same or ever more paths
// must not grow the list, and the page's local_pending, without bound.
inline constexpr std::size_t kMaxPending = 1000;

struct LocalFiles {
  // The name under which commands look the state up.
  static constexpr std::string_view kStateName = "local";

  std::mutex mu;
  // Guarded by mu. Arrival order; at most kMaxPending, each path (same_path) at most once.
  std::vector<PendingFile> pending;
  std::map<std::string, std::filesystem::path> token_paths;    // Guarded by mu. Never shrinks.
  std::map<std::uint64_t, std::filesystem::path> bound_files;  // Guarded by mu.
  // Guarded by mu. Documents were left out because `pending` was full, and it has been full since.
  bool overflow_reported = false;
};

// A token: nanoseconds since 1970 (0 before 1970), then the process id, then `counter`, all in
// decimal and run together. Pure.
std::string format_token(std::int64_t seconds, std::int64_t nanoseconds, pid_t pid, std::uint64_t counter);

// A fresh token from the clock, this process and the process-wide counter (an atomic shared with
// the temporary names of write_back_file). Any thread.
std::string make_token();

// The extension by which documents are recognised: the text after the last "." of the file name
// when that dot is not the name's first character, lower-cased in ASCII; none when there is no such
// dot or the extension is not UTF-8.
std::optional<std::string> document_extension(const std::filesystem::path& path);

// Whether `extension` (lower case) is one of the office formats handed to the page.
bool is_office_extension(std::string_view extension);

// Whether two paths name the same place component by component, without touching the disk:
// repeated and trailing separators and "." components other than a leading one do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Hands the documents among `paths` to the page: keeps the existing regular files with an office
// extension (a path with a NUL names none), makes a PendingFile for each that is not waiting
// already (recognising synced files and remembered ones) while fewer than kMaxPending wait, then
// shows and focuses window "main" and tells the page. Does nothing at all when no path qualifies.
// Documents left out for want of room get one line on standard error until there is room again.
// Main thread or any other thread; window work goes to the main thread. Takes the LocalFiles lock,
// and the SyncShared `accounts` lock inside it.
void open_local_documents(shell::App& app, const std::vector<std::filesystem::path>& paths);

// The synced-file lookup of open_local_documents, for one document: the file id (none when the
// saved id is negative) and the workspace of the first account whose saved state holds the
// document unchanged (same size and modification time). `accounts` are those to search, in order.
struct SyncedMatch {
  std::optional<std::uint64_t> file_id;
  std::int64_t workspace_id = 0;
};
std::optional<SyncedMatch> find_synced_file(const std::filesystem::path& data_dir,
                                            const std::vector<file_sync::Account>& accounts,
                                            const std::filesystem::path& document);

}  // namespace local_files
