#include "file_sync/worker/worker.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "file_sync/settings/login_item.h"
#include "file_sync/settings/origins.h"
#include "file_sync/settings/state_file.h"
#include "file_sync/worker/prepare.h"
#include "file_sync/worker/results.h"
#include "file_sync/worker/run_engine.h"
#include "platform/keychain.h"
#include "platform/memory.h"

namespace file_sync {

platform::Duration busy_interval(std::uint32_t busy_cycles) {
  // Counts 1 to 10 give 3 s, 11 to 20 give 6 s, 21 to 30 give 12 s, 31 to 40 give 24 s, and from
  // 41 on 48 s is cut to 30 s. Raising 0 to 1 first keeps the unsigned subtraction from wrapping.
  const std::uint32_t doublings = std::min<std::uint32_t>((std::max<std::uint32_t>(busy_cycles, 1) - 1) / 10, 4);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{3} << doublings, 30));
}

bool wait_for_cycle(SyncShared& shared, platform::MonotonicTime next_cycle, const platform::Clock& clock,
                    const WaitFunction& wait) {
  auto wake = shared.wake.lock();
  for (;;) {
    if (wake->wake_now) {
      wake->wake_now = false;
      wake->last_change.reset();
      return true;
    }
    platform::MonotonicTime deadline = next_cycle;
    if (wake->last_change) deadline = std::min(deadline, *wake->last_change + kLocalSettle);
    const platform::MonotonicTime now = clock.monotonic_now();
    if (now >= deadline) {
      wake->last_change.reset();
      return false;
    }
    wait(shared, wake.unique_lock(), deadline - now);
  }
}

// deps_ is declared before next_cycle_, so it is already built when its clock is read here.
Worker::Worker(std::shared_ptr<SyncShared> shared, WorkerDeps deps)
    : shared_(std::move(shared)), deps_(std::move(deps)), next_cycle_(deps_.clock->monotonic_now()) {}

bool may_skip_engine_run(const AccountRuntime& runtime, bool tree_unchanged, bool decided, bool requested,
                         const WatchedRoot* watcher, platform::MonotonicTime now) {
  if (!tree_unchanged || decided || requested) return false;
  if (!runtime.last_run || !runtime.last_run->settled) return false;
  const platform::MonotonicTime started = runtime.last_run->started;
  if (now - started >= kSafetyNetRun) return false;
  if (watcher == nullptr || !watcher->sees_all_changes || !(watcher->since < started)) return false;
  return !watcher->health->failed() && !watcher->health->changed_since(started);
}

EngineRunMark engine_run_mark(platform::MonotonicTime started, const std::expected<RunOutcome, SyncError>& result,
                              const EngineMemory& memory) {
  EngineRunMark mark{started, false, {}};
  if (!result) return mark;
  // Missing items inside their grace period and files still settling leave more work; a storage
  // block that outlasts the run's start may have kept uploads back, and a hold can lift once the
  // recent deletions that count towards it age.
  const bool waits = (memory.uploads_blocked_until && *memory.uploads_blocked_until > started) ||
                     (!result->holds.empty() && !memory.recent_deletions.empty());
  mark.settled = !result->more_work && result->problems.empty() && !waits;
  if (mark.settled) mark.holds = result->holds;
  return mark;
}

void Worker::wait_for_cycle() {
  requested_ = file_sync::wait_for_cycle(*shared_, next_cycle_, *deps_.clock, deps_.wait);
}

void Worker::run_cycle() {
  std::vector<Account> snapshot;
  {
    // The accounts are copied so that the lock is free during the visits, which can take long.
    auto accounts = shared_->accounts.lock();
    for (const Account& account : *accounts) {
      if (same_origin(account.api_base, shared_->app_origin)) snapshot.push_back(account);
    }
  }
  // Paused accounts are still in the snapshot and keep their records; a record whose key has gone
  // is dropped.
  std::erase_if(runtimes_, [&](const auto& entry) {
    return std::none_of(snapshot.begin(), snapshot.end(),
                        [&](const Account& account) { return runtime_key(account) == entry.first; });
  });
  update_watchers(*shared_, snapshot, watchers_);
  if (snapshot.empty()) {
    next_cycle_ = deps_.clock->monotonic_now() + kQuietInterval;
    busy_cycles_ = 0;
    return;
  }

  bool more_work = false;
  for (const Account& account : snapshot) {
    // The call stands inside the condition so that every account is visited, even after one has
    // reported more work.
    if (visit(account)) more_work = true;
  }

  // Counted before busy_interval is asked, so the first busy cycle passes 1; the count stops at
  // its maximum instead of wrapping to 0.
  if (busy_cycles_ < std::numeric_limits<std::uint32_t>::max()) ++busy_cycles_;
  const platform::MonotonicTime now = deps_.clock->monotonic_now();
  if (!more_work) {
    next_cycle_ = now + kQuietInterval;
    busy_cycles_ = 0;
  } else {
    next_cycle_ = now + busy_interval(busy_cycles_);
  }
}

bool Worker::visit(const Account& account) {
  if (account.paused) {
    auto status = shared_->status.lock();
    AccountStatus& entry = (*status)[account.workspace_id];
    entry.state = AccountState::kPaused;
    entry.current.reset();
    return false;
  }
  AccountRuntime& runtime = record_for(account);
  if (runtime.revoked_mark) return false;
  if (runtime.next_attempt && deps_.clock->monotonic_now() < *runtime.next_attempt) return false;
  if (!may_sync_folder(account, runtime)) return false;
  const bool more_work = attempt(account, runtime);
  ensure_watcher(account.root, shared_, watchers_, *deps_.watchers, *deps_.clock, deps_.file_system_type);
  return more_work;
}

