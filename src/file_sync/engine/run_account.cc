#include "file_sync/engine/run_account.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "file_sync/engine/deletions.h"
#include "file_sync/engine/downloads.h"
#include "file_sync/engine/excluded_cleanup.h"
#include "file_sync/engine/local_ops.h"
#include "file_sync/engine/moves.h"
#include "file_sync/engine/scan_step.h"
#include "platform/fs.h"

namespace file_sync {
namespace {

// The sync folder must be there: the worker makes a missing one, and takes its lock, before it runs
// the engine. A run makes none, so that it never syncs a folder made after that lock was taken; a
// sync folder whose status cannot be read ends the run with the saved state kept.
std::expected<void, SyncError> check_sync_folder(const RunContext& ctx) {
  struct stat st {};
  if (::stat(ctx.root.c_str(), &st) == 0) return {};
  const int code = errno;
  return std::unexpected(SyncError(Local{platform::error_from_errno(code, "stat " + ctx.root.string()).to_string()}));
}

}  // namespace

std::expected<RunOutcome, SyncError> run_account(RunContext ctx) {
  if (auto ok = check_sync_folder(ctx); !ok) return std::unexpected(std::move(ok.error()));
  // Resolved once: every placement checks that its folder lies inside the sync folder.
  resolve_root(ctx);
  // What an earlier process of this program left in the sync folder, before the first scan: files
  // it had set aside for a download go back to their names (the scan would take them for
  // deletions), and its temporary downloads, which no scan ever shows, go.
  if (ctx.memory != nullptr && !std::exchange(ctx.memory->leftovers_cleared, true)) {
    clear_leftovers(ctx);
  }

  // Each phase goes on with the scan the one before it left, as long as the run has changed nothing
  // in the sync folder since it was taken; a run that finds nothing to do walks the folder once.
  CurrentScan current;
  if (auto ready = current.refresh(ctx); !ready) return std::unexpected(std::move(ready.error()));
  if (adopt_birth_times(*ctx.state, *current.scan, *current.index)) {
    current.saved_changed();
    if (auto ready = current.refresh(ctx); !ready) return std::unexpected(std::move(ready.error()));
  }
  detect_deletions(ctx, *current.scan, *current.index, ctx.state->files.size());
  if (auto moved = apply_moves(ctx, current); !moved) return std::unexpected(std::move(moved.error()));
  if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});

  if (auto ready = current.refresh(ctx); !ready) return std::unexpected(std::move(ready.error()));
  const std::size_t saved_folders = ctx.state->folders.size();
  const std::size_t saved_files = ctx.state->files.size();
  bool took_up = false;
  auto deleted = apply_deletions(ctx, *current.scan, *current.index, took_up);
  // The deletion step only ever forgets saved items.
  if (ctx.state->folders.size() != saved_folders || ctx.state->files.size() != saved_files) current.saved_changed();
  // It may also change the service's records, or a saved file's time, without forgetting anything.
  if (took_up) current.files_settled = false;
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (auto moved = apply_moves(ctx, current); !moved) return std::unexpected(std::move(moved.error()));
  if (auto changed = apply_changes(ctx, current); !changed) return std::unexpected(std::move(changed.error()));
  if (auto refreshed = refresh_state(ctx, current); !refreshed) return std::unexpected(std::move(refreshed.error()));

  prune_engine_memory(ctx);
  ctx.report_progress(std::nullopt);
  return take_outcome(ctx);
}

}  // namespace file_sync
