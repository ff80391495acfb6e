/*
 * Drives the deletion phase against a scripted service, a fake clock and a recording Trash,
 * checking which side loses an item, when, and what is remembered afterwards. Tests declare items
 * on chosen sides; an item that is saved but absent from one side reads as deleted there. Some
 * tests use run_deletions_and_moves, while others call scan_local, build_path_index and
 * apply_deletions themselves, so that they can change the world between scan and deletion. Each
 * pass gets a fresh context, but grace periods, recent deletions and approvals live in
 * world.memory and carry over to the next pass.
 */
#include "file_sync/engine/deletions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "file_sync/engine/run_account.h"
#include "support/unprivileged.h"

namespace file_sync {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::kAll;
using testing::kDisk;
using testing::kSaved;
using testing::kService;
using Op = testing::ScriptedSyncApi::Op;
namespace fs = std::filesystem;

std::string file_name(int i) { return "file" + std::to_string(i) + ".txt"; }

// Both ends are included, so (1, 10) gives ten items. The false in each item marks it as a file,
// as in the approvals further down.
std::vector<HoldItem> file_items(int from, int to) {
  std::vector<HoldItem> items;
  for (int i = from; i <= to; ++i) items.push_back({false, i});
  return items;
}

// n is the size of the new group, r the recent deletions and s the saved files. The rows fit this
// rule: with n above zero, hold when n + r reaches 50, or when it reaches 10 and is at least half
// of s + r. For {5, 6, 16}, 11 is half of 22, so it is held; for {5, 6, 20}, 11 is less than half
// of 26, so it is not. {0, 100, 10} shows that recent deletions alone hold nothing.
TEST(MassDeletionGuard, Thresholds) {
  struct Case {
    std::uint64_t n, r, s;
    bool held;
  };
  const std::vector<Case> cases = {
      {9, 0, 100, false},    {10, 0, 100, false}, {10, 0, 18, true},  {10, 0, 20, true},
      {10, 0, 21, false},    {50, 0, 10000, true}, {5, 6, 20, false},  {5, 6, 16, true},
      {9, 0, 9, false},      {49, 0, 98, true},    {49, 0, 99, false}, {1, 49, 100000, true},
      {0, 100, 10, false},   {1, 8, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mass_deletion_guard(c.n, c.r, c.s), c.held) << c.n << " " << c.r << " " << c.s;
  }
}

TEST(HoldKey, DependsOnlyOnSideAndSet) {
  // The same three items in two orders must give one key, so the key cannot depend on the order in
  // which a run happens to find them.
  EXPECT_EQ(hold_key("computer", {{false, 12}, {true, 7}, {false, 9}}), "ac2108180a5907bd");
  EXPECT_EQ(hold_key("computer", {{false, 9}, {false, 12}, {true, 7}}), "ac2108180a5907bd");
  EXPECT_EQ(hold_key("korvi", {{false, 42}, {true, -3}}), "cba9ba2a076016bc");
  // Same items with another side, then the same ids with one item's flag turned: both must change
  // the key, or an answer to one hold could match another.
  EXPECT_NE(hold_key("korvi", {{false, 12}, {true, 7}, {false, 9}}), "ac2108180a5907bd");
  EXPECT_NE(hold_key("computer", {{true, 12}, {true, 7}, {false, 9}}), "ac2108180a5907bd");
  // The mass deletion test below expects this same key for its hold of files 1 to 10, so a change
  // to the key's format has to update both places.
  EXPECT_EQ(hold_key("computer", file_items(1, 10)), "0fdcd01952596ea1");
}

// The first pass only notes that the file is missing; a later pass sends the deletion once the
// default grace of 3000 ms has gone by. The limit itself counts as over: 2999 ms still waits, 3000
// ms deletes.
TEST(LocalDeletion, SentOnlyAfterTheGracePeriod) {
  struct Case {
    std::chrono::milliseconds wait;
    bool deleted;
  };
  for (const Case& c : {Case{0ms, false}, Case{2999ms, false}, Case{3000ms, true}, Case{60s, true}}) {
    EngineWorld world;
    world.file(1, {}, "a.txt", "hello").file(2, {}, "b.txt");
    fs::remove(world.at("a.txt"));

    RunContext first = world.context();
    ASSERT_TRUE(world.run_deletions_and_moves(first));
    // While the grace period runs, the pass must ask for another one, since nothing else on disk
    // may change to start it.
    EXPECT_TRUE(first.more_work);
    EXPECT_TRUE(world.api.calls(Op::kDeleteFile).empty());

    world.clock.advance(c.wait);
    // A new context knows nothing of the first pass; the wait is measured from what world.memory
    // kept.
    RunContext second = world.context();
    ASSERT_TRUE(world.run_deletions_and_moves(second));
    EXPECT_EQ(world.api.calls(Op::kDeleteFile).size(), c.deleted ? 1u : 0u) << c.wait.count();
    EXPECT_EQ(world.state.files.contains(1), !c.deleted) << c.wait.count();
    EXPECT_EQ(second.more_work, !c.deleted) << c.wait.count();
    if (c.deleted) {
      // The deletion carries the saved version, which is what lets the service answer that the
      // file has changed since.
      EXPECT_EQ(world.api.calls(Op::kDeleteFile)[0].version, 1);
      ASSERT_EQ(world.state.activity.size(), 1u);
      // The two sides are named from opposite ends: the activity entry names the side where the
      // file was removed, while recent_deletions names the side the deletion came from.
      EXPECT_EQ(world.state.activity[0], (Activity{world.clock.unix_millis(), "deleted", "korvi", "a.txt", false}));
      ASSERT_EQ(world.memory.recent_deletions.size(), 1u);
      EXPECT_EQ(world.memory.recent_deletions[0].side, "computer");
    }
  }
}

TEST(LocalDeletion, ReappearingItemStartsAFreshGracePeriod) {
  EngineWorld world;
  world.file(1, {}, "a.txt", "hello");
  // Moved out of the sync folder instead of removed, so that the very same file can come back with
  // its identity intact.
  fs::rename(world.at("a.txt"), world.root().parent_path() / "away.txt");
  RunContext first = world.context();
  ASSERT_TRUE(world.run_deletions_and_moves(first));
  EXPECT_EQ(world.memory.missing_since.size(), 1u);

  fs::rename(world.root().parent_path() / "away.txt", world.at("a.txt"));
  // Ten seconds is well past the grace period. If the pass below left the old mark in place, the
  // removal that follows would be sent at once instead of starting a new wait.
  world.clock.advance(10s);
  RunContext back = world.context();
  ASSERT_TRUE(world.run_deletions_and_moves(back));
  EXPECT_TRUE(world.memory.missing_since.empty());

  fs::remove(world.at("a.txt"));
  RunContext again = world.context();
  ASSERT_TRUE(world.run_deletions_and_moves(again));
  EXPECT_TRUE(world.api.calls(Op::kDeleteFile).empty());
  EXPECT_TRUE(again.more_work);
}

// The user deleted a file while the service moved another one onto its name, which the run then
// gives the local file too: the saved file's place now holds the other saved file, not it.
TEST(LocalDeletion, AFileWhosePlaceAnotherSavedFileTookIsDeleted) {
  EngineWorld world;
  world.file(3, {}, "other.txt", "other").file(4, {}, "gone.txt", "gone");
  fs::remove(world.at("gone.txt"));
  // Renames file 3 in the service's records only. Both service files are now called gone.txt,
  // while the disk still has other.txt and no gone.txt.
  world.api.files.at(3).name = "gone.txt";
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(run_account(world.context())) << run;
    // Longer than the grace period, so a file first noted as missing in one run is due for
    // deletion in the next.
    world.clock.advance(5s);
  }
  // Exactly one change may reach the service. A rename of file 3 sent back, or a deletion of file
  // 3, would show up here as well.
  EXPECT_EQ(world.api.changes(), std::vector<std::string>{"delete file 4"});
  EXPECT_EQ(EngineWorld::read_text(world.at("gone.txt")), "other");
  EXPECT_FALSE(world.state.files.contains(4));
}

