// The second half of the file phase: the pass over local files the saved state does not know, the
// uploads on up to four threads, the application of their results in job order, and the upkeep of
// the skipped entries.
//
// The upload threads exist for one call only. They read the jobs and the context's root, api,
// should_stop and report_progress, and write only their own result slots and two atomic flags;
// everything else (SyncState, remote_files, problems, EngineMemory) changes on the engine thread
// after all of them have ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "file_sync/engine/downloads.h"
#include "file_sync/engine/run_context.h"

namespace file_sync {

inline constexpr std::size_t kUploadThreads = 4;
// How long uploads wait after the service said its storage is full.
inline constexpr auto kStorageFullBlock = std::chrono::seconds(600);

// The answer to one job: the service's record with the digest of the bytes sent, or the error.
using UploadResult = std::expected<FileAndDigest, SyncError>;

// What the upload threads of one call share.
struct UploadShared {
  struct Slot {
    std::mutex mu;
    std::optional<UploadResult> result;  // Guarded by mu; none: the job was not run.
  };

  const std::vector<UploadJob>* jobs = nullptr;
  std::vector<Slot> slots;  // one per job
  std::atomic<std::uint64_t> next_job{0};
  std::atomic<bool> abort{false};              // no thread takes another job
  std::atomic<bool> changed_meanwhile{false};  // a file changed between its job and its upload
  const RunContext* ctx = nullptr;             // root, api, should_stop and report_progress only

  explicit UploadShared(std::size_t job_count) : slots(job_count) {}
};

// The body of one upload thread: takes jobs until none is left, abort is set or should_stop says so.
void upload_worker(UploadShared& shared);

// Whether an upload error makes further uploads pointless (and, applied, ends the run).
bool ends_uploads(const SyncError& error);

// The third pass: create jobs for unclaimed local files whose folder the service knows.
std::expected<void, SyncError> find_new_local_files(RunContext& ctx, FilePhase& phase);

// Runs the jobs, applies the results and keeps the skipped entries in step with the scan.
std::expected<void, SyncError> run_uploads(RunContext& ctx, FilePhase& phase);

// The admission rule for a known file edited on this computer: a new-version job, or none (size 0,
// a skipped entry unchanged, uploads blocked, or a status that cannot be read).
std::optional<UploadJob> new_version_job(RunContext& ctx, const LocalEntry& entry, std::int64_t id,
                                         std::int64_t base_version);

}  // namespace file_sync
