// What the worker makes of a run's result: the status, the notices of new holds, the state save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "file_sync/settings/save_state.h"
#include "file_sync/settings/state_file.h"
#include "file_sync/worker/prepare.h"
#include "file_sync/worker/results.h"
#include "texts/texts.h"
#include "worker_fixture.h"

namespace file_sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Notice = std::pair<std::string, std::string>;

// A WorkerWorld with one account, its record and its remote tree filled in by hand, so that a test
// can pass a made-up result straight to store_run_result without a cycle or an engine run.
// Statuses are read back with status(1), because the map's key is the workspace id 1 and not the
// device id 11.
struct ResultWorld : WorkerWorld {
  Account acct = account(1, 11);
  AccountRuntime runtime;
  Tree tree;
  std::vector<Notice> notices;

  // The language is fixed because the notice tests compare whole English sentences. The account
  // has to be in the shared list: a store for an account that is not listed gives a paused status
  // and writes no file.
  ResultWorld() {
    texts::set_app_language("en");
    set_accounts({acct});
    runtime.state_path = state_file_path(data.path(), acct);
    // The key 5 is the id that the decision in the reused-outcome test names, and this single
    // entry is why a stored outcome reports one synced file.
    runtime.state.files[5] = FileState{std::nullopt, "a.txt", "a.txt", 1, 1, 0, std::nullopt, std::nullopt};
    runtime.state.activity = {Activity{1, "added", "korvi", "a.txt", false}};
    tree.folders = {RemoteFolder{3, std::nullopt, "Docs"}};
  }
  // Left out of the constructor so that a test can also see what happens with no notifier set. The
  // callback captures this, so it must not be called once the world is gone.
  void install_notifier() {
    *shared->notifier.lock() = [this](const std::string& title, const std::string& body) {
      notices.emplace_back(title, body);
    };
  }
  // Uses the world's own clock; a test that needs another one calls store_run_result directly. In
  // these tests the result is true for an outcome with more_work set and false for other outcomes
  // and for errors.
  bool store(std::expected<RunOutcome, SyncError> result, StateSinceSave since = StateSinceSave::kMayDiffer) {
    return store_run_result(*shared, acct, runtime, tree, std::move(result), clock, since);
  }
};

// Sets three fields and leaves the rest at their defaults, so two calls with the same arguments
// give holds that compare equal.
Hold hold(std::string key, std::string side, std::uint64_t files) {
  Hold h;
  h.key = std::move(key);
  h.side = std::move(side);
  h.files = files;
  return h;
}

// Each outcome carries the same one problem, which lets a test tell the run's own problems from
// those listed before it or added by the save.
RunOutcome outcome(std::vector<Hold> holds = {}, bool more_work = false) {
  RunOutcome o;
  o.holds = std::move(holds);
  o.problems = {Problem{"b.txt", "too_large", "Too large"}};
  o.more_work = more_work;
  return o;
}

TEST(StoreRunResult, AnOutcomeGivesAnIdleStatusOfThisRunAndIsSaved) {
  ResultWorld world;
  // Every field set here must be gone after the store: the old problem, the old hold, the current
  // item and the syncing state. The comparison below is of the whole status, so a leftover in any
  // of them fails the test.
  AccountStatus before;
  before.problems = {Problem{"", "offline", "old"}};
  before.holds = {hold("old", "korvi", 1)};
  before.current = "x";
  before.state = AccountState::kSyncing;
  world.shared->status.lock()->emplace(1, before);

  EXPECT_TRUE(world.store(outcome({hold("k1", "computer", 2)}, true)));
  // The fake clock moves only when told to, so reading it after the store gives the same moment
  // that the store recorded.
  const std::int64_t now_ms = world.clock.unix_millis();
  AccountStatus expected;
  expected.last_synced_at = now_ms;
  expected.problems = {Problem{"b.txt", "too_large", "Too large"}};
  expected.top_folders = {TopFolder{3, "Docs"}};
  expected.holds = {hold("k1", "computer", 2)};
  expected.recent = world.runtime.state.activity;
  expected.synced_files = 1;
  EXPECT_EQ(world.status(1), expected);
  EXPECT_EQ(world.runtime.state.last_synced_at, now_ms);
  // Equality with the whole record also shows the order of steps: last_synced_at is set in the
  // record before the file is written.
  EXPECT_EQ(load_sync_state(world.runtime.state_path), world.runtime.state);
}