TEST(LocalDeletion, ChangedAtTheServiceMeanwhileIsNotDeleted) {
  EngineWorld world;
  world.file(1, {}, "a.txt", "old", kSaved);
  // The saved state has version 1 and the service version 2, with nothing on disk. The absent file
  // is then an update still to fetch, not a deletion by the user.
  world.api.add_file(1, {}, "a.txt", "newer", 2);
  world.clock.advance(10s);
  // A second pass ten seconds later rules out that the file was merely waiting out its grace
  // period.
  for (int run = 0; run < 2; ++run) {
    RunContext ctx = world.context();
    ASSERT_TRUE(world.run_deletions_and_moves(ctx));
    EXPECT_TRUE(ctx.all_missing.empty());
    world.clock.advance(10s);
  }
  EXPECT_TRUE(world.api.calls().empty());
  EXPECT_TRUE(world.state.files.contains(1));  // fetched again by the download phase
}

// Ten missing files out of 18 saved meet the guard, since twice 10 is 20 and that is at least 18.
// Such a group is reported as a hold and nothing is sent until each item has been approved.
TEST(MassDeletion, TenOfEighteenIsHeldUntilApproved) {
  EngineWorld world;
  for (int i = 1; i <= 18; ++i) world.file(i, {}, file_name(i), "x");
  for (int i = 1; i <= 10; ++i) fs::remove(world.at(file_name(i)));

  // Built in number order and then sorted, because the names have no leading zeros: file10.txt
  // comes right after file1.txt and before file2.txt.
  std::vector<std::string> expected_paths;
  for (int i = 1; i <= 10; ++i) expected_paths.push_back(file_name(i));
  std::sort(expected_paths.begin(), expected_paths.end());  // byte order of the lower-case keys

  // The hold is reported in the first pass already, before any grace has gone by. The second pass,
  // with the grace over, must report the same hold under the same key and still send nothing.
  for (int run = 0; run < 2; ++run) {
    RunContext ctx = world.context();
    ASSERT_TRUE(world.run_deletions_and_moves(ctx));
    ASSERT_EQ(ctx.holds.size(), 1u) << run;
    const Hold& hold = ctx.holds[0];
    EXPECT_EQ(hold.key, "0fdcd01952596ea1");
    EXPECT_EQ(hold.side, "computer");
    EXPECT_EQ(hold.items, file_items(1, 10));
    EXPECT_EQ(hold.files, 10u);
    EXPECT_EQ(hold.folders, 0u);
    EXPECT_EQ(hold.paths, expected_paths);
    EXPECT_EQ(ctx.held.size(), 10u);
    world.clock.advance(10s);
  }
  EXPECT_TRUE(world.api.calls(Op::kDeleteFile).empty());
  EXPECT_EQ(world.state.files.size(), 18u);

  // The user answered keep = false.
  for (const HoldItem& item : file_items(1, 10)) world.memory.approved.insert({"computer", false, item.id});
  // The files have been missing since the first pass, so the approval is all that was lacking and
  // this one pass sends all ten deletions.
  RunContext approved = world.context();
  ASSERT_TRUE(world.run_deletions_and_moves(approved));
  EXPECT_TRUE(approved.holds.empty());
  EXPECT_EQ(world.api.calls(Op::kDeleteFile).size(), 10u);
  EXPECT_EQ(world.state.files.size(), 8u);
  EXPECT_TRUE(world.memory.recent_deletions.empty());  // approved deletions do not weigh in the guard
  EXPECT_TRUE(world.memory.approved.empty());          // pruned: the items are gone from the saved state
}

