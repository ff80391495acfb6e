// What file sync last knew to be in step for one account: the service's folders and files that
// match local items, the local files the service refused, the time of the last completed run and
// the recent changes. Plain values. A SyncState has one owner at a time (the worker thread, which
// lends it to the engine for a run) and no lock of its own. The file form lives in state_file.h.
// The items' birth times are newer than the rest: a program of before them skips them when it
// reads a state file and leaves them out when it writes one, and the next run of this one takes
// them again from the items it finds with their saved identity (adopt_birth_times).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace file_sync {

// A service folder in step with a local folder.
struct FolderState {
  std::optional<std::int64_t> parent_id;  // none at the top level of the workspace
  std::string name;                       // the name at the service
  std::string local_name;                 // the name on disk
  std::optional<std::string> fid;         // file identity of the local folder, when known
  // Birth time of the local folder (ns since 1970), when its file system keeps one: with it, the
  // folder is told from a new one that was given its freed identity.
  std::optional<std::int64_t> birth_ns = std::nullopt;

  friend bool operator==(const FolderState&, const FolderState&) = default;
};

// A service file in step with a local file.
struct FileState {
  std::optional<std::int64_t> folder_id;  // none at the top level of the workspace
  std::string name;
  std::string local_name;
  std::int64_t version = 0;           // the service's version of the content in step
  std::uint64_t size = 0;             // bytes of that content
  std::int64_t mtime_ms = 0;          // local modification time, ms since 1970
  std::optional<std::string> sha256;  // lower-case hex, when known
  std::optional<std::string> fid;     // file identity of the local file, when known
  std::optional<std::int64_t> birth_ns = std::nullopt;  // birth time of the local file (ns since 1970), when known

  friend bool operator==(const FileState&, const FileState&) = default;
};

// A local file whose upload the service refused ("too_large", "type_blocked").
struct Skipped {
  std::string code;
  std::string message;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;

  friend bool operator==(const Skipped&, const Skipped&) = default;
};

// One recent change made by the engine. `side` is where the change was made: "computer" or
// "korvi". `kind` is "added", "updated", "moved", "deleted" or "conflict".
struct Activity {
  std::int64_t at = 0;  // ms since 1970 (UTC)
  std::string kind;
  std::string side;
  std::string path;  // relative to the sync folder, "/" between names
  bool folder = false;

  friend bool operator==(const Activity&, const Activity&) = default;
};

struct SyncState {
  // The id maps are ordered by numeric value and the path map by UTF-8 bytes, which is also the
  // order in which the file is written.
  std::map<std::int64_t, FolderState> folders;
  std::map<std::int64_t, FileState> files;
  std::map<std::string, Skipped> skipped;      // key: relative path, "/" between names
  std::optional<std::int64_t> last_synced_at;  // ms since 1970 (UTC); none before the first run
  std::vector<Activity> activity;              // oldest first

  friend bool operator==(const SyncState&, const SyncState&) = default;
};

// The ids from the top ancestor down to `id` through the saved folders. A parent that is not saved
// itself is the top. A loop of parent links, or a chain longer than 257 ids, gives the empty list;
// an id that is not saved gives [id].
std::vector<std::int64_t> folder_chain(const std::map<std::int64_t, FolderState>& folders,
                                       std::int64_t id);

// Removes folder `id`, every saved folder below it (even when `id` itself is not saved) and the
// files of all of them. Folders on a parent loop are never removed; `skipped` is not touched.
void forget_folder_subtree(SyncState& state, std::int64_t id);

// Removes and returns files[id]; none when it was not there.
std::optional<FileState> forget_file(SyncState& state, std::int64_t id);

}  // namespace file_sync
