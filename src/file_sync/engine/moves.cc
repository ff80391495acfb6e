#include "file_sync/engine/moves.h"

#include <vector>

#include "file_sync/engine/deletions.h"
#include "file_sync/engine/folders.h"
#include "file_sync/engine/scan_step.h"
#include "file_sync/names/names.h"
#include "platform/unicode.h"

namespace file_sync {
namespace {

// kAgain means a file was renamed on disk, so the scan's paths and the index no longer fit and the
// remaining files wait for the next pass. kDone means the pass went through the whole id list,
// though some files may have been left as they were.
enum class FilePass { kDone, kAgain };

// `saved_changed` tells whether the pass changed a saved file (which the path index reads);
// `settled` whether it found every file missing on a side or where both sides have it under its
// own name, and so did nothing else.
std::expected<FilePass, SyncError> file_pass(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                             bool& saved_changed, bool& settled) {
  SyncState& state = *ctx.state;
  saved_changed = false;
  settled = true;
  // Neither map loses an entry in a pass, so the saved files' places taken now hold to its end.
  const auto saved_files = saved_file_places(state);
  AscendingFinder remote_files(ctx.remote_files);
  for (const auto fs_it : saved_files) {
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
    const std::int64_t id = fs_it->first;
    const auto rf_it = remote_files.find(id);
    const auto entry_it = index.file_entries.find(id);
    if (rf_it == ctx.remote_files.end() || entry_it == index.file_entries.end()) continue;
    const std::size_t e = entry_it->second;
    const LocalEntry& entry = scan.entries[e];
    const std::optional<Position> lp = local_parent(scan, index, e);
    {
      // Most files are where they were on both sides: tell that without copying anything.
      const FileState& saved = fs_it->second;
      const RemoteFile& remote = rf_it->second;
      if (remote.folder_id == saved.folder_id && remote.name == saved.name && lp && *lp == saved.folder_id &&
          nfc_equals(entry.name, saved.local_name)) {
        if (saved.local_name == remote.name) continue;
        settled = false;
        // A numbered name given while the file's own was taken.
        if (const auto renamed = take_own_name(ctx, scan, index, e, remote.name)) {
          state.files[id].local_name = *renamed;
          saved_changed = true;
          return FilePass::kAgain;
        }
        continue;
      }
    }
    settled = false;
    const FileState fs = fs_it->second;
    const RemoteFile rf = rf_it->second;
    const std::string ln = platform::nfc(entry.name);
    const bool local_change = !lp || *lp != fs.folder_id || ln != fs.local_name;
    const bool service_change = rf.folder_id != fs.folder_id || rf.name != fs.name;

    if (local_change && service_change && lp && *lp == rf.folder_id &&
        path_key("", ln) == path_key("", local_name_for(rf.name))) {
      FileState updated = fs;
      updated.folder_id = rf.folder_id;
      updated.name = rf.name;
      updated.local_name = ln;
      state.files[id] = std::move(updated);
      saved_changed = true;
      continue;
    }
    if (service_change) {
      if (rf.folder_id && is_excluded(ctx, *rf.folder_id)) continue;
      const auto moved = move_local(ctx, scan, index, e, rf.folder_id, rf.name, {});
      if (!moved) continue;
      FileState updated = fs;
      updated.folder_id = rf.folder_id;
      updated.name = rf.name;
      updated.local_name = *moved;
      state.files[id] = std::move(updated);
      saved_changed = true;
      return FilePass::kAgain;
    }
    if (!lp) continue;
    // A pure move keeps the service's own name: the local form of a name (cut, "/" replaced) must
    // not rename the file at the service.
    const std::string name = ln == fs.local_name ? rf.name : ln;
    auto patched = ctx.api->patch_file(id, name, *lp);
    if (!patched) {
      if (auto kept = record_problem(ctx, entry.path, std::move(patched.error())); !kept) {
        return std::unexpected(kept.error());
      }
      continue;
    }
    push_activity(ctx, "moved", kSideKorvi, entry.path, false);
    FileState updated = fs;
    updated.folder_id = patched->folder_id;
    updated.name = patched->name;
    updated.local_name = ln;
    state.files[id] = updated;
    saved_changed = true;
    RemoteFile& remote = ctx.remote_files[id];
    remote.id = id;
    remote.folder_id = patched->folder_id;
    remote.name = patched->name;
    if (const auto renamed = apply_remote_name(ctx, scan, index, e, patched->name)) {
      state.files[id].local_name = *renamed;
      return FilePass::kAgain;
    }
  }
  return FilePass::kDone;
}

}  // namespace

// Starts with an empty CurrentScan, so nothing is taken over from an earlier step or handed on to
// a later one.
std::expected<void, SyncError> apply_moves(RunContext& ctx, int max_passes) {
  CurrentScan current;
  return apply_moves(ctx, current, max_passes);
}

std::expected<void, SyncError> apply_moves(RunContext& ctx, CurrentScan& current, int max_passes) {
  for (int pass = 1;; ++pass) {
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
    if (auto ready = current.refresh(ctx); !ready) return std::unexpected(ready.error());
    FolderPassEffects effects;
    auto changed = reconcile_folders(ctx, *current.scan, *current.index, effects);
    if (effects.disk) current.disk_changed();
    if (effects.saved) current.saved_changed();
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) break;
    if (pass >= max_passes) {
      ctx.more_work = true;  // the next run goes on where this one stopped
      break;
    }
  }
  // Every folder made at the service is in the state file before a file moves or goes up.
  write_pending_state(ctx);

  for (int pass = 1;; ++pass) {
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
    if (auto ready = current.refresh(ctx); !ready) return std::unexpected(ready.error());
    if (ctx.state->files.empty()) return {};
    // A run's second move phase after a deletion step that only looked has nothing to do.
    if (current.files_settled) return {};
    bool saved_changed = false;
    bool settled = false;
    auto result = file_pass(ctx, *current.scan, *current.index, saved_changed, settled);
    // A pass that ends early has renamed something on disk.
    if (result && *result == FilePass::kAgain) current.disk_changed();
    if (saved_changed || !result) current.saved_changed();
    if (!result) return std::unexpected(result.error());
    if (*result == FilePass::kDone) {
      current.files_settled = settled;
      return {};
    }
    if (pass >= max_passes) {
      ctx.more_work = true;
      return {};
    }
  }
}

}  // namespace file_sync