// Five files go missing in each case, too few to be held alone. Six recent deletions from the same
// side lift the total to 11: with 16 saved files, 11 is half of 16 + 6 and the group is held; with
// 20 it is less than half of 26 and passes.
TEST(MassDeletion, RecentDeletionsPushALaterGroupIntoAHold) {
  struct Case {
    std::string label;
    int files;
    std::chrono::seconds recent_age;
    std::string recent_side;
    bool held;
  };
  const std::vector<Case> cases = {
      {"r 6, n 5, s 20", 20, 120s, "computer", false},
      {"r 6, n 5, s 16", 16, 120s, "computer", true},
      {"recent ones expired", 16, 600s, "computer", false},
      {"recent ones of the other side", 16, 120s, "korvi", false},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    for (int i = 1; i <= c.files; ++i) world.file(i, {}, file_name(i));
    for (int i = 1; i <= 5; ++i) fs::remove(world.at(file_name(i)));
    // The clock moves forward first, so that the time worked out below falls on the world's
    // starting time and not before it.
    world.clock.advance(c.recent_age);
    const auto then = world.clock.monotonic_now() - c.recent_age;
    for (int i = 0; i < 6; ++i) world.memory.recent_deletions.push_back({then, c.recent_side});
    RunContext ctx = world.context();
    ASSERT_TRUE(world.run_deletions_and_moves(ctx));
    EXPECT_EQ(ctx.holds.size(), c.held ? 1u : 0u) << c.label;
  }
}