TEST(StoreRunResult, AWallClockBefore1970GivesZero) {
  ResultWorld world;
  // Five seconds before the epoch; the status must show 0 and not -5000.
  platform::FakeClock early(-5000);
  EXPECT_FALSE(store_run_result(*world.shared, world.acct, world.runtime, world.tree, outcome(), early));
  EXPECT_EQ(world.status(1).last_synced_at, 0);
}

TEST(StoreRunResult, AFailedRunRefreshesTopFoldersAndActivityAndKeepsTheRest) {
  ResultWorld world;
  // The values differ on purpose from what the record would give: synced_files is 9 although the
  // record holds one file, so a failed run that counted again would be noticed.
  AccountStatus before;
  before.last_synced_at = 42;
  before.holds = {hold("h", "korvi", 3)};
  before.synced_files = 9;
  before.current = "a.txt";
  world.shared->status.lock()->emplace(1, before);

  EXPECT_FALSE(world.store(std::unexpected(SyncError{Offline{"down"}})));
  // Starting from the old status makes the test cover what is kept: last_synced_at 42, the hold
  // and the 9 files. Only the four fields changed below may differ.
  AccountStatus expected = before;
  expected.top_folders = {TopFolder{3, "Docs"}};
  expected.recent = world.runtime.state.activity;
  expected.current.reset();
  expected.state = AccountState::kOffline;
  EXPECT_EQ(world.status(1), expected);
  // The failed run still writes here because no state file exists yet; a failed run with an
  // unchanged record and a fresh file does not write.
  EXPECT_EQ(load_sync_state(world.runtime.state_path), world.runtime.state);

  EXPECT_FALSE(world.store(std::unexpected(SyncError{NoAccess{}})));
  EXPECT_EQ(world.status(1).state, AccountState::kNoAccess);
  // The next attempt is set on the monotonic clock, 300 seconds after the failure, so changes of
  // the wall clock do not move it.
  EXPECT_EQ(world.runtime.next_attempt, world.clock.monotonic_now() + std::chrono::seconds(300));
}

TEST(StoreRunResult, AnAccountTurnedOffDuringItsRunIsPausedAndNotSaved) {
  ResultWorld world;
  // An empty list is how a turned-off account looks to the store. The status map is emptied as
  // well, so the paused entry checked below must have been made by the store itself.
  world.set_accounts({});
  world.shared->status.lock()->clear();
  EXPECT_FALSE(world.store(std::unexpected(SyncError{Stopped{}})));
  EXPECT_EQ(world.status(1).state, AccountState::kPaused);
  EXPECT_FALSE(fs::exists(world.runtime.state_path));
}

TEST(StoreRunResult, AStateFileThatCannotBeWrittenAddsALocalProblem) {
  ResultWorld world;
  // The entry x makes the folder non-empty, so it can be neither replaced by a file nor taken away
  // with a plain remove.
  fs::create_directories(world.runtime.state_path / "x");  // a folder where the file goes
  world.store(outcome());
  const AccountStatus status = world.status(1);
  // A failed save does not turn the run into a failure: the status stays idle, and the save's
  // problem comes after the run's own, with an empty path because it belongs to no synced file.
  EXPECT_EQ(status.state, AccountState::kIdle);
  ASSERT_EQ(status.problems.size(), 2u);
  EXPECT_EQ(status.problems[0].code, "too_large");
  EXPECT_EQ(status.problems[1].path, "");
  EXPECT_EQ(status.problems[1].code, "local");
}

