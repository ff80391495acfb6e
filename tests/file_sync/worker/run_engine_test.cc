// The engine step's inputs: the settings, the remote maps, the name filter and the callbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "file_sync/settings/state_file.h"
#include "file_sync/worker/prepare.h"
#include "file_sync/worker/run_engine.h"
#include "worker_fixture.h"

namespace file_sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Parents = std::vector<std::optional<std::int64_t>>;

// What is left after pruning, as ids, and the parent of each item dropped for its own name, where
// nullopt stands for the top level.
struct Pruned {
  std::vector<std::int64_t> folders;
  std::vector<std::int64_t> files;
  Parents parents;
};

// Builds the maps with the same functions that a run context relies on, then prunes them in place.
// The ids come out in the maps' own order, which the tests expect to be ascending.
Pruned prune(const std::vector<RemoteFolder>& folders, const std::vector<RemoteFile>& files) {
  Tree tree;
  tree.folders = folders;
  tree.files = files;
  auto folder_map = remote_folder_map(tree);
  auto file_map = remote_file_map(tree);
  Pruned out;
  prune_ignored_items(folder_map, file_map, out.parents);
  for (const auto& [id, f] : folder_map) out.folders.push_back(id);
  for (const auto& [id, f] : file_map) out.files.push_back(id);
  return out;
}

RemoteFolder folder(std::int64_t id, std::optional<std::int64_t> parent, std::string name) {
  return RemoteFolder{id, parent, std::move(name)};
}
// Sets only what pruning looks at; the other fields keep their defaults.
RemoteFile file(std::int64_t id, std::optional<std::int64_t> folder_id, std::string name) {
  RemoteFile f;
  f.id = id;
  f.folder_id = folder_id;
  f.name = std::move(name);
  return f;
}

TEST(PruneIgnoredItems, LeavesOutIgnoredNamesAndRecordsWhereTheySit) {
  {
    SCOPED_TRACE("an ignored top folder takes its contents along");
    // Folder 2 and file 10 go because folder 1 is above them. Only folder 1 adds a parent: things
    // lost with an ignored folder are not recorded one by one.
    const auto p = prune({folder(1, std::nullopt, ".~korvi-box"), folder(2, 1, "Sub"), folder(3, std::nullopt, "Docs")},
                         {file(10, 2, "report.txt"), file(11, 3, "a.txt")});
    EXPECT_THAT(p.folders, ElementsAre(3));
    EXPECT_THAT(p.files, ElementsAre(11));
    EXPECT_THAT(p.parents, ElementsAre(std::nullopt));
  }
  {
    SCOPED_TRACE("two temporary files in one folder");
    // Parents are recorded per item and not per folder, so 7 appears twice; the lock file at the
    // top level adds the nullopt. The match on .tmp ignores case, as b.TMP shows.
    const auto p = prune({folder(7, std::nullopt, "Docs")},
                         {file(10, 7, "a.tmp"), file(11, 7, "b.TMP"), file(12, 7, "c.txt"), file(13, std::nullopt, "~$lock.docx")});
    EXPECT_THAT(p.folders, ElementsAre(7));
    EXPECT_THAT(p.files, ElementsAre(12));
    EXPECT_THAT(p.parents, ElementsAre(7, 7, std::nullopt));
  }
  {
    SCOPED_TRACE("an ignored folder inside a kept one, whatever the names below it");
    // The recorded parent is 1, the kept folder that holds x.part, and not 2 or 3, which are gone.
    const auto p = prune({folder(1, std::nullopt, "Docs"), folder(2, 1, "x.part"), folder(3, 2, "Fine")},
                         {file(10, 3, "ok.txt")});
    EXPECT_THAT(p.folders, ElementsAre(1));
    EXPECT_THAT(p.files, IsEmpty());
    EXPECT_THAT(p.parents, ElementsAre(1));
  }
  {
    SCOPED_TRACE("a dangling parent: the folder has no chain and stays");
    // Folder 20 has an ignored name but stays, because its parent 999 is not in the map and no
    // chain can be built. Its files are still judged by their own names: 21 stays, 22 goes and
    // records 20.
    const auto p = prune({folder(20, 999, "x.tmp")}, {file(21, 20, "ok.txt"), file(22, 20, "b.tmp")});
    EXPECT_THAT(p.folders, ElementsAre(20));
    EXPECT_THAT(p.files, ElementsAre(21));
    EXPECT_THAT(p.parents, ElementsAre(20));
  }
  {
    SCOPED_TRACE("a parent loop has no chain either");
    // Following the parents from 1 leads to 2 and back to 1, so the walk has to end by itself, and
    // both folders stay despite the name a.tmp.
    const auto p = prune({folder(1, 2, "a.tmp"), folder(2, 1, "b")}, {});
    EXPECT_THAT(p.folders, ElementsAre(1, 2));
  }
}