TEST(MassDeletion, AFolderStandsForEverythingInsideIt) {
  EngineWorld world;
  world.folder(5, {}, "Big").folder(6, 5, "Sub");
  // Files 1 to 60 lie directly in Big and 61 to 120 in Sub; the last ten stay at the top, on disk,
  // and must not be counted in the hold.
  for (int i = 1; i <= 120; ++i) world.file(i, i <= 60 ? 5 : 6, file_name(i));
  for (int i = 121; i <= 130; ++i) world.file(i, {}, file_name(i));
  fs::remove_all(world.at("Big"));

  for (int run = 0; run < 2; ++run) {
    RunContext ctx = world.context();
    ASSERT_TRUE(world.run_deletions_and_moves(ctx));
    ASSERT_EQ(ctx.holds.size(), 1u);
    // One path with a trailing slash replaces the whole subtree, yet the counts still cover
    // everything below: 120 files, and Big and Sub as two folders.
    EXPECT_EQ(ctx.holds[0].paths, std::vector<std::string>{"Big/"});
    EXPECT_EQ(ctx.holds[0].files, 120u);
    EXPECT_EQ(ctx.holds[0].folders, 2u);
    world.clock.advance(10s);
  }
  EXPECT_TRUE(world.api.calls().empty());  // neither the files nor the folders are sent
  EXPECT_EQ(world.state.folders.size(), 2u);
}

TEST(MassDeletion, HoldListsAtMostFiftyPathsInNameOrder) {
  EngineWorld world;
  // Odd numbers get a capital B and even ones a small a. In plain byte order the B names would
  // come first, so the order checked below shows that letter case is ignored.
  for (int i = 1; i <= 60; ++i) world.file(i, {}, (i % 2 ? "B" : "a") + std::to_string(i) + ".txt", "x", kSaved | kDisk);
  RunContext ctx = world.context();  // the service deleted every one of them
  ASSERT_TRUE(world.run_deletions_and_moves(ctx));
  ASSERT_EQ(ctx.holds.size(), 1u);
  const Hold& hold = ctx.holds[0];
  EXPECT_EQ(hold.side, "korvi");
  EXPECT_EQ(hold.files, 60u);
  // Only the list of paths is cut at 50; the file count above still gives all 60.
  ASSERT_EQ(hold.paths.size(), 50u);
  EXPECT_TRUE(std::is_sorted(hold.paths.begin(), hold.paths.end(),
                             [](const std::string& a, const std::string& b) { return name_less(a, b); }));
  EXPECT_EQ(hold.paths.front(), "a10.txt");
  EXPECT_TRUE(world.trash.requests().empty());
  EXPECT_EQ(world.state.files.size(), 60u);
}