// Steps one after the other: whether each one's store writes the state file.
TEST(StoreRunResult, WritesTheStateAfterARunOnlyWhenItChangedOrItsTimeGrewOld) {
  // One world serves all steps, so each depends on the file and the time the earlier ones left;
  // moving or inserting a step changes what the later ones should do.
  ResultWorld world;
  struct Step {
    const char* name;
    std::function<void()> before;
    bool run_failed;
    bool written;
  };
  // The duration is captured by value because the returned function runs after this call has
  // ended; the world outlives the steps and is captured by reference.
  const auto later = [&](auto d) { return [&world, d] { world.clock.advance(d); }; };
  // The age counts from the last write. The changed file is written at minute 5, so at minute 15
  // the file is exactly ten minutes old and stays, and one millisecond later it is written. The
  // second step also shows that a newer last_synced_at alone is no change worth writing.
  const std::vector<Step> steps = {
      {"the first save of the record", [] {}, false, true},
      {"the same state five minutes later", later(std::chrono::minutes(5)), false, false},
      {"a changed file", [&] { world.runtime.state.files[5].size = 2; }, false, true},
      {"a failed run that changed nothing", [] {}, true, false},
      {"the same state ten minutes later", later(std::chrono::minutes(10)), false, false},
      {"and a moment after", later(std::chrono::milliseconds(1)), false, true},
      {"the file written by another save",
       [&] { save_sync_state(*world.shared, world.acct, world.runtime.state, world.runtime.state_path); }, false,
       true},
      {"the file removed", [&] { fs::remove(world.runtime.state_path); }, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    // Taken after the step's own action, so that a save or removal done by the action is not
    // mistaken for the store's write. For a removed file there is no stamp, and any file written
    // afterwards differs from that.
    const auto before = platform::file_stamp(world.runtime.state_path);
    // One branch is spelled out as std::expected because an unexpected value and a RunOutcome have
    // no common type for the conditional.
    world.store(step.run_failed ? std::expected<RunOutcome, SyncError>(std::unexpected(SyncError{Offline{"down"}}))
                                : outcome());
    const auto after = platform::file_stamp(world.runtime.state_path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after != before, step.written);
    // Checked only after a write: when the store skips it, the record may already hold a newer
    // last_synced_at than the file.
    if (step.written) {
      EXPECT_EQ(load_sync_state(world.runtime.state_path), world.runtime.state);
    }
  }
}

// The stores of attempts that reused the last run's outcome, one after the other: they do not
// compare the state, so only the file and its time tell them to write.
TEST(StoreRunResult, AReusedOutcomeWritesTheStateWhenTheFileWrittenIsGoneOrOldOrNotTheState) {
  ResultWorld world;
  HttpSyncApi api(kOrigin, "token", make_sync_http_client(), world.clock);  // never asked
  struct Step {
    const char* name;
    std::function<void()> before;
    bool written;
  };
  const auto later = [&](auto d) { return [&world, d] { world.clock.advance(d); }; };
  // Removing the file at minute 5 forces a write that starts the age again, so the limit is met at
  // minute 15 and passed one millisecond later.
  const std::vector<Step> steps = {
      {"the first save of the record", [] {}, true},
      {"five minutes later", later(std::chrono::minutes(5)), false},
      {"the file removed", [&] { fs::remove(world.runtime.state_path); }, true},
      {"ten minutes later", later(std::chrono::minutes(10)), false},
      {"and a moment after", later(std::chrono::milliseconds(1)), true},
      // An attempt that carried out a decision and then ended before its run; the decision's save
      // found the account turned off for a moment.
      {"a decision's save that did not write",
       [&] {
         // With the account out of the list the decision's save writes nothing, while the record
         // in memory still loses file 5. The account is put back before the store, which must then
         // write although it is told that the state is the same.
         world.set_accounts({});
         (*world.shared->decisions.lock())[1] = {Decision{{HoldItem{false, 5}}, "computer", true}};
         ASSERT_TRUE(apply_decisions(*world.shared, world.acct, world.runtime, api));
         world.set_accounts({world.acct});
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    const auto before = platform::file_stamp(world.runtime.state_path);
    // kSame is passed even for the last step, where the file lags behind the record, so the store
    // has to know by itself that the last save did not reach the file.
    world.store(outcome(), StateSinceSave::kSame);
    const auto after = platform::file_stamp(world.runtime.state_path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after != before, step.written);
    if (step.written) {
      EXPECT_EQ(load_sync_state(world.runtime.state_path), world.runtime.state);
    }
  }
  // Confirms that the decision really changed the record; without that the last step would prove
  // nothing.
  EXPECT_FALSE(world.runtime.state.files.contains(5));
}

TEST(NotifyNewHolds, OneNoticePerNewHoldInTheirOrder) {
  ResultWorld world;
  world.install_notifier();
  // The side picks the sentence: "computer" speaks of files deleted here and kept in Korvi,
  // "korvi" of the reverse. The count 1'234 shows the thousands separator of the English text.
  world.store(outcome({hold("k1", "computer", 2), hold("k2", "korvi", 1'234)}));
  EXPECT_THAT(world.notices,
              ElementsAre(Notice{"Deleted files wait for you",
                                 "2 files were deleted on this computer. They stay in Korvi until you choose: delete "
                                 "them there too, or put them back."},
                          Notice{"Deleted files wait for you",
                                 "1,234 files were deleted in Korvi. They stay on this computer until you choose: "
                                 "delete them here too, or keep them."}));

  // The same holds again: no notice, the status still lists them. A new one of one file.
  world.notices.clear();
  // k1 and k2 were recorded by the first store, so only k3 gives a notice, while the status takes
  // the whole list of three.
  world.store(outcome({hold("k1", "computer", 2), hold("k2", "korvi", 1'234), hold("k3", "computer", 1)}));
  EXPECT_THAT(world.notices,
              ElementsAre(Notice{"Deleted files wait for you",
                                 "1 file were deleted on this computer. They stay in Korvi until you choose: delete "
                                 "them there too, or put them back."}));
  EXPECT_EQ(world.status(1).holds.size(), 3u);
}

TEST(NotifyNewHolds, KeysAreRecordedWithoutANotifier) {
  ResultWorld world;
  // The same key twice in one call is recorded once. Since it is recorded even with no notifier,
  // installing one later does not bring up a notice for a hold already seen.
  notify_new_holds(*world.shared, {hold("k1", "computer", 2), hold("k1", "computer", 2)});
  EXPECT_THAT(world.shared->notified_hold_keys.copy(), ElementsAre("k1"));
  world.install_notifier();
  notify_new_holds(*world.shared, {hold("k1", "computer", 2)});
  EXPECT_THAT(world.notices, IsEmpty());
}

TEST(ListTopFolders, SortsByNameKeyStablyAndLeavesOutIgnoredAndNestedFolders) {
  Tree tree;
  // Folders 2 and 3 differ only in case and share a sort key, so they keep their input order.
  // Folder 5 would sort first by name but sits inside folder 1, and folder 4 has an ignored name.
  tree.folders = {RemoteFolder{1, std::nullopt, "beta"}, RemoteFolder{2, std::nullopt, "Alpha"},
                  RemoteFolder{3, std::nullopt, "alpha"}, RemoteFolder{4, std::nullopt, ".DS_Store"},
                  RemoteFolder{5, 1, "Aardvark"}};
  EXPECT_THAT(list_top_folders(tree), ElementsAre(TopFolder{2, "Alpha"}, TopFolder{3, "alpha"}, TopFolder{1, "beta"}));
}

}  // namespace
}  // namespace file_sync::testing
