// The move phase of a run: folder reconciliation passes until the folder trees are in step, then
// file renames and moves in both directions (patch_file for a change made here, a rename on disk
// for one made in the web application; the service wins when both changed). Content is not looked
// at. Each kind of pass runs at most kMaxMovePasses times per call; work cut off there sets
// more_work so that the next run goes on with it.
//
// Worker thread only, like the run; no lock.
#pragma once

#include <expected>

#include "file_sync/engine/run_context.h"
#include "file_sync/engine/scan_step.h"

namespace file_sync {

inline constexpr int kMaxMovePasses = 64;

// Runs the folder passes, then the file passes, each with a scan that is current; `max_passes` bounds each
// kind (run_account uses the default). Ends with a scan failure, Stopped, or an error that
// record_problem gives back; what was done before stays done.
std::expected<void, SyncError> apply_moves(RunContext& ctx, int max_passes = kMaxMovePasses);
// apply_moves going on from `current` (what the step before left current) and leaving it as current
// as its last pass left it, for the step after. A pass that changed nothing on disk does not scan
// again; one that changed only saved items indexes again.
std::expected<void, SyncError> apply_moves(RunContext& ctx, CurrentScan& current, int max_passes = kMaxMovePasses);

}  // namespace file_sync