// A deletion at the service needs no grace period, so a single pass decides. What counts is
// whether the content is still the saved one: a new time alone does not save the file, but an edit
// of equal length does.
TEST(WebDeletion, UnchangedFilesGoToTheTrashEditedOnesStay) {
  struct Case {
    std::string label;
    std::function<void(EngineWorld&)> edit;
    bool trashed;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](EngineWorld&) {}, true},
      {"only touched", [](EngineWorld& w) { fs::last_write_time(w.at("a.txt"), fs::file_time_type::clock::now() - 1h); },
       true},
      {"edited", [](EngineWorld& w) { testing::EngineWorld::write_text(w.at("a.txt"), "edited here"); }, false},
      {"edited, same size", [](EngineWorld& w) {
         testing::EngineWorld::write_text(w.at("a.txt"), "HELLO");
         // HELLO has as many bytes as hello, and both writes may fall in the same instant. The
         // extra hour makes sure that the time differs from the saved one, so the edit can be
         // noticed.
         fs::last_write_time(w.at("a.txt"), fs::file_time_type::clock::now() + 1h);
       }, false},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    world.file(1, {}, "a.txt", "hello", kSaved | kDisk);
    c.edit(world);
    RunContext ctx = world.context();
    ASSERT_TRUE(world.run_deletions_and_moves(ctx)) << c.label;
    // The saved entry goes in both outcomes. An edited file stays on disk without one, which is
    // what lets a whole run send it as new.
    EXPECT_FALSE(world.state.files.contains(1)) << c.label;
    EXPECT_EQ(world.exists("a.txt"), !c.trashed) << c.label;
    EXPECT_EQ(world.trashed(), c.trashed ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{}) << c.label;
    // A file that was kept is not a deletion and must not add weight to the guard in later passes.
    EXPECT_EQ(world.memory.recent_deletions.size(), c.trashed ? 1u : 0u) << c.label;
    if (c.trashed) {
      EXPECT_EQ(world.memory.recent_deletions[0].side, "korvi");
      ASSERT_EQ(world.state.activity.size(), 1u) << c.label;
      EXPECT_EQ(world.state.activity[0].kind, "deleted");
      EXPECT_EQ(world.state.activity[0].side, "computer");
    }
  }
}

TEST(WebDeletion, EditedFileComesBackAsANewFileInAWholeRun) {
  EngineWorld world;
  world.file(1, {}, "a.txt", "hello", kSaved | kDisk);
  EngineWorld::write_text(world.at("a.txt"), "edited here");
  auto outcome = run_account(world.context());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(world.trash.requests().empty());
  EXPECT_FALSE(world.state.files.contains(1));
  ASSERT_EQ(world.api.calls(Op::kCreateFile).size(), 1u);
  EXPECT_EQ(world.api.calls(Op::kCreateFile)[0].name, "a.txt");
  EXPECT_EQ(world.state.files.size(), 1u);
  // The new file has an id chosen by the service, so the content is looked up through the one
  // saved entry left and not through id 1.
  EXPECT_EQ(world.api.contents.at(world.state.files.begin()->first), "edited here");
}

// Folders are emptied from the inside out: the tracked file first, then Inner, then Old. An
// untracked file in Old keeps only Old on disk; Inner still goes, and both folders leave the saved
// state.
TEST(WebDeletion, FolderIsTrashedOnlyWhenNothingButIgnoredNamesRemain) {
  struct Case {
    std::string label;
    std::vector<std::string> extras;
    bool trashed;
  };
  const std::vector<Case> cases = {
      {"ignored leftovers", {".DS_Store", "Icon\r", "~$report.docx"}, true},
      {"untracked file", {".DS_Store", "notes.txt"}, false},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    world.folder(5, {}, "Old", kSaved | kDisk).folder(6, 5, "Inner", kSaved | kDisk);
    world.file(1, 6, "tracked.txt", "x", kSaved | kDisk);
    for (const std::string& extra : c.extras) world.disk_file("Old/" + extra);
    RunContext ctx = world.context();
    ASSERT_TRUE(world.run_deletions_and_moves(ctx)) << c.label;
    EXPECT_FALSE(world.state.folders.contains(5)) << c.label;
    EXPECT_FALSE(world.state.folders.contains(6)) << c.label;
    EXPECT_TRUE(world.state.files.empty()) << c.label;
    EXPECT_EQ(world.exists("Old"), !c.trashed) << c.label;
    const std::vector<std::string> expected_trash =
        c.trashed ? std::vector<std::string>{"Old/Inner/tracked.txt", "Old/Inner", "Old"}
                  : std::vector<std::string>{"Old/Inner/tracked.txt", "Old/Inner"};
    EXPECT_EQ(world.trashed(), expected_trash) << c.label;
  }
}