TEST(PruneIgnoredItems, FollowsChainsOfAtMost257Ids) {
  // One line of 258 folders, each inside the one before, with the ignored name at the very top. A
  // folder is dropped only if its chain reaches folder 1, so the length limit decides which one
  // survives.
  std::vector<RemoteFolder> folders{folder(1, std::nullopt, "._deep")};
  for (std::int64_t id = 2; id <= 258; ++id) folders.push_back(folder(id, id - 1, "level"));
  const auto p = prune(folders, {});
  EXPECT_THAT(p.folders, ElementsAre(258));  // 257 is the last one a chain reaches
  EXPECT_THAT(p.parents, ElementsAre(std::nullopt));
  Tree tree;
  tree.folders = folders;
  // A chain counts the folder itself: from 257 up to 1 makes 257 ids, which is still allowed. From
  // 258 it would take 258, and there is no chain at all rather than a shortened one.
  EXPECT_EQ(remote_folder_chain(remote_folder_map(tree), 257)->size(), 257u);
  EXPECT_FALSE(remote_folder_chain(remote_folder_map(tree), 258));
}

TEST(RemoteMaps, TheLaterRecordOfAnIdStays) {
  Tree tree;
  tree.folders = {folder(4, std::nullopt, "first"), folder(4, std::nullopt, "second")};
  tree.files = {file(9, std::nullopt, "a"), file(9, 4, "b")};
  // The maps must overwrite on a repeated id; a plain insert or emplace would keep "first".
  EXPECT_EQ(remote_folder_map(tree).at(4).name, "second");
  EXPECT_EQ(remote_file_map(tree).at(9).name, "b");
}

TEST(EngineSettings, TakeTheLabelAndAskTheComputerNameForEveryRun) {
  WorkerWorld world;
  WorkerDeps deps = world.deps();
  int asked = 0;
  // The counter makes each call visible: the first engine_settings gets "Mac 1" and the second
  // "Mac 2", so a name kept from an earlier run would fail the check.
  deps.computer_name = [&] { return "Mac " + std::to_string(++asked); };
  Account account = world.account(1, 11);
  EXPECT_EQ(engine_settings(account, deps).conflict_label, "conflict copy");
  // The spaces around the label must survive, since it is passed on untrimmed. An account without
  // a label of its own gets "conflict copy".
  account.conflict_label = " Konflikt ";
  const EngineSettings settings = engine_settings(account, deps);
  EXPECT_EQ(settings.conflict_label, " Konflikt ");
  EXPECT_EQ(settings.computer_name, "Mac 2");
  EXPECT_EQ(settings.missing_grace, std::chrono::seconds(3));
  EXPECT_EQ(settings.settle_time, std::chrono::seconds(2));
  EXPECT_EQ(settings.clock, &world.clock);
  (void)settings.trash(world.homes.path() / "gone.txt");
  // The settings' trash function hands the path to the injected Trash, which records it; the file
  // itself was never made.
  EXPECT_THAT(world.trash.requests(), ElementsAre(world.homes.path() / "gone.txt"));
}

TEST(ShouldStop, StopsWhenTheAccountIsPausedOffOrAnotherDevice) {
  WorkerWorld world;
  const Account account = world.account(1, 11);
  // Works on a copy, so each case differs from the running account in one thing only.
  const auto changed = [&](auto change) {
    Account a = account;
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Account> list;
    bool stops;
  };
  // Another account in the list must neither stop the run nor stand in for the missing one, so it
  // appears both beside the account and alone.
  const Account other_origin = world.account(2, 12, "https://other.example");
  // Edits that leave the identity alone, such as a new name or other excluded folders, let the run
  // go on. The api_base is compared as text, so one added slash is enough to stop it.
  const std::vector<Case> cases = {
      {"unchanged", {other_origin, account}, false},
      {"renamed", {changed([](Account& a) { a.workspace_name = "New"; })}, false},
      {"excluded folders changed", {changed([](Account& a) { a.excluded = {4}; })}, false},
      {"paused", {changed([](Account& a) { a.paused = true; })}, true},
      {"turned off", {other_origin}, true},
      {"another device id", {changed([](Account& a) { a.device_id = 99; })}, true},
      {"another api_base text", {changed([](Account& a) { a.api_base += "/"; })}, true},
      {"empty list", {}, true},
  };
  for (const Case& c : cases) {
    world.set_accounts(c.list);
    EXPECT_EQ(should_stop(*world.shared, account), c.stops) << c.name;
  }
}

