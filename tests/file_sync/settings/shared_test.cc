/*
 * Covers the state shared between the sync worker and the commands: status updates per workspace,
 * copies of locked values, and the wake signal. The status tests store a filled entry, apply one
 * update and compare the whole struct, so a field changed by mistake shows up too. The wake test
 * runs a small worker thread against the real flag and condition variable to show how requests
 * merge.
 */
#include "file_sync/settings/shared.h"

#include <gtest/gtest.h>

#include <thread>

namespace file_sync {
namespace {

// Being offline, revoked, without access or stopped changes the state and leaves the listed
// problems alone. An Api or Local error replaces the whole list with one problem that has an empty
// path, because it concerns no single file.
TEST(SetStatusFromErrorTest, StateAndProblemsByKind) {
  const std::vector<Problem> three = {{"a", "x", "1"}, {"b", "y", "2"}, {"c", "z", "3"}};
  const struct {
    SyncError error;
    AccountState state;
    std::vector<Problem> problems;
  } cases[] = {
      {Offline{"no route"}, AccountState::kOffline, three},
      {Revoked{}, AccountState::kRevoked, three},
      {NoAccess{}, AccountState::kNoAccess, three},
      {Stopped{}, AccountState::kPaused, three},
      {Api{"too_large", "File is too large", nullptr, 413},
       AccountState::kError,
       {{"", "too_large", "File is too large"}}},
      {Local{"Permission denied"}, AccountState::kError, {{"", "local", "Permission denied"}}},
  };
  for (const auto& c : cases) {
    SyncShared shared("/data", "/home/u", "https://app.korvi.example", {});
    // These fields get values of their own so that an unwanted reset would make the comparison
    // fail.
    AccountStatus before;
    before.last_synced_at = 5;
    before.problems = three;
    before.top_folders = {{1, "Docs"}};
    before.holds = {Hold{{"a"}, "k", {{false, 3}}, "computer", 1, 0}};
    before.recent = {Activity{1, "added", "korvi", "a", false}};
    before.current = "a.txt";
    before.synced_files = 9;
    (*shared.status.lock())[7] = before;

    set_status_from_error(shared, 7, c.error);

    AccountStatus expected = before;
    expected.state = c.state;
    expected.problems = c.problems;
    // The current file is cleared for every kind of error in the table, while the time of the last
    // sync and the holds stay.
    expected.current.reset();
    EXPECT_EQ(shared.status.copy().at(7), expected) << error_code(c.error);
  }
}

// Neither workspace has an entry beforehand. The idle one ends equal to a default AccountStatus,
// so idle is also the default state.
TEST(SetStatusTest, MissingEntryIsCreatedWithDefaults) {
  auto shared = std::make_unique<SyncShared>("/data", "/home/u", "https://app.korvi.example",
                                             std::vector<Account>{});
  set_status_from_error(*shared, 1, Offline{"x"});
  set_idle_status(*shared, 2);
  const StatusMap status = shared->status.copy();
  AccountStatus offline;
  offline.state = AccountState::kOffline;
  EXPECT_EQ(status.at(1), offline);
  EXPECT_EQ(status.at(2), AccountStatus{});
}

TEST(SetIdleStatusTest, ClearsProblemsKeepsTheRest) {
  SyncShared shared("/data", "/home/u", "https://app.korvi.example", {});
  AccountStatus before;
  before.state = AccountState::kError;
  before.problems = {{"", "local", "x"}};
  before.holds = {Hold{{"a"}, "k", {{true, 3}}, "korvi", 0, 1}};
  before.recent = {Activity{1, "deleted", "computer", "a", true}};
  before.last_synced_at = 10;
  before.current = "now.txt";
  (*shared.status.lock())[3] = before;
  // Unlike an update from an error, this one leaves the current file in place: the expected value
  // still has "now.txt".
  set_idle_status(shared, 3);
  AccountStatus expected = before;
  expected.state = AccountState::kIdle;
  expected.problems.clear();
  EXPECT_EQ(shared.status.copy().at(3), expected);
}

TEST(AccountStateTest, Texts) {
  const std::pair<AccountState, const char*> cases[] = {
      {AccountState::kIdle, "idle"},       {AccountState::kPaused, "paused"},
      {AccountState::kSyncing, "syncing"}, {AccountState::kRevoked, "revoked"},
      {AccountState::kOffline, "offline"}, {AccountState::kNoAccess, "no_access"},
      {AccountState::kError, "error"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(account_state_text(state), text);
}

TEST(CopyTest, CopiesAreDeep) {
  SyncShared shared(
      "/data", "/home/u", "https://app.korvi.example",
      {Account{1, "https://api.korvi.example", 2, "W", 3, "U", "/r", false, {4}, "x"}});
  // The copy is changed in a vector and in a string, the two kinds of member that own memory; new
  // copies of the shared list must still show the old values.
  auto copy = shared.accounts.copy();
  copy[0].excluded.push_back(5);
  copy[0].workspace_name = "changed";
  EXPECT_EQ(shared.accounts.copy()[0].excluded, std::vector<std::int64_t>{4});
  EXPECT_EQ(shared.accounts.copy()[0].workspace_name, "W");
}

// The worker's loop in miniature: wait for a wake request, clear it, run a cycle.
TEST(WakeSyncTest, RequestsDuringACycleMergeIntoOneAndAreNotLost) {
  SyncShared shared("/data", "/home/u", "https://app.korvi.example", {});
  int cycles = 0;
  bool stop = false;  // guarded by the wake mutex, like the flags
  // A second lock, apart from the wake mutex, holds the first cycle open so that further requests
  // arrive while it runs.
  std::mutex busy_mu;
  std::condition_variable busy_cv;
  bool in_first_cycle = false, release_first_cycle = false;

  std::thread worker([&] {
    for (;;) {
      {
        auto wake = shared.wake.lock();
        // The predicate looks at the flag before sleeping, so a request made before the worker
        // gets here is not lost.
        shared.wake_signal.wait(wake.unique_lock(), [&] { return wake->wake_now || stop; });
        // A pending request goes before stop: the worker leaves only when no request is waiting.
        if (!wake->wake_now && stop) return;
        // Cleared before the cycle runs. Clearing it afterwards would wipe out a request that came
        // in during the cycle.
        wake->wake_now = false;
      }
      ++cycles;
      if (cycles == 1) {
        std::unique_lock lock(busy_mu);
        in_first_cycle = true;
        busy_cv.notify_all();
        busy_cv.wait(lock, [&] { return release_first_cycle; });
      }
    }
  });

  wake_sync(shared);
  {
    std::unique_lock lock(busy_mu);
    busy_cv.wait(lock, [&] { return in_first_cycle; });
  }
  // Both calls set the same flag while the first cycle is held, so together they cause one more
  // cycle: 1 + 1 = 2, not 3.
  wake_sync(shared);
  wake_sync(shared);
  {
    std::lock_guard lock(busy_mu);
    release_first_cycle = true;
  }
  busy_cv.notify_all();
  // The worker clears the flag before it runs, so once it is clear the second cycle has begun.
  for (;;) {
    auto wake = shared.wake.lock();
    if (!wake->wake_now) {
      // Set while the wake mutex is held, so the worker cannot miss it between checking its
      // predicate and going to sleep.
      stop = true;
      break;
    }
    // Released before yielding; otherwise this thread would give up its turn while still holding
    // the lock that the worker needs to clear the flag.
    wake.unique_lock().unlock();
    std::this_thread::yield();
  }
  shared.wake_signal.notify_all();
  worker.join();
  // The join makes it valid to read the counter here without a lock.
  EXPECT_EQ(cycles, 2);
}

}  // namespace
}  // namespace file_sync
