// The last phase of a run: top-level folders the user excluded leave this computer once nothing in
// them would be lost, and are forgotten by the saved state.
//
// A folder goes to the Trash only when a fresh listing of it, made just before, finds nothing but
// synced folders and synced files unchanged since they were saved. Anything the service never had
// keeps the whole folder here: a new or changed file, a file the service refused, a link, a FIFO, a
// name that is not UTF-8 or that sync ignores, a second item whose name differs only in letter case,
// or anything that cannot be read.
//
// Worker thread only, like the run; no lock.
#pragma once

#include <expected>

#include "file_sync/api/sync_error.h"
#include "file_sync/engine/run_context.h"
#include "file_sync/engine/scan_step.h"

namespace file_sync {

// Ends only with the failure of its scan (made only when an excluded folder is still saved).
std::expected<void, SyncError> refresh_state(RunContext& ctx);
// refresh_state going on from `current` (what the step before left current).
std::expected<void, SyncError> refresh_state(RunContext& ctx, CurrentScan& current);

}  // namespace file_sync