// When the Trash refuses, the saved entry has to stay. Forgetting it would make the file look new
// and send back to the service what was deleted there. The pass asks for more work so that the
// move is tried again.
TEST(WebDeletion, TrashFailureIsALocalProblemAndTheFileStaysTracked) {
  EngineWorld world;
  world.file(1, {}, "a.txt", "hello", kSaved | kDisk);
  world.trash.refuse_with("Operation not permitted");
  RunContext ctx = world.context();
  ASSERT_TRUE(world.run_deletions_and_moves(ctx));
  EXPECT_TRUE(world.state.files.contains(1));
  ASSERT_EQ(ctx.problems.size(), 1u);
  EXPECT_EQ(ctx.problems[0].path, "a.txt");
  EXPECT_EQ(ctx.problems[0].code, "local");
  EXPECT_TRUE(ctx.more_work);
}

// Three outcomes are told apart: the saved entry is forgotten (409 and 404), kept with a problem
// while the run goes on (507 and 410), or kept while the run ends with the error (503 and
// Revoked).
TEST(FileDeletion, EveryAnswerOfTheService) {
  using testing::ScriptedSyncApi;
  struct Case {
    std::string label;
    SyncError answer;
    bool ends_run;
    bool forgotten;
    std::optional<std::int64_t> remote_version;  // what remote_files holds afterwards
    std::string problem;
  };
  RemoteFile newer{1, std::nullopt, "a.txt", 7, 2, std::nullopt, std::nullopt};
  RemoteFile other{2, std::nullopt, "b.txt", 7, 9, std::nullopt, std::nullopt};
  const std::vector<Case> cases = {
      {"409 with the newer record", ScriptedSyncApi::changed_error(newer), false, true, 2, ""},
      // A record of another file is not this one's: file 1 keeps the record it had.
      {"409 with another file's record", ScriptedSyncApi::changed_error(other), false, true, 1, ""},
      {"404", ScriptedSyncApi::api_error(404), false, true, std::nullopt, ""},
      {"507", ScriptedSyncApi::api_error(507), false, false, 1, "storage_full"},
      {"410", ScriptedSyncApi::api_error(410), false, false, 1, "refused"},
      {"503", ScriptedSyncApi::api_error(503), true, false, 1, ""},
      {"revoked", Revoked{}, true, false, 1, ""},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    // With no grace period, one direct call of apply_deletions sends the deletion without an
    // earlier pass to note the missing file.
    world.settings.missing_grace = 0s;
    world.file(1, {}, "a.txt", "hello", kSaved | kService).file(2, {}, "b.txt", "x", kSaved | kService);
    world.api.answer_next(Op::kDeleteFile, c.answer, 1);
    RunContext ctx = world.context();
    auto scan = scan_local(ctx);
    ASSERT_TRUE(scan);
    const auto result = apply_deletions(ctx, *scan, build_path_index(ctx, *scan));
    EXPECT_EQ(!result.has_value(), c.ends_run) << c.label;
    EXPECT_EQ(!world.state.files.contains(1), c.forgotten) << c.label;
    // File 2 is missing too and has no scripted error. It is still saved only if the run ended at
    // file 1.
    EXPECT_EQ(world.state.files.contains(2), c.ends_run) << c.label;  // the run goes on with the next file
    // The remote map has to follow the answer: the newer record replaces version 1 with 2, a 404
    // drops the entry, and the other answers leave version 1 as it was.
    const auto remote = ctx.remote_files.find(1);
    EXPECT_EQ(remote == ctx.remote_files.end() ? std::nullopt : std::optional(remote->second.version),
              c.remote_version)
        << c.label;
    if (c.problem.empty()) {
      EXPECT_TRUE(ctx.problems.empty()) << c.label;
    } else {
      ASSERT_EQ(ctx.problems.size(), 1u) << c.label;
      EXPECT_EQ(ctx.problems[0].code, c.problem);
      EXPECT_EQ(ctx.problems[0].path, "a.txt");
    }
  }
}

