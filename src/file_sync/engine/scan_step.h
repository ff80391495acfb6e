// The local scan and path index as a run uses them: the walk of the run's sync folder, with what it
// could not read recorded in the run's context. Worker thread only, like the run itself.
#pragma once

#include <cstdint>
#include <expected>

#include "file_sync/engine/run_context.h"
#include "file_sync/scan/local_scan.h"

namespace file_sync {

// Scans ctx.root. On success replaces ctx.unreadable with the keys of what could not be read and
// reports each such path once per run ("unreadable"), and each item left out for sharing its key
// with another ("local"). When the sync folder itself cannot be listed, the Local error comes back
// and the context is untouched.
std::expected<LocalScan, SyncError> scan_local(RunContext& ctx);

// build_path_index over the run's saved state.
PathIndex build_path_index(const RunContext& ctx, const LocalScan& scan);

// local_changed against the run's sync folder and saved state.
bool local_changed(RunContext& ctx, const LocalEntry& entry, std::int64_t file_id, const FileState& file);

}  // namespace file_sync
