// The loop as a function of its inputs: the wait, the schedule with its back-off, the snapshot,
// the records and their gates, the paused rule and the watchers it keeps. The attempt is replaced
// by a scripted one; time is a fake clock moved by the wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "file_sync/settings/state_file.h"
#include "file_sync/worker/account_runtime.h"
#include "file_sync/worker/watchers.h"
#include "file_sync/worker/worker.h"
#include "worker_fixture.h"

namespace file_sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<double> gaps(const std::vector<double>& starts) {
  std::vector<double> out;
  for (std::size_t i = 1; i < starts.size(); ++i) out.push_back(starts[i] - starts[i - 1]);
  return out;
}

TEST(BusyInterval, FollowsTheBackOffTable) {
  const std::map<std::uint32_t, int> table = {{1, 3},  {10, 3},  {11, 6},  {20, 6},   {21, 12},
                                              {30, 12}, {31, 24}, {40, 24}, {41, 30}, {4'294'967'295u, 30}};
  for (const auto& [busy, seconds] : table) {
    EXPECT_EQ(busy_interval(busy), std::chrono::seconds(seconds)) << busy;
  }
}

// Every attempt reports more work: the intervals back off by tens of cycles, capped at 30 s; a quiet
// cycle gives 30 s and starts the count again.
TEST(WorkerLoop, BacksOffWhileWorkRemainsAndStartsAgainAfterAQuietCycle) {
  WorkerWorld world;
  world.set_accounts({world.account(1, 11)});
  bool more = true;
  Worker worker(world.shared, world.deps([&](SyncShared&, const Account&, AccountRuntime&) { return more; }));

  const auto starts = run_cycles(worker, world, 46);
  EXPECT_EQ(starts.front(), 0.0);  // the first cycle at once
  std::vector<double> expected;
  for (double interval : {3.0, 6.0, 12.0, 24.0}) expected.insert(expected.end(), 10, interval);
  expected.insert(expected.end(), 5, 30.0);
  EXPECT_EQ(gaps(starts), expected);
  EXPECT_EQ(worker.busy_cycles(), 46u);

  more = false;
  const auto quiet = run_cycles(worker, world, 2);
  more = true;
  const auto again = run_cycles(worker, world, 2);
  EXPECT_EQ(quiet[0] - starts.back(), 30.0);
  EXPECT_EQ(quiet[1] - quiet[0], 30.0);
  EXPECT_EQ(again[0] - quiet[1], 30.0);
  EXPECT_EQ(again[1] - again[0], 3.0);
}

TEST(WorkerLoop, WithoutAccountsOfTheOriginCyclesEveryThirtySeconds) {
  WorkerWorld world;
  int attempts = 0;
  world.set_accounts({world.account(1, 11, "https://other.example")});
  Worker worker(world.shared, world.deps([&](SyncShared&, const Account&, AccountRuntime&) {
    ++attempts;
    return true;
  }));
  EXPECT_THAT(gaps(run_cycles(worker, world, 3)), ElementsAre(30.0, 30.0));
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(worker.busy_cycles(), 0u);
  EXPECT_THAT(worker.runtimes(), IsEmpty());
}

TEST(WorkerLoop, RequestsStartACycleAtOnceAndMerge) {
  WorkerWorld world;
  world.set_accounts({world.account(1, 11)});
  int attempts = 0;
  Worker worker(world.shared, world.deps([&](SyncShared& shared, const Account&, AccountRuntime&) {
    if (++attempts == 2) {
      // Three requests while the cycle runs: one more cycle, as soon as this one ends.
      for (int i = 0; i < 3; ++i) wake_sync(shared);
    }
    return false;
  }));
  world.driver.at(world.at_seconds(5), [&] { wake_sync(*world.shared); });
  EXPECT_THAT(run_cycles(worker, world, 4), ElementsAre(0.0, 5.0, 5.0, 35.0));
}

// next_cycle is 30 s after the first cycle; changes come from 10 s on.
TEST(WorkerLoop, LocalChangesStartACycleOnceTheySettle) {
  struct Case {
    const char* name;
    std::vector<double> changes;
    double cycle;
  };
  const std::vector<Case> cases = {
      {"one change", {10}, 12},
      {"a further change moves it", {10, 11.5}, 13.5},
      {"a steady stream is held to the schedule", {}, 30},
  };
  for (const Case& c : cases) {
    WorkerWorld world;
    world.set_accounts({world.account(1, 11)});
    Worker worker(world.shared, world.deps([](SyncShared&, const Account&, AccountRuntime&) { return false; }));
    std::vector<double> changes = c.changes;
    if (changes.empty()) {
      for (int s = 10; s < 70; ++s) changes.push_back(s);
    }
    for (double s : changes) world.driver.at(world.at_seconds(s), [&] { note_local_change(*world.shared, world.clock); });
    EXPECT_THAT(run_cycles(worker, world, 2), ElementsAre(0.0, c.cycle)) << c.name;
    EXPECT_FALSE(world.shared->wake.lock()->last_change) << c.name;
  }
}

// NoAccess keeps an account back for 300 s and Revoked for as long as its record lives, requests
// notwithstanding, while the other accounts go on.
TEST(WorkerLoop, GatesHoldBackFailedAccountsAcrossRequests) {
  WorkerWorld world;
  const Account no_access = world.account(1, 11);
  const Account revoked = world.account(2, 12);
  const Account fine = world.account(3, 13);
  world.set_accounts({no_access, revoked, fine});
  std::map<std::int64_t, std::vector<double>> attempts;
  Worker worker(world.shared, world.deps([&](SyncShared& shared, const Account& account, AccountRuntime& runtime) {
    attempts[account.workspace_id].push_back(world.seconds());
    if (account.workspace_id == 1) return record_attempt_error(shared, account, runtime, NoAccess{}, world.clock.monotonic_now());
    if (account.workspace_id == 2) return record_attempt_error(shared, account, runtime, Revoked{}, world.clock.monotonic_now());
    return false;
  }));
  for (int s = 1; s <= 12; ++s) world.driver.at(world.at_seconds(s * 25.0), [&] { wake_sync(*world.shared); });
  // Cycles every 25 s, by request, until past 300 s.
  while (world.seconds() < 310) {
    worker.wait_for_cycle();
    worker.run_cycle();
  }
  EXPECT_THAT(attempts[1], ElementsAre(0.0, 300.0));
  EXPECT_THAT(attempts[2], ElementsAre(0.0));
  EXPECT_GT(attempts[3].size(), 10u);
  EXPECT_EQ(world.status(1).state, AccountState::kNoAccess);
  EXPECT_EQ(world.status(2).state, AccountState::kRevoked);

  // Turning the revoked account off (a cycle without it) and on again gives it a fresh record.
  world.set_accounts({no_access, fine});
  worker.run_cycle();
  EXPECT_FALSE(worker.runtimes().contains(runtime_key(revoked)));
  world.set_accounts({no_access, revoked, fine});
  worker.run_cycle();
  EXPECT_THAT(attempts[2], ElementsAre(0.0, world.seconds()));
}

TEST(WorkerLoop, PausedAccountsGetTheirStatusButNoRecordOrAttempt) {
  WorkerWorld world;
  Account account = world.account(1, 11);
  account.paused = true;
  world.set_accounts({account});
  AccountStatus syncing;
  syncing.current = "a.txt";
  syncing.state = AccountState::kSyncing;
  world.shared->status.lock()->emplace(1, syncing);
  int attempts = 0;
  Worker worker(world.shared, world.deps([&](SyncShared&, const Account&, AccountRuntime&) {
    ++attempts;
    return false;
  }));
  worker.run_cycle();
  EXPECT_EQ(attempts, 0);
  EXPECT_THAT(worker.runtimes(), IsEmpty());
  EXPECT_EQ(world.status(1).state, AccountState::kPaused);
  EXPECT_FALSE(world.status(1).current);

  // Resumed, attempted, paused again: the record stays while the account is configured.
  account.paused = false;
  world.set_accounts({account});
  worker.run_cycle();
  account.paused = true;
  world.set_accounts({account});
  worker.run_cycle();
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(worker.runtimes().contains(runtime_key(account)));
}

// A record is made from the state file on first reach and seeds only the last-synced time, the file
// count and the recent activity of an existing status entry; a record that is dropped and made
// again starts from the file with no marks.
TEST(WorkerLoop, RecordsAreSeededFromTheStateFileAndDroppedWithTheirAccount) {
  WorkerWorld world;
  const Account account = world.account(1, 11);
  SyncState saved;
  saved.last_synced_at = 1'650'000'000'000;
  saved.files[5] = FileState{std::nullopt, "a.txt", "a.txt", 1, 3, 0, std::nullopt, std::nullopt};
  saved.activity.push_back(Activity{1'650'000'000'000, "added", "korvi", "a.txt", false});
  const fs::path path = state_file_path(world.data.path(), account);
  fs::create_directories(path.parent_path());
  std::ofstream(path) << sync_state_text(saved);

  AccountStatus before;
  before.state = AccountState::kRevoked;
  before.problems = {Problem{"", "wrong_account", "old"}};
  before.top_folders = {TopFolder{3, "Docs"}};
  before.current = "b.txt";
  world.shared->status.lock()->emplace(1, before);
  world.set_accounts({account});

  bool revoke = true;
  Worker worker(world.shared, world.deps([&](SyncShared&, const Account&, AccountRuntime& runtime) {
    runtime.revoked_mark = revoke;
    return false;
  }));
  worker.run_cycle();
  AccountStatus expected = before;
  expected.last_synced_at = saved.last_synced_at;
  expected.synced_files = 1;
  expected.recent = saved.activity;
  EXPECT_EQ(world.status(1), expected);
  ASSERT_TRUE(worker.runtimes().contains(runtime_key(account)));
  EXPECT_EQ(worker.runtimes().at(runtime_key(account)).state, saved);
  EXPECT_EQ(worker.runtimes().at(runtime_key(account)).state_path, path);

  // Another device id is another account: the old record goes, the new one is attempted.
  Account again = account;
  again.device_id = 99;
  world.set_accounts({again});
  revoke = false;
  worker.run_cycle();
  EXPECT_THAT(worker.runtimes(), ::testing::SizeIs(1));
  EXPECT_FALSE(worker.runtimes().at(runtime_key(again)).revoked_mark);
}

TEST(WorkerLoop, AStateFileThatDoesNotParseGivesAnEmptyRecord) {
  WorkerWorld world;
  const Account account = world.account(1, 11);
  const fs::path path = state_file_path(world.data.path(), account);
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "{\"folders\": [broken";
  world.set_accounts({account});
  int attempts = 0;
  Worker worker(world.shared, world.deps([&](SyncShared&, const Account&, AccountRuntime&) {
    ++attempts;
    return false;
  }));
  worker.run_cycle();
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(worker.runtimes().at(runtime_key(account)).state, SyncState{});
}

// Watchers follow the attempts: made after one, kept by an account a gate passes over, dropped
// when the account pauses, all rebuilt after a watcher error, and tried again after a failure.
TEST(WorkerLoop, WatchersFollowTheAttemptedAccounts) {
  WorkerWorld world;
  Account a = world.account(1, 11);
  Account b = world.account(2, 12);
  world.set_accounts({a, b});
  bool gate_b = false;
  Worker worker(world.shared, world.deps([&](SyncShared&, const Account& account, AccountRuntime& runtime) {
    if (account.workspace_id == 2 && gate_b) runtime.next_attempt = world.clock.monotonic_now() + std::chrono::hours(1);
    return false;
  }));
  worker.run_cycle();
  EXPECT_THAT(world.watchers.live_folders(), ElementsAre(a.root, b.root));

  gate_b = true;
  worker.run_cycle();  // b is attempted and gated from now on
  worker.run_cycle();
  EXPECT_THAT(world.watchers.live_folders(), ElementsAre(a.root, b.root));
  EXPECT_EQ(world.watchers.made(), 2u);

  // A watcher error: all go at the next cycle; only attempted accounts get new ones.
  world.watchers.deliver(a.root, std::unexpected(platform::WatchError{platform::WatchError::Kind::kOverflow, {}, ""}));
  EXPECT_TRUE(world.shared->wake.lock()->reset_watchers);
  worker.run_cycle();
  EXPECT_THAT(world.watchers.live_folders(), ElementsAre(a.root));
  EXPECT_FALSE(world.shared->wake.lock()->reset_watchers);

  // Paused: the watcher goes; a watcher that cannot be made is tried again at the next attempt.
  a.paused = true;
  world.set_accounts({a, b});
  worker.run_cycle();
  EXPECT_THAT(world.watchers.live_folders(), IsEmpty());
  a.paused = false;
  world.set_accounts({a, b});
  world.watchers.refuse_watch(true);
  worker.run_cycle();
  EXPECT_THAT(world.watchers.live_folders(), IsEmpty());
  world.watchers.refuse_watch(false);
  worker.run_cycle();
  EXPECT_THAT(world.watchers.live_folders(), ElementsAre(a.root));
}

// Deps whose attempts count under `who` in `attempts`, as one process's worker among several;
// `meanwhile`, when set, runs inside each attempt, as what happens elsewhere while it runs.
WorkerDeps counting_deps(WorkerWorld& world, std::map<std::string, int>& attempts, std::string who,
                         std::function<void()> meanwhile = {}) {
  return world.deps([&attempts, who = std::move(who), meanwhile = std::move(meanwhile)](SyncShared&, const Account&,
                                                                                        AccountRuntime&) {
    ++attempts[who];
    if (meanwhile) meanwhile();
    return false;
  });
}

// Two processes on one sync folder: the one that took the folder's lock syncs it and keeps it; the
// other never attempts the account, says so once on standard error, keeps trying, and syncs the
// folder once the first process has ended.
TEST(WorkerLoop, OneProcessSyncsASyncFolder) {
  WorkerWorld world;
  const Account account = world.account(1, 11);
  world.set_accounts({account});
  std::map<std::string, int> attempts;
  const auto counted = [&](std::string who) { return counting_deps(world, attempts, std::move(who)); };
  auto first = std::make_unique<Worker>(world.shared, counted("first"));
  Worker second(world.shared, counted("second"));
  first->run_cycle();
  for (int cycle = 0; cycle < 3; ++cycle) {
    second.run_cycle();
    first->run_cycle();
  }
  EXPECT_EQ(attempts["first"], 4);
  EXPECT_EQ(attempts["second"], 0);
  EXPECT_THAT(world.diagnostics,
              ElementsAre("[file-sync] another process syncs " + account.root.string() +
                          "; this one leaves it alone while that one runs"));
  EXPECT_THAT(world.watchers.live_folders(), ElementsAre(account.root));

  first.reset();
  second.run_cycle();
  second.run_cycle();
  EXPECT_EQ(attempts["second"], 2);
  EXPECT_EQ(world.diagnostics.size(), 1u);
  EXPECT_TRUE(world.folder_locks.held(account.root));
}

// A sync folder removed and made anew (by the user, say) is another folder,
// which the lock of the old one does not keep: the process that held it takes the new folder's
// lock before it syncs there again, so that one process, not both, syncs it.
TEST(WorkerLoop, AFolderMadeAnewIsSyncedByOneProcess) {
  WorkerWorld world;
  const Account account = world.account(1, 11);
  world.set_accounts({account});
  std::map<std::string, int> attempts;
  const auto counted = [&](std::string who) { return counting_deps(world, attempts, std::move(who)); };
  Worker first(world.shared, counted("first"));
  Worker second(world.shared, counted("second"));
  first.run_cycle();
  second.run_cycle();
  std::filesystem::remove_all(account.root);
  std::filesystem::create_directories(account.root);
  attempts.clear();
  for (int cycle = 0; cycle < 3; ++cycle) {
    second.run_cycle();
    first.run_cycle();
  }
  EXPECT_EQ(attempts["first"] + attempts["second"], 3);
  EXPECT_TRUE(attempts["first"] == 0 || attempts["second"] == 0);
  EXPECT_TRUE(world.folder_locks.held(account.root));
}

// The workers of two processes on one sync folder, with the system's locks: while an attempt of one
// runs, the other runs a cycle, as the other process would meanwhile (after `meanwhile`, when set).
// Counts each one's attempts and the most that ran at once.
struct TwoProcesses {
  explicit TwoProcesses(WorkerWorld& world)
      : first(std::make_unique<Worker>(world.shared, deps(world, "first"))),
        second(std::make_unique<Worker>(world.shared, deps(world, "second"))) {}

  WorkerDeps deps(WorkerWorld& world, const std::string& who) {
    WorkerDeps d = counting_deps(world, attempts, who, [this, who] {
      most = std::max(most, ++running);
      if (running == 1) {
        if (meanwhile) meanwhile();
        (who == "first" ? second : first)->run_cycle();
      }
      --running;
    });
    d.folder_locks = &platform::system_folder_locks();
    return d;
  }
  // Whether exactly one of them attempted the account.
  bool one_synced() { return (attempts["first"] == 0) != (attempts["second"] == 0); }

  std::map<std::string, int> attempts;
  int running = 0;
  int most = 0;
  std::function<void()> meanwhile;
  std::unique_ptr<Worker> first;
  std::unique_ptr<Worker> second;
};

// Whether a lock object, in this process or another, holds `folder`.
bool locked_elsewhere(const fs::path& folder, const fs::path& data_dir) {
  auto lock = platform::system_folder_locks().try_lock(folder, data_dir);
  return lock && *lock == nullptr;
}

// Two processes that start while the sync folder is missing: only one of them syncs it.
TEST(WorkerLoop, TwoProcessesStartingWhileTheSyncFolderIsMissingSyncItOneAtATime) {
  WorkerWorld world;
  const Account account = world.account(1, 11);
  fs::remove(account.root);
  world.set_accounts({account});
  TwoProcesses processes(world);
  processes.first->run_cycle();
  for (int cycle = 0; cycle < 2; ++cycle) {
    processes.second->run_cycle();
    processes.first->run_cycle();
  }
  EXPECT_EQ(processes.most, 1);
  EXPECT_TRUE(processes.one_synced());
  EXPECT_TRUE(fs::is_directory(account.root));
  EXPECT_TRUE(locked_elsewhere(account.root, world.data.path()));
}

// The folder is removed while one process holds it, and is there again while the next attempt on
// it runs (made anew by the user, say). Whichever process's cycle comes first, one syncs it.
TEST(WorkerLoop, ASyncFolderRemovedWhileHeldIsSyncedByOneProcessOnceMadeAnew) {
  for (const bool holder_first : {true, false}) {
    WorkerWorld world;
    const Account account = world.account(1, 11);
    world.set_accounts({account});
    TwoProcesses processes(world);
    processes.first->run_cycle();
    ASSERT_EQ(processes.attempts["first"], 1);
    fs::remove(account.root);
    processes.attempts.clear();
    processes.meanwhile = [&] { fs::create_directories(account.root); };
    Worker& next = holder_first ? *processes.first : *processes.second;
    Worker& other = holder_first ? *processes.second : *processes.first;
    next.run_cycle();
    other.run_cycle();
    next.run_cycle();
    EXPECT_EQ(processes.most, 1) << holder_first;
    EXPECT_TRUE(processes.one_synced()) << holder_first;
    EXPECT_TRUE(locked_elsewhere(account.root, world.data.path())) << holder_first;
  }
}

// A missing sync folder is made (with the folders on its way) before an attempt, and starts from
// nothing: the saved folders, files and skipped files go, in the state file too, so that nothing
// counts as deleted in it. Only "does not exist" counts as missing: a folder that cannot be opened
// for another reason is not attempted, and its account keeps the saved state and shows the error.
TEST(WorkerLoop, AMissingSyncFolderIsMadeAndStartsFromNothing) {
  struct Case {
    const char* name;
    fs::path below_homes;
    const char* file_in_the_way;  // a file at this path below the homes folder, or none
    bool made;
  };
  const std::vector<Case> cases = {
      {"missing", "ws", nullptr, true},
      {"missing with its parent", "gone/ws", nullptr, true},
      {"a file in its place", "ws", "ws", false},
      {"a file on its way", "file/ws", "file", false},
  };
  for (const Case& c : cases) {
    WorkerWorld world;
    Account account = world.account(1, 11);
    account.root = world.homes.path() / c.below_homes;
    if (c.file_in_the_way) std::ofstream(world.homes.path() / c.file_in_the_way) << "not a folder";
    SyncState saved;
    saved.last_synced_at = 1'650'000'000'000;
    saved.folders[3] = FolderState{std::nullopt, "Docs", "Docs", std::nullopt};
    saved.files[5] = FileState{3, "a.txt", "a.txt", 1, 3, 0, std::nullopt, std::nullopt};
    saved.skipped["big.bin"] = Skipped{"too_large", "Too large", 9, 0};
    const fs::path path = state_file_path(world.data.path(), account);
    fs::create_directories(path.parent_path());
    std::ofstream(path) << sync_state_text(saved);
    world.set_accounts({account});
    std::vector<std::string> seen;  // the state each attempt starts from
    Worker worker(world.shared, world.deps([&](SyncShared&, const Account&, AccountRuntime& runtime) {
      seen.push_back(sync_state_text(runtime.state));
      return false;
    }));
    worker.run_cycle();

    SyncState expected = saved;
    if (c.made) {
      expected.folders.clear();
      expected.files.clear();
      expected.skipped.clear();
      EXPECT_THAT(seen, ElementsAre(sync_state_text(expected))) << c.name;
      EXPECT_TRUE(fs::is_directory(account.root)) << c.name;
      EXPECT_NE(world.status(1).state, AccountState::kError) << c.name;
    } else {
      EXPECT_THAT(seen, IsEmpty()) << c.name;
      const SyncState& kept = worker.runtimes().at(runtime_key(account)).state;
      EXPECT_EQ(sync_state_text(kept), sync_state_text(saved)) << c.name;
      EXPECT_EQ(world.status(1).state, AccountState::kError) << c.name;
      EXPECT_THAT(world.status(1).problems, ::testing::SizeIs(1)) << c.name;
    }
    EXPECT_EQ(sync_state_text(load_sync_state(path)), sync_state_text(expected)) << c.name;
  }
}

// Where the folder opens but its lock cannot be had at all (its file system takes none, and the
// lock file cannot be had either), the lock keeps nothing from syncing: the account is attempted as
// it would be without locks, and the lock is taken once it can be. A folder gone again between its
// check and its lock is not attempted without one.
TEST(WorkerLoop, AFolderWhoseLockCannotBeHadStillSyncs) {
  struct Case {
    const char* name;
    platform::ErrorKind kind;
    int attempts;  // while the lock fails
  };
  const std::vector<Case> cases = {
      {"no lock at all", platform::ErrorKind::kIo, 1},
      {"gone since it opened", platform::ErrorKind::kNotFound, 0},
  };
  for (const Case& c : cases) {
    WorkerWorld world;
    const Account account = world.account(1, 11);
    world.set_accounts({account});
    int attempts = 0;
    Worker worker(world.shared, world.deps([&](SyncShared&, const Account&, AccountRuntime&) {
      ++attempts;
      return false;
    }));
    world.folder_locks.fail_with(platform::make_error(c.kind, "no lock here"));
    worker.run_cycle();
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_FALSE(world.folder_locks.held(account.root)) << c.name;
    world.folder_locks.fail_with(std::nullopt);
    worker.run_cycle();
    EXPECT_EQ(attempts, c.attempts + 1) << c.name;
    EXPECT_TRUE(world.folder_locks.held(account.root)) << c.name;
    EXPECT_THAT(world.diagnostics, IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace file_sync::testing