TEST(DeletionStep, StopPointBeforeEachFile) {
  EngineWorld world;
  world.settings.missing_grace = 0s;
  world.file(1, {}, "a.txt", "x", kSaved | kService).file(2, {}, "b.txt", "x", kSaved | kService);
  RunContext ctx = world.context();
  int asked = 0;
  // The first question is answered with no and the second with yes, so one file goes through and
  // the next is stopped. The count starts before scan_local, so the test also relies on the scan
  // not asking.
  ctx.should_stop = [&] { return ++asked > 1; };
  auto scan = scan_local(ctx);
  ASSERT_TRUE(scan);
  const auto result = apply_deletions(ctx, *scan, build_path_index(ctx, *scan));
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<Stopped>(result.error()));
  EXPECT_EQ(world.api.calls(Op::kDeleteFile).size(), 1u);
}

// Nothing at or below a folder that could not be read is counted missing, forgotten or deleted on
// either side, even where the scan read part of it.
TEST(UnreadableFolder, BlocksEveryDeletionAtOrBelowIt) {
  // The items below Locked cover a file and a folder for each way of being absent: from the disk,
  // from the service, or from both. With the grace set to zero, only the unreadable mark can hold
  // their deletion back.
  EngineWorld world;
  world.folder(5, {}, "Locked");
  world.file(1, 5, "missing here.txt", "x", kSaved | kService);
  world.file(2, 5, "gone both.txt", "x", kSaved);
  world.file(3, 5, "gone there.txt", "x", kSaved | kDisk);
  world.folder(6, 5, "GoneBoth", kSaved);
  world.folder(7, 5, "GoneThere", kSaved | kDisk);
  world.folder(8, 5, "MissingHere", kSaved | kService);
  world.settings.missing_grace = 0s;
  const SyncState before = world.state;

  RunContext ctx = world.context();
  auto scan = scan_local(ctx);
  ASSERT_TRUE(scan);
  // Set by hand after a scan that read everything, as the lower-case key of Locked. It must be in
  // place before the index is built and the deletion steps run.
  ctx.unreadable = {"locked"};
  const PathIndex index = build_path_index(ctx, *scan);
  detect_deletions(ctx, *scan, index, world.state.files.size());
  EXPECT_TRUE(ctx.all_missing.empty());
  EXPECT_TRUE(ctx.missing_seen.empty());
  ASSERT_TRUE(reconcile_folders(ctx, *scan, index));
  ASSERT_TRUE(apply_deletions(ctx, *scan, index));
  EXPECT_TRUE(world.api.calls().empty());
  EXPECT_TRUE(world.trash.requests().empty());
  EXPECT_EQ(world.state, before);
}

TEST(WebDeletion, FolderThatCannotBeListedIsKept) {
  EngineWorld world;
  world.folder(5, {}, "Gone", kSaved | kDisk);
  world.disk_file("Gone/mine.txt");
  RunContext ctx = world.context();
  auto scan = scan_local(ctx);
  ASSERT_TRUE(scan);
  const PathIndex index = build_path_index(ctx, *scan);
  // The scan has already read the folder, so it is not marked unreadable; apply_deletions meets
  // the closed folder only when it looks for leftovers.
  ASSERT_EQ(::chmod(world.at("Gone").c_str(), 0), 0);

  // Root is not held back by permission bits, so the step runs without privileges. Its findings
  // come back as text and are compared outside.
  const std::string report = test_support::run_unprivileged([&] {
    if (!apply_deletions(ctx, *scan, index)) return std::string("failed");
    std::string out = "folders " + std::to_string(world.state.folders.size()) + "\n";
    out += "trash " + std::to_string(world.trash.requests().size()) + "\n";
    for (const Problem& p : ctx.problems) out += "problem " + p.path + " " + p.code + "\n";
    return out;
  });
  EXPECT_EQ(report, "folders 1\ntrash 0\nproblem Gone local\n");
  ::chmod(world.at("Gone").c_str(), 0755);
  EXPECT_TRUE(world.exists("Gone/mine.txt"));
}

