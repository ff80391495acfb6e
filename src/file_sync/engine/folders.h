// Folder reconciliation: one pass that brings the folder tree of the sync folder and the folder
// tree of the workspace into step (renames and moves on either side, folders deleted on this
// computer, folders new on either side), and the local rename and move operations that the file
// moves and the uploads share with it.
//
// A pass works from one LocalScan and its PathIndex. As soon as it renames or moves something on
// disk its scan is stale, so it stops at once and answers true; apply_moves (moves.h) scans again
// and calls it again until a pass changes nothing.
//
// Positions: where an item sits. A Position of none is the sync folder (the top of the workspace);
// on the local side the position may also be unknown (an optional Position of none).
//
// Every rename on disk is checked against the scan (same item, inside the sync folder) and never
// replaces an item: a name taken meanwhile makes the rename fail as a "local" problem.
//
// Worker thread only, like the run; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_sync/engine/run_context.h"
#include "file_sync/scan/local_scan.h"

namespace file_sync {

// A folder id, or none for the sync folder (the top of the workspace).
using Position = std::optional<std::int64_t>;

// The local folder of entry `entry`: the sync folder, the saved folder it was matched to, or
// unknown (none) when its folder is not matched to a saved one.
std::optional<Position> local_parent(const LocalScan& scan, const PathIndex& index, std::size_t entry);

// The local folder at `position`.
struct FolderLocation {
  std::string key;   // "" for the sync folder
  std::string path;  // "" for the sync folder
};
// The sync folder, or the entry matched to the saved folder; none when that folder is unmatched.
std::optional<FolderLocation> folder_location(const LocalScan& scan, const PathIndex& index, Position position);

// Whether the scan has an item called `name` (by key) in the folder with key `parent_key`.
bool key_taken(const LocalScan& scan, std::string_view parent_key, std::string_view name);
// key_taken, or the child's key is in `reserved`. Looks only at the scan and the set.
bool name_taken(const LocalScan& scan, std::string_view parent_key, const std::unordered_set<std::string>& reserved,
                std::string_view name);

// (text before the last "/", text after it); a path without "/" gives ("", path).
std::pair<std::string, std::string> split_parent(std::string_view path);

// The ids from the top ancestor down to `id` through the service's folders; a parent that is not
// there is the top. None on a loop or past 257 ids.
std::optional<std::vector<std::int64_t>> remote_chain(const std::map<std::int64_t, RemoteFolder>& folders,
                                                      std::int64_t id);

// Forgets service folder `id` with everything below it, in the run's remote maps and in the saved
// state.
void drop_folder_subtree(RunContext& ctx, std::int64_t id);

// `wanted` when it is not taken, else the first "{stem} ({n}){ext}" (n = 2..9999, capped) that is
// not; when all are taken, the same form with `process_id`, untested.
std::string free_name(std::string_view wanted, const std::function<bool(std::string_view)>& taken,
                      std::int64_t process_id = current_process_id());

// Moves local entry `entry` into the folder at `target`, named after the service's `service_name`
// (a free numbered form when taken by the scan, by `reserved` or on disk). Records "moved" on the
// "computer" side. The new local name (NFC), or none when nothing was renamed: target not on disk,
// a folder into itself, an ignored name, or a failed rename (a "local" problem).
std::optional<std::string> move_local(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                      std::size_t entry, Position target, std::string_view service_name,
                                      const std::unordered_set<std::string>& reserved);

// Gives local entry `entry` the local form of the service's `service_name` in the folder where it
// is; names that differ only in letter case or normalisation are left alone. `index` matches
// `scan` to the saved items: a second name of the entry's file counts as taken when a saved file
// has it. The new local name (NFC), or none. No Activity: the caller updates the saved state.
std::optional<std::string> apply_remote_name(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                             std::size_t entry, std::string_view service_name);

// Gives local entry `entry` the local form of the service's `service_name` when it has another name
// (not a mere letter-case or normalisation variant) and that form is free in the scan and on disk
// (a second name of the entry's file is free unless a saved file has it, by `index`):
// an item that came down under a numbered name because its own was taken takes its own name once
// it is free. The new local name (NFC), or none when nothing was renamed (a failed rename is a
// "local" problem). No Activity: the caller updates the saved state.
std::optional<std::string> take_own_name(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                         std::size_t entry, std::string_view service_name);

// One pass over the account's folders. True when it changed the disk or created or adopted a
// folder on either side (the caller scans again); ends with Stopped or with an error that
// record_problem gives back.
std::expected<bool, SyncError> reconcile_folders(RunContext& ctx, const LocalScan& scan, const PathIndex& index);

// What a folder pass did, so that its caller scans again only after the disk changed and indexes
// again only after the saved folders or files changed.
struct FolderPassEffects {
  bool disk = false;   // renamed, moved or made something in the sync folder
  bool saved = false;  // changed the saved folders or files (the path index reads both)
};
// reconcile_folders, also telling what it changed (reset first; kept as far as it got on an error).
std::expected<bool, SyncError> reconcile_folders(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                                 FolderPassEffects& effects);

}  // namespace file_sync