// Loads the saved state only when no record exists and seeds the status from it, so later visits
// keep the state in memory. The reference stays usable through the visit, as records are erased
// only at the start of a cycle.
AccountRuntime& Worker::record_for(const Account& account) {
  RuntimeKey key = runtime_key(account);
  if (auto it = runtimes_.find(key); it != runtimes_.end()) return it->second;
  AccountRuntime runtime;
  runtime.state_path = state_file_path(shared_->data_dir, account);
  runtime.state = load_sync_state(runtime.state_path);
  {
    auto status = shared_->status.lock();
    AccountStatus& entry = (*status)[account.workspace_id];
    entry.last_synced_at = runtime.state.last_synced_at;
    entry.synced_files = runtime.state.files.size();
    entry.recent = runtime.state.activity;
  }
  return runtimes_.emplace(std::move(key), std::move(runtime)).first->second;
}

bool Worker::may_sync_folder(const Account& account, AccountRuntime& runtime) {
  if (const auto held = folder_locks_.find(account.root); held != folder_locks_.end()) {
    if (held->second->holds(account.root)) return true;
    // The folder was removed (and perhaps made anew) since: another process may lock the new one.
    folder_locks_.erase(held);
  }
  if (auto folder = ensure_sync_folder(*shared_, account, runtime); !folder) {
    record_attempt_error(*shared_, account, runtime, folder.error(), deps_.clock->monotonic_now());
    return false;
  }
  auto lock = deps_.folder_locks->try_lock(account.root, shared_->data_dir);
  if (!lock) {
    // Gone again since it opened: the next cycle makes it and takes its lock.
    if (lock.error().kind == platform::ErrorKind::kNotFound) return false;
    // The folder opens, so no lock is to be had at all: its file system takes none on it, and the
    // lock file in the data folder cannot be had either. The account syncs as it would without
    // locks, and the lock is tried again at its next attempt.
    return true;
  }
  if (*lock == nullptr) {
    if (told_locked_.insert(account.root).second) {
      deps_.diagnostic(fmt::format("[file-sync] another process syncs {}; this one leaves it alone while that one runs",
                                   account.root.string()));
    }
    return false;
  }
  folder_locks_.emplace(account.root, std::move(*lock));
  return true;
}

bool Worker::attempt(const Account& account, AccountRuntime& runtime) {
  if (deps_.attempt) return deps_.attempt(*shared_, account, runtime);
  auto prepared = prepare_attempt(*shared_, account, runtime, deps_);
  if (!prepared) return false;
  // The folder may have been removed, and made anew, while the service was asked: the new one is
  // another folder, synced only under its own lock, which the next cycle takes (or leaves to the
  // process that took it meanwhile).
  if (const auto held = folder_locks_.find(account.root);
      held != folder_locks_.end() && !held->second->holds(account.root)) {
    return true;
  }
  const platform::MonotonicTime now = deps_.clock->monotonic_now();
  auto watcher = watchers_.find(watch_key(account.root));
  if (watcher != watchers_.end() && watcher->second.sees_all_changes &&
      !watches_folder_at(watcher->second, account.root)) {
    // What it watches is no longer the sync folder: the one made after this attempt watches that.
    // (Where the watcher is not trusted the engine runs anyway, and folder numbers may be unsteady.)
    watchers_.erase(watcher);
    watcher = watchers_.end();
  }
  if (may_skip_engine_run(runtime, prepared->tree_unchanged, prepared->decided, requested_,
                          watcher == watchers_.end() ? nullptr : &watcher->second, now) &&
      !mounted_inside(account.root, deps_.mount_points)) {
    // Nothing changed on either side since a run that left nothing to do: its outcome stands.
    RunOutcome again;
    again.holds = runtime.last_run->holds;
    return store_run_result(*shared_, account, runtime, prepared->tree(), std::move(again), *deps_.clock,
                            StateSinceSave::kSame);
  }
  auto result = run_engine(*shared_, account, runtime, *prepared->api, prepared->tree(), deps_);
  runtime.last_run = engine_run_mark(now, result, runtime.memory);
  const bool more_work = store_run_result(*shared_, account, runtime, prepared->tree(), std::move(result), *deps_.clock);
  // What the run and the save took is free again; kept by the allocator, it would stay the sync's
  // resident memory through the quiet cycles that follow a run which left nothing to do.
  if (runtime.last_run->settled) platform::release_free_memory();
  return more_work;
}

void Worker::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    wait_for_cycle();
    // Checked again because the stop may have been requested during the wait, and no new cycle
    // should begin then.
    if (stop.stop_requested()) return;
    run_cycle();
  }
}

void run_sync_worker(std::shared_ptr<SyncShared> shared, WorkerDeps deps, std::stop_token stop) {
  Worker(std::move(shared), std::move(deps)).run(stop);
}

void sync_thread_main(std::shared_ptr<SyncShared> shared) {
  sync_login_item(*shared);
  // Owned by this frame because deps holds a plain pointer; it outlives the worker, which runs
  // inside the last call.
  const std::unique_ptr<platform::Keychain> keychain = platform::make_libsecret_keychain();
  WorkerDeps deps;
  deps.keychain = keychain.get();
  run_sync_worker(std::move(shared), std::move(deps));
}

}  // namespace file_sync
