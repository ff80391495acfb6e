/*
 * Walks the sync folder for a run and keeps the resulting scan and path index for as long as they
 * hold. Findings of each walk go into the run's context, where problems pile up across scans while
 * the unreadable list is replaced. CurrentScan::refresh compares the context's disk_changes count
 * with the one noted at the last walk, and repeats only the part that went stale.
 */
#include "file_sync/engine/scan_step.h"

#include <algorithm>

#include "platform/unicode.h"

namespace file_sync {

std::expected<LocalScan, SyncError> scan_local(RunContext& ctx) {
  bool met_twins = false;
  return scan_local(ctx, met_twins);
}

std::expected<LocalScan, SyncError> scan_local(RunContext& ctx, bool& met_twins) {
  ScanFindings findings;
  static const ScanHooks kNoHooks;
  auto scan = walk_sync_folder(ctx.root, ctx.state, findings, ctx.settings ? ctx.settings->scan_hooks : kNoHooks);
  if (!scan) return scan;
  met_twins = !findings.shadowed.empty();

  ctx.unreadable.clear();
  for (const std::string& path : findings.unreadable) ctx.unreadable.push_back(relative_key(path));
  for (const std::string& path : findings.unreadable) {
    // This set lasts the whole run, unlike ctx.unreadable, so a path met by a second scan adds no
    // second problem.
    if (ctx.problem_paths.insert(relative_key(path)).second) {
      ctx.problems.push_back(Problem{path, std::string(kUnreadableProblem), std::string(kUnreadableMessage)});
    }
  }
  // A later scan in the same run finds the same shadowed items again; report each once.
  for (const std::string& path : findings.shadowed) {
    Problem problem{path, std::string(kLocalProblem), std::string(kShadowedMessage)};
    if (std::find(ctx.problems.begin(), ctx.problems.end(), problem) == ctx.problems.end()) {
      ctx.problems.push_back(std::move(problem));
    }
  }
  return scan;
}

PathIndex build_path_index(const RunContext& ctx, const LocalScan& scan) {
  return build_path_index(*ctx.state, scan);
}

std::expected<void, SyncError> CurrentScan::refresh(RunContext& ctx) {
  // With a scan taken at count 4, one rename moves the count to 5 and the next refresh walks
  // again.
  if (scan && taken_at != ctx.disk_changes) disk_changed();
  if (!scan || !index) files_settled = false;
  if (!scan) {
    index.reset();
    auto fresh = scan_local(ctx, met_twins);
    // The scan stays empty after a failure, so a later refresh walks afresh.
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    scan = std::move(*fresh);
    taken_at = ctx.disk_changes;
  }
  // Also reached with a scan that still holds, when saved_changed dropped the index alone.
  if (!index) index = build_path_index(ctx, *scan);
  return {};
}

bool nfc_equals(std::string_view name, std::string_view nfc_form) {
  return is_plain_ascii(name) ? name == nfc_form : platform::nfc(name) == nfc_form;
}

bool local_changed(RunContext& ctx, const LocalEntry& entry, std::int64_t file_id, const FileState& file) {
  return local_changed(ctx.root, *ctx.state, entry, file_id, file);
}

}  // namespace file_sync
