// One complete sync run of one account: the sync folder and the workspace brought into step as far
// as one pass can, phase by phase (scan, deletions found, moves, deletions applied, moves again,
// contents, excluded folders).
//
// Runs on the calling thread (the worker's "file-sync"); only the upload step uses more threads.
// Changes ctx.state and ctx.memory in place, also when it fails.
#pragma once

#include <expected>

#include "file_sync/api/sync_error.h"
#include "file_sync/engine/run_context.h"

namespace file_sync {

// The run. Ends with the outcome, or with the error that ended it (Stopped at a stop point, Local
// when the sync folder is missing or cannot be read, or the service's kinds).
std::expected<RunOutcome, SyncError> run_account(RunContext ctx);

}  // namespace file_sync
