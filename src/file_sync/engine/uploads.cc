/*
 * Sends new and changed local files to the service and records what came of each. Jobs are first
 * built from the scan, each with the file's status at that moment; run_uploads then shares them
 * among a few threads, which write one result slot per job. Once the threads have ended, the
 * calling thread applies the results in job order, so the saved state and the service's records
 * change on that thread alone. A run-ending error stops further sending, yet uploads that
 * succeeded are still recorded before it comes back.
 */
#include "file_sync/engine/uploads.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "file_sync/engine/folders.h"
#include "file_sync/engine/local_ops.h"
#include "file_sync/engine/scan_step.h"
#include "file_sync/names/names.h"
#include "platform/unicode.h"

namespace file_sync {
namespace {

namespace fs = std::filesystem;

// The block lives in the engine's memory, so it carries over to later runs of this process; an
// unset instant means no block.
bool uploads_blocked(const RunContext& ctx) {
  const auto& until = ctx.memory->uploads_blocked_until;
  return until && ctx.settings->clock->monotonic_now() < *until;
}

// A skipped entry for `path` that still describes the file: its problem is reported again.
bool still_skipped(RunContext& ctx, const std::string& path, std::uint64_t size, std::int64_t mtime_ms) {
  const auto it = ctx.state->skipped.find(path);
  // Size and time must both match: an edited file no longer fits its entry and is tried again.
  if (it == ctx.state->skipped.end() || it->second.size != size || it->second.mtime_ms != mtime_ms) return false;
  ctx.problems.push_back(Problem{path, it->second.code, it->second.message});
  return true;
}

// The status of the scanned file now, when it is still the file the scan saw.
std::optional<FileStatus> scanned_status(const RunContext& ctx, const LocalEntry& entry) {
  auto status = regular_file_status(local_path(ctx.root, entry.path));
  // Size and time may have moved on since the scan. The job takes this newer status, and
  // upload_worker compares against it.
  if (!status || status->device != entry.device || status->inode != entry.inode) return std::nullopt;
  return status;
}

// The identity of the file a job read.
std::string job_identity(const UploadJob& job) { return identity_text(job.status.device, job.status.inode); }

// Errors that end the run when their result is applied.
bool run_ending(const SyncError& error) {
  // The same split as in record_problem, and the two must agree: apply_result asks here first,
  // before it handles conflicts and skipped files.
  if (std::holds_alternative<Offline>(error) || std::holds_alternative<Revoked>(error) ||
      std::holds_alternative<NoAccess>(error) || std::holds_alternative<Stopped>(error)) {
    return true;
  }
  const Api* api = as_api(error);
  return api != nullptr && api->status >= 500 && api->status != 507;
}

// The service stored a new file under another name: give the local file that name too.
void follow_service_name(RunContext& ctx, const UploadJob& job, const RemoteFile& r) {
  // Compared as path keys, so a difference that the keys do not show renames nothing.
  if (path_key("", local_name_for(r.name)) == path_key("", job.name)) return;
  // Scanned afresh because an earlier result may already have renamed something since the phase's
  // scan was taken.
  auto scan = scan_local(ctx);
  if (!scan) return;
  const auto it = scan->by_key.find(relative_key(job.path));
  if (it == scan->by_key.end()) return;
  if (auto renamed = apply_remote_name(ctx, *scan, build_path_index(ctx, *scan), it->second, r.name)) {
    if (auto file = ctx.state->files.find(r.id); file != ctx.state->files.end()) file->second.local_name = *renamed;
  }
}

// Applies one job's result; returns the run-ending error it brings, if any.
std::optional<SyncError> apply_result(RunContext& ctx, const UploadJob& job, UploadResult& result) {
  SyncState& state = *ctx.state;
  if (!result) {
    SyncError& error = result.error();
    if (run_ending(error)) return std::move(error);
    const Api* api = as_api(error);
    // A refused new version becomes a conflict copy instead of a problem. A 409 for a new file
    // takes the ordinary error path below.
    if (job.kind == UploadJob::Kind::kNewVersion && api != nullptr && api->status == 409) {
      std::optional<RemoteFile> record = read_remote_file_value(error, job.id);
      // Stored before the folder is looked up, so that the lookup sees the service's latest
      // placement. Without any record the saved folder decides.
      if (record) ctx.remote_files[job.id] = *record;
      std::optional<std::int64_t> folder;
      if (auto it = ctx.remote_files.find(job.id); it != ctx.remote_files.end()) {
        folder = it->second.folder_id;
      } else if (auto saved = state.files.find(job.id); saved != state.files.end()) {
        folder = saved->second.folder_id;
      }
      const bool excluded = folder && is_excluded(ctx, *folder);
      // For a file in an excluded folder the service's record is held back from the copy step.
      auto copied = make_conflict_copy(ctx, job.id, job.path, job.name, excluded ? std::nullopt : record);
      if (!copied) return std::move(copied.error());
      return std::nullopt;
    }
    // Taken before record_problem, which consumes the error.
    const std::string code = error_code(error);
    if (code == "too_large" || code == "type_blocked") {
      // Kept with the size and time that were refused, so still_skipped repeats the problem
      // without sending the file again until it changes.
      state.skipped[job.path] = Skipped{code, error_message(error), job.status.size, job.status.mtime_ms};
    } else if (code == "storage_full") {
      // One full answer holds back every file, as the jobs built before this instant are not even
      // made.
      ctx.memory->uploads_blocked_until = ctx.settings->clock->monotonic_now() + kStorageFullBlock;
    }
    if (auto recorded = record_problem(ctx, job.path, std::move(error)); !recorded) return std::move(recorded.error());
    return std::nullopt;
  }

  const RemoteFile& r = result->file;
  const std::string& h = result->sha256;
  if (job.kind == UploadJob::Kind::kCreate) {
    push_activity(ctx, "added", "korvi", job.path, false);
    ctx.remote_files[r.id] = r;
    // The identity of the file the bytes were read from (the client checked it), not of whatever
    // the path holds now: the file may have been renamed while it was being sent.
    state.files[r.id] = FileState{r.folder_id,       r.name,
                                  platform::nfc(job.name), r.version,
                                  job.status.size,   job.status.mtime_ms,
                                  h,                 job_identity(job),
                                  job.status.birth_ns};
    state.skipped.erase(job.path);
    // Comes last: it builds its index from the saved state and writes the new local name into the
    // entry saved above.
    follow_service_name(ctx, job, r);
    return std::nullopt;
  }

  push_activity(ctx, "updated", "korvi", job.path, false);
  RemoteFile updated = r;
  if (auto old = ctx.remote_files.find(job.id); old != ctx.remote_files.end()) {
    // The answer brings new contents; folder and name stay as this run's record has them.
    updated.folder_id = old->second.folder_id;
    updated.name = old->second.name;
  }
  // When the answer names no checksum, the one of the bytes sent stands in, so the record still
  // describes its contents.
  if (!updated.sha256) updated.sha256 = h;
  ctx.remote_files[job.id] = std::move(updated);
  // A file no longer saved is not brought back. For a saved one, its names and folder stay and the
  // content fields move together, so that they describe one and the same version.
  if (auto it = state.files.find(job.id); it != state.files.end()) {
    it->second.version = r.version;
    it->second.size = job.status.size;
    it->second.mtime_ms = job.status.mtime_ms;
    it->second.sha256 = h;
    it->second.fid = job_identity(job);
    it->second.birth_ns = job.status.birth_ns;
  }
  return std::nullopt;
}

void keep_skipped_in_step(RunContext& ctx, const LocalScan& scan) {
  auto& skipped = ctx.state->skipped;
  for (auto it = skipped.begin(); it != skipped.end();) {
    const auto found = scan.by_key.find(relative_key(it->first));
    // An entry for a file that is gone, or that the scan saw with another size or time, is
    // dropped; otherwise the list would keep dead paths.
    const bool same = found != scan.by_key.end() && scan.entries[found->second].size == it->second.size &&
                      scan.entries[found->second].mtime_ms == it->second.mtime_ms;
    it = same ? std::next(it) : skipped.erase(it);
  }
}

}  // namespace

// Wider than run_ending: full storage makes the upload threads stop taking jobs, but does not by
// itself end the run.
bool ends_uploads(const SyncError& error) { return run_ending(error) || error_code(error) == "storage_full"; }

std::optional<UploadJob> new_version_job(RunContext& ctx, const LocalEntry& entry, std::int64_t id,
                                         std::int64_t base_version) {
  auto status = scanned_status(ctx, entry);
  if (!status) return std::nullopt;
  // Empty files are not sent, here or in find_new_local_files.
  if (status->size == 0) return std::nullopt;
  // Asked before the block, so that a skipped file's problem is reported even while uploads are
  // blocked.
  if (still_skipped(ctx, entry.path, status->size, status->mtime_ms)) return std::nullopt;
  if (uploads_blocked(ctx)) return std::nullopt;
  UploadJob job;
  job.kind = UploadJob::Kind::kNewVersion;
  job.id = id;
  job.base_version = base_version;
  job.path = entry.path;
  job.name = entry.name;
  job.status = *status;
  return job;
}

std::expected<void, SyncError> find_new_local_files(RunContext& ctx, FilePhase& phase) {
  const LocalScan& scan = phase.scan;
  for (std::size_t i = 0; i < scan.entries.size(); ++i) {
    const LocalEntry& e = scan.entries[i];
    // `claimed` holds positions in scan.entries, so it fits this very scan and no other.
    if (e.is_dir || phase.claimed.contains(i)) continue;
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
    // Left empty for a file directly in the sync folder, which the service then stores at the top.
    std::optional<std::int64_t> folder;
    if (!e.parent_key.empty()) {
      const auto parent = scan.by_key.find(e.parent_key);
      if (parent == scan.by_key.end() || !scan.entries[parent->second].is_dir) continue;
      const auto id = phase.index.entry_ids.find(parent->second);
      // A file whose folder has no id yet is passed over; sending it without one would put it at
      // the top of the workspace.
      if (id == phase.index.entry_ids.end()) continue;
      folder = id->second;
    }
    if (is_settling(ctx, e.mtime_ms)) {
      // Nothing else would bring the file up again soon, so the run asks for another.
      ctx.more_work = true;
      continue;
    }
    if (still_skipped(ctx, e.path, e.size, e.mtime_ms)) continue;
    if (uploads_blocked(ctx)) continue;
    auto status = scanned_status(ctx, e);
    if (!status || status->size == 0) continue;
    UploadJob job;
    job.kind = UploadJob::Kind::kCreate;
    job.folder_id = folder;
    job.path = e.path;
    job.name = e.name;
    job.status = *status;
    phase.jobs.push_back(std::move(job));
  }
  return {};
}

// Runs on several threads at once. It reads the context and the jobs without changing them, and
// writes only the shared flags, the counter and the slot of its own job.
void upload_worker(UploadShared& shared) {
  const RunContext& ctx = *shared.ctx;
  const std::vector<UploadJob>& jobs = *shared.jobs;
  for (;;) {
    // Checked before a job is taken. An upload already under way on another thread runs to its end
    // and still leaves its result.
    if (shared.abort.load()) return;
    if (ctx.should_stop()) return;
    // Each index goes to one thread: with 3 jobs the calls give 0, 1 and 2, and a thread that gets
    // 3 or more is done.
    const std::uint64_t i = shared.next_job.fetch_add(1);
    if (i >= jobs.size()) return;
    const UploadJob& job = jobs[i];
    const fs::path path = local_path(ctx.root, job.path);

    // Only the file the job was made for goes up: not one saved over it since, and never what a
    // link put in its place points to.
    auto now = regular_file_status(path);
    if (!now || now->size != job.status.size || now->mtime_ms != job.status.mtime_ms ||
        now->device != job.status.device || now->inode != job.status.inode ||
        !check_inside_root(ctx, parent_of(job.path))) {
      // The slot stays empty, which run_uploads passes over; the flag makes it ask for another
      // run.
      shared.changed_meanwhile.store(true);
      continue;
    }
    ctx.report_progress(job.name);
    // The client checks the file it opens against the same identity: a swap after the check above
    // sends nothing.
    const LocalFileIdentity identity{job.status.device, job.status.inode};
    UploadResult result =
        job.kind == UploadJob::Kind::kCreate
            ? ctx.api->create_file(path, platform::nfc(job.name), job.status.size, job.folder_id, identity)
            : ctx.api->new_version(path, platform::nfc(job.name), job.status.size, job.id, job.base_version,
                                   identity);
    if (!result && ends_uploads(result.error())) shared.abort.store(true);
    {
      std::lock_guard lock(shared.slots[i].mu);
      shared.slots[i].result = std::move(result);
    }
    if (shared.abort.load()) return;
  }
}

std::expected<void, SyncError> run_uploads(RunContext& ctx, FilePhase& phase) {
  if (!phase.jobs.empty()) {
    // Declared outside the threads' block, because they use it until they are joined at the end of
    // that block.
    UploadShared shared(phase.jobs.size());
    shared.jobs = &phase.jobs;
    shared.ctx = &ctx;
    {
      const std::size_t count = std::min(phase.jobs.size(), kUploadThreads);
      std::vector<std::jthread> threads;
      threads.reserve(count);
      for (std::size_t t = 0; t < count; ++t) {
        try {
          threads.emplace_back([&shared] { upload_worker(shared); });
        } catch (const std::system_error&) {
          break;  // fewer threads share the jobs
        }
      }
      // When not even one thread could be started, the calling thread sends the files itself.
      if (threads.empty()) upload_worker(shared);
    }  // every upload thread has ended here
    if (shared.changed_meanwhile.load()) ctx.more_work = true;

    std::optional<SyncError> ending;
    for (std::size_t i = 0; i < phase.jobs.size(); ++i) {
      std::optional<UploadResult> result;
      {
        std::lock_guard lock(shared.slots[i].mu);
        result = std::move(shared.slots[i].result);
      }
      // An empty slot means that the job was not sent: its file had changed, or sending stopped
      // first.
      if (!result) continue;
      // After a run-ending error only the uploads that reached the service are still recorded.
      if (ending && !result->has_value()) continue;
      if (auto error = apply_result(ctx, phase.jobs[i], *result); error && !ending) ending = std::move(error);
    }
    // Returned after the loop, not inside it: a finished upload left unrecorded would look like a
    // new local file to the next run.
    if (ending) return std::unexpected(std::move(*ending));
    // Threads that stop on request leave no error behind, so the question is asked again here,
    // after the results are recorded.
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
  }
  // Also runs when there were no jobs, but not when the run ends early; the skipped list then
  // waits for a later run.
  keep_skipped_in_step(ctx, phase.scan);
  return {};
}

}  // namespace file_sync