// The scan and the index are made first, then the item is swapped, then the deletion runs on what
// the scan saw. Each replacement holds the same text, hello, so equal content must not be enough
// to move it to the Trash.
TEST(WebDeletion, ItemSwappedSinceTheScanIsNotTrashed) {
  struct Case {
    std::string label;
    std::string path;
    std::function<void(EngineWorld&, const fs::path& outside)> swap;
  };
  const std::vector<Case> cases = {
      {"a new file in its place", "a.txt",
       [](EngineWorld& w, const fs::path&) {
         // Made before the old one goes, so it cannot reuse its inode.
         EngineWorld::write_text(w.at("fresh.tmp"), "hello");
         fs::rename(w.at("fresh.tmp"), w.at("a.txt"));
       }},
      {"a link in its place", "a.txt",
       [](EngineWorld& w, const fs::path& outside) {
         EngineWorld::write_text(outside / "other.txt", "hello");
         fs::remove(w.at("a.txt"));
         fs::create_symlink(outside / "other.txt", w.at("a.txt"));
       }},
      {"its folder now a link outside", "Dir/a.txt",
       [](EngineWorld& w, const fs::path& outside) {
         // The file itself stays the same one and can still be reached as Dir/a.txt. Only the
         // folder on the way there has become a link that leads out of the sync folder.
         fs::rename(w.at("Dir"), outside / "Dir");
         fs::create_directory_symlink(outside / "Dir", w.at("Dir"));
       }},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    // Serves only as a folder outside the sync folder, and is removed with its content when the
    // case ends.
    EngineWorld elsewhere;
    world.folder(5, {}, "Dir");
    world.file(1, c.path == "a.txt" ? Position{} : Position{5}, "a.txt", "hello", kSaved | kDisk);
    RunContext ctx = world.context();
    auto scan = scan_local(ctx);
    ASSERT_TRUE(scan);
    const PathIndex index = build_path_index(ctx, *scan);
    c.swap(world, elsewhere.root());
    ASSERT_TRUE(apply_deletions(ctx, *scan, index)) << c.label;
    EXPECT_TRUE(world.trash.requests().empty()) << c.label;
    EXPECT_TRUE(world.state.files.contains(1)) << c.label;
    ASSERT_EQ(ctx.problems.size(), 1u) << c.label;
    EXPECT_EQ(ctx.problems[0].path, c.path) << c.label;
    EXPECT_EQ(ctx.problems[0].code, "local") << c.label;
  }
}

// An approval lasts only as long as its item is saved and missing on that side. Once the file is
// back, a later deletion of it must not pass on the old answer.
TEST(EngineMemoryPruning, ApprovalEndsWhenTheItemReappears) {
  EngineWorld world;
  for (int i = 1; i <= 3; ++i) world.file(i, {}, file_name(i));
  fs::remove(world.at(file_name(1)));
  world.memory.approved.insert({"computer", false, 1});
  world.memory.approved.insert({"computer", false, 2});  // present locally: not missing
  world.memory.approved.insert({"korvi", false, 99});    // no longer saved
  RunContext ctx = world.context();
  ASSERT_TRUE(world.run_deletions_and_moves(ctx));  // file 1 still in its grace period
  EXPECT_EQ(world.memory.approved.size(), 1u);
  EXPECT_TRUE(world.memory.approved.contains({"computer", false, 1}));

  EngineWorld::write_text(world.at(file_name(1)), "content");
  RunContext back = world.context();
  ASSERT_TRUE(world.run_deletions_and_moves(back));
  EXPECT_TRUE(world.memory.approved.empty());
}

}  // namespace
}  // namespace file_sync
