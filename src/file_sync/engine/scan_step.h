// The local scan and path index as a run uses them: the walk of the run's sync folder, with what it
// could not read recorded in the run's context. Worker thread only, like the run itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "file_sync/engine/run_context.h"
#include "file_sync/scan/local_scan.h"

namespace file_sync {

// Scans ctx.root. On success replaces ctx.unreadable with the keys of what could not be read and
// reports each such path once per run ("unreadable"), and each item left out for sharing its key
// with another ("local"). When the sync folder itself cannot be listed, the Local error comes back
// and the context is untouched.
std::expected<LocalScan, SyncError> scan_local(RunContext& ctx);
// scan_local, also telling whether the walk met names sharing a key in one folder: only then does
// the saved state have a say in what the scan holds, so only then does a change of the saved state
// alone make the scan stale.
std::expected<LocalScan, SyncError> scan_local(RunContext& ctx, bool& met_twins);

// build_path_index over the run's saved state.
PathIndex build_path_index(const RunContext& ctx, const LocalScan& scan);

// A scan and its index carried from one step of a run to the next while they still hold. A scan
// holds while the run has changed nothing in the sync folder since it was taken (the context's
// disk_changes count; disk_changed drops it at once); a step that changed the saved folders or
// files must call saved_changed. refresh then scans or indexes again only where one of them made
// that necessary; a step that changed neither goes on with what the last one had. Changes made to
// the sync folder by anything but the run itself are seen at the next scan the run itself makes
// necessary, or in the next run: every change the run makes checks its item again first.
struct CurrentScan {
  std::optional<LocalScan> scan;
  std::optional<PathIndex> index;  // built from `scan` and the saved state as it is now
  bool met_twins = false;          // the saved state chose between names sharing a key in `scan`
  std::uint64_t taken_at = 0;      // the context's disk_changes when `scan` was taken
  // The last move pass over the saved files found each one either missing on a side or where both
  // sides have it under its own name, against `scan` and `index` as they are and the records as
  // they were: another such pass would act on none either, unless the records changed since. Dropped
  // with the scan or the index; a step that changed the service's records or took up saved items
  // without telling saved_changed must drop it itself.
  bool files_settled = false;

  // Makes `scan` and `index` current: a scan failure comes back (the context as scan_local leaves it).
  std::expected<void, SyncError> refresh(RunContext& ctx);
  void disk_changed() {
    scan.reset();
    index.reset();
    files_settled = false;
  }
  void saved_changed() {
    if (met_twins) scan.reset();
    index.reset();
    files_settled = false;
  }
};

// Whether the NFC form of `name` is `nfc_form`. Plain ASCII names are their own NFC form, so the
// per-file checks of a run that finds nothing changed do not normalize them.
bool nfc_equals(std::string_view name, std::string_view nfc_form);

// local_changed against the run's sync folder and saved state.
bool local_changed(RunContext& ctx, const LocalEntry& entry, std::int64_t file_id, const FileState& file);

}  // namespace file_sync
