// The thread "file-sync": it waits for a request, for local changes that have settled, or for its
// schedule, then runs one cycle over the accounts of the application's origin (for each one not
// paused: key, client, decisions, tree, engine run, status, notices, state save, folder watcher),
// and schedules the next cycle, backing off while work remains. An attempt that finds nothing
// changed on either side since a run that left nothing to do reuses that run's outcome instead of
// running the engine again, for at most 10 minutes after it.
//
// One process syncs a sync folder: before the first attempt of an account the worker makes its
// folder when it does not exist, takes the folder's lock (WorkerDeps::folder_locks) and keeps it
// for the rest of the process. While another process holds it, the account is not attempted here
// (one line on standard error says so, once) and the lock is tried again at every later cycle. A
// folder removed and made anew is another folder, whose lock is taken as at the first attempt; one
// removed is made again by the first process whose cycle finds it missing, which then holds it.
//
// A Worker and its records belong to the thread that runs it. It takes the locks of SyncShared one
// at a time and waits on the wake signal holding only the wake mutex; commands, the tray and the
// folder watchers reach it only through WakeState.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <vector>

#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "file_sync/worker/account_runtime.h"
#include "file_sync/worker/watchers.h"
#include "file_sync/worker/worker_deps.h"
#include "platform/clock.h"
#include "platform/folder_lock.h"

namespace file_sync {

inline constexpr auto kQuietInterval = std::chrono::seconds(30);
inline constexpr auto kLocalSettle = std::chrono::seconds(2);

// Seconds to the next cycle after one with more work, by the count of busy cycles after it:
// min(3 * 2^min((busy - 1) / 10, 4), 30).
platform::Duration busy_interval(std::uint32_t busy_cycles);

// The longest an account goes without an engine run while its attempts find nothing to do: the
// full run that finds what no watcher reported.
inline constexpr auto kSafetyNetRun = std::chrono::minutes(10);

// Returns when a cycle is due: at once on a request (wake_now), 2 s after the last local change,
// and at next_cycle at the latest. Clears wake_now and last_change. Holds only the wake mutex.
// True when a request started the cycle.
bool wait_for_cycle(SyncShared& shared, platform::MonotonicTime next_cycle, const platform::Clock& clock,
                    const WaitFunction& wait);

// Whether a prepared attempt may reuse the last engine run's outcome instead of running the engine:
// the service answered "unchanged" and no decision was taken; no request started the cycle; the
// last run ended settled less than 10 minutes ago; and the root's watcher sees every change on its
// file system, watched the whole tree since before that run started, has not failed, and noted no
// change since that run started (the run's own writes included). The attempt also runs the engine
// when its sync folder no longer leads to the folder watched or has a file system mounted inside.
bool may_skip_engine_run(const AccountRuntime& runtime, bool tree_unchanged, bool decided, bool requested,
                         const WatchedRoot* watcher, platform::MonotonicTime now);

// The mark of an engine run that started at `started` and gave `result`, with the engine memory it
// left behind.
EngineRunMark engine_run_mark(platform::MonotonicTime started, const std::expected<RunOutcome, SyncError>& result,
                              const EngineMemory& memory);

class Worker {
 public:
  // deps.keychain must be set and outlive the worker. The first cycle is due at once.
  Worker(std::shared_ptr<SyncShared> shared, WorkerDeps deps);

  // Remembers whether a request started the cycle.
  void wait_for_cycle();
  // Snapshot, records, watchers, the accounts in order, the schedule.
  void run_cycle();
  // Waits and runs cycles until `stop` is requested (never, for the application); whoever requests
  // it wakes the worker with wake_sync.
  void run(std::stop_token stop = {});

  platform::MonotonicTime next_cycle() const { return next_cycle_; }
  std::uint32_t busy_cycles() const { return busy_cycles_; }
  const RuntimeMap& runtimes() const { return runtimes_; }
  const WatcherMap& watchers() const { return watchers_; }

 private:
  // One account of the snapshot: the paused rule, its record, the gates, the attempt and its
  // watcher. Returns the attempt's more-work value.
  bool visit(const Account& account);
  AccountRuntime& record_for(const Account& account);
  // Whether this process may sync the account's folder: it holds the folder's lock, or makes the
  // folder when it does not exist (ensure_sync_folder) and takes the lock now, or the folder opens
  // but the system gives no lock on it at all (the account then syncs as it would without locks,
  // and the lock is tried again). A folder that cannot be opened or made is the attempt's error.
  bool may_sync_folder(const Account& account, AccountRuntime& runtime);
  // The attempt: its steps and, while this process still holds the folder it locked (or the
  // system gives no lock there), the engine.
  bool attempt(const Account& account, AccountRuntime& runtime);

  std::shared_ptr<SyncShared> shared_;
  WorkerDeps deps_;
  platform::MonotonicTime next_cycle_;
  std::uint32_t busy_cycles_ = 0;
  bool requested_ = false;  // the current cycle was started by a request
  RuntimeMap runtimes_;
  WatcherMap watchers_;
  // The sync folders whose locks this worker holds, by root; let go only when the folder at the
  // root is no longer the one locked.
  std::map<std::filesystem::path, std::unique_ptr<platform::FolderLock>> folder_locks_;
  // The roots another process was found to sync, each said once.
  std::set<std::filesystem::path> told_locked_;
};

// The worker for ever (or until `stop`), with `deps`.
void run_sync_worker(std::shared_ptr<SyncShared> shared, WorkerDeps deps, std::stop_token stop = {});

// The body of the thread "file-sync": the login item once, then the worker for ever with the
// system's clock, key store, HTTP client, Trash and watchers.
void sync_thread_main(std::shared_ptr<SyncShared> shared);

}  // namespace file_sync