TEST(ReportProgress, SetsOnlyTheCurrentItem) {
  WorkerWorld world;
  report_progress(*world.shared, 1, "a.txt");
  AccountStatus fresh;
  fresh.current = "a.txt";
  // Comparing the whole status shows that the new entry has only the current item set.
  EXPECT_EQ(world.status(1), fresh);  // made for a missing entry: idle, nothing else

  AccountStatus busy;
  busy.state = AccountState::kSyncing;
  busy.problems = {Problem{"b", "c", "d"}};
  busy.current = "a.txt";
  *world.shared->status.lock() = {{1, busy}};
  // No item clears the field, while the state and the problems of the running account stay.
  report_progress(*world.shared, 1, std::nullopt);
  busy.current.reset();
  EXPECT_EQ(world.status(1), busy);
}

// The engine calls both from its upload threads at once while commands change the list.
TEST(RunCallbacks, MayBeCalledFromSeveralThreadsAtOnce) {
  WorkerWorld world;
  Account account = world.account(1, 11);
  world.set_accounts({account});
  std::atomic<int> stops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    // t is captured by value because the loop changes it while the threads run; the other captures
    // are references to locals that live until the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (should_stop(*world.shared, account)) ++stops;
        report_progress(*world.shared, 1, "file-" + std::to_string(t));
      }
    });
  }
  // The list is replaced while the threads read it, switching between running and paused. The last
  // pass, with i = 199, leaves the account paused, which is why the list is set once more after
  // the join.
  for (int i = 0; i < 200; ++i) {
    Account paused = account;
    paused.paused = (i % 2) == 1;
    world.set_accounts({paused});
  }
  for (auto& thread : threads) thread.join();
  world.set_accounts({account});
  EXPECT_FALSE(should_stop(*world.shared, account));
  // Any of the five threads may have written last, so only the prefix is certain.
  EXPECT_TRUE(world.status(1).current->starts_with("file-"));
}

TEST(BuildRunContext, HandsTheRecordAndThePrunedMapsToTheEngine) {
  WorkerWorld world;
  Account account = world.account(1, 11);
  // Folder 3 is excluded and yet stays in the remote maps: exclusions are handed on as ids, and
  // only ignored names are pruned while the context is built.
  account.excluded = {3, 4};
  AccountRuntime runtime;
  Tree tree;
  // The ignored x.tmp sits at the top and a.swp inside folder 3, which gives the hidden parents
  // nullopt and 3 and leaves one folder and one file.
  tree.folders = {folder(3, std::nullopt, "Docs"), folder(5, std::nullopt, "x.tmp")};
  tree.files = {file(8, 3, "a.txt"), file(9, 3, "a.swp")};
  WorkerDeps deps = world.deps();
  // Kept in a local because the context stores its address. The settings, the record and the
  // client all have to outlive the context.
  const EngineSettings settings = engine_settings(account, deps);
  auto api = build_sync_client(account, "t", deps);
  ASSERT_TRUE(api);
  RunContext ctx = build_run_context(*world.shared, account, runtime, **api, tree, settings);
  EXPECT_EQ(ctx.api, api->get());
  EXPECT_EQ(ctx.root, account.root);
  EXPECT_EQ(ctx.state, &runtime.state);
  EXPECT_EQ(ctx.memory, &runtime.memory);
  EXPECT_EQ(ctx.settings, &settings);
  EXPECT_THAT(ctx.excluded, UnorderedElementsAre(3, 4));
  EXPECT_THAT(ctx.hidden_parents, UnorderedElementsAre(std::nullopt, 3));
  EXPECT_EQ(ctx.remote_folders.size(), 1u);
  EXPECT_EQ(ctx.remote_files.size(), 1u);
  EXPECT_FALSE(ctx.more_work);
  // save_state writes the record's state, as it is when called, to the record's state file.
  world.set_accounts({account});
  // The path and the file entry are set after the context was built, so a save_state that had
  // copied the record earlier would miss both.
  runtime.state_path = world.data.path() / "state.json";
  runtime.state.files[8] = FileState{3, "a.txt", "a.txt", 1, 5, 1000, std::nullopt, std::nullopt};
  ctx.save_state();
  EXPECT_TRUE(load_sync_state(runtime.state_path).files == runtime.state.files);
  // should_stop reads the shared list at the moment of the call, so the context built while the
  // account could still be listed sees that it is gone.
  world.set_accounts({});
  EXPECT_TRUE(ctx.should_stop());
  ctx.report_progress("a.txt");
  EXPECT_EQ(world.status(1).current, "a.txt");
}

}  // namespace
}  // namespace file_sync::testing
