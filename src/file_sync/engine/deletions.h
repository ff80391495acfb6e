// Deletions on both sides of one account and the groups of them held for the user.
//
// A deletion is found on a side: "computer" (gone from this computer: delete it at the service) or
// "korvi" (gone from the service: move it to the Trash here). The detection step runs on the
// run's first scan and only finds deletions and makes holds; the deletion step runs after the
// first move phase, on a fresh scan, and carries out every file deletion and every Trash move of a
// folder that is not held. Folders deleted on this computer reach the service through
// reconcile_folders (folders.h), which uses note_missing and the run's `held` set.
//
// Safeguards: a local item's deletion is sent only after it has been missing for `missing_grace`;
// the mass-deletion guard holds large groups; a local folder is trashed only when nothing but
// ignored names remains in it; nothing at or below a folder the scan could not read is counted as
// missing, forgotten or deleted on either side; and every item is checked to be the one the scan
// saw before it goes to the Trash.
//
// Worker thread only, like the run; the functions take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "file_sync/engine/run_context.h"
#include "file_sync/scan/local_scan.h"

namespace file_sync {

inline constexpr std::string_view kSideComputer = "computer";
inline constexpr std::string_view kSideKorvi = "korvi";

// How long a deletion counts for the guard, and the most paths a hold lists.
inline constexpr auto kRecentDeletionWindow = std::chrono::seconds(600);
inline constexpr std::size_t kMaxHoldPaths = 50;

// Marks (is_folder, id) as missing in this run and starts its grace period when it is new. True
// when it has been missing for at least `missing_grace`; otherwise sets more_work.
bool note_missing(RunContext& ctx, bool is_folder, std::int64_t id);

// Whether to hold a side's deletions: n files to delete now, r deletions of the same side in the
// last 600 s, s files of the account. True exactly when n >= 1 and r + n >= 50, or r + n >= 10 and
// 2 (r + n) >= r + s.
bool mass_deletion_guard(std::uint64_t n, std::uint64_t r, std::uint64_t s);

// The stable name of a group of deletions: the first 16 hex digits of SHA-256 of
// "{side}:{sorted d<id>/f<id> texts joined with ','}". Depends only on the side and the set.
std::string hold_key(std::string_view side, const std::vector<HoldItem>& items);

// Counts one file deletion of `side` made at `now` for the guard, unless the user approved it.
void note_recent_deletion(EngineMemory& memory, platform::MonotonicTime now, std::string_view side,
                          std::int64_t file_id);

// The detection step, on the run's first scan and its index: finds the deletions of both sides,
// starts or continues their grace periods, fills `all_missing`, and holds each side's unapproved
// deletions when the guard says so (`holds`, `held`). `file_count` is the number of saved files
// before the step. Deletes nothing.
void detect_deletions(RunContext& ctx, const LocalScan& scan, const PathIndex& index, std::size_t file_count);

// The deletion step, on a scan made after the first move phase: every saved file in ascending id
// order (a stop point before each), then the saved folders the service no longer has, deepest
// first. Ends with Stopped, or with an error record_problem gives back; per-item failures become
// problems.
std::expected<void, SyncError> apply_deletions(RunContext& ctx, const LocalScan& scan, const PathIndex& index);
// apply_deletions, also telling whether it took up any item: false when every saved file was found
// on both sides and every saved folder at the service, so that it only looked.
std::expected<void, SyncError> apply_deletions(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                               bool& took_up);

// The end of a run that ended well: `missing_since` keeps only items missing in this run, and
// `approved` only items still missing and still saved.
void prune_engine_memory(RunContext& ctx);

}  // namespace file_sync
