/*
 * Runs folder reconciliation against a real temporary directory and a scripted service, then
 * checks the calls sent, the disk, the saved state and the Activity list. Most tests declare a
 * world whose sides agree, change one side, and run either a single pass (scan, path index,
 * reconcile_folders) or apply_moves, which repeats passes. A context copies the service's folders
 * and files when it is made, so a change at the service has to come before context(), or the
 * copies must be refreshed. State, memory, the clock and the list of calls belong to the world and
 * carry over from one context to the next, which is how a test spans several runs.
 */
#include "file_sync/engine/folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "file_sync/engine/run_account.h"

namespace file_sync {
namespace {

using namespace std::chrono_literals;
using testing::EngineWorld;
using testing::kAll;
using testing::kDisk;
using testing::kSaved;
using testing::kService;
using testing::ScriptedSyncApi;
using Op = ScriptedSyncApi::Op;
using Call = ScriptedSyncApi::Call;
namespace fs = std::filesystem;

// One folder pass on a fresh scan.
std::expected<bool, SyncError> one_pass(RunContext& ctx) {
  // The bool tells whether the pass did something that calls for another one, such as creating a
  // folder. ASSERT_TRUE on this result checks only that there was no error; tests that care about
  // the bool compare with ASSERT_EQ.
  auto scan = scan_local(ctx);
  if (!scan) return std::unexpected(scan.error());
  return reconcile_folders(ctx, *scan, build_path_index(ctx, *scan));
}

// The number goes before the last extension, and a leading dot does not start one, so ".env"
// becomes ".env (2)". The stem shrinks to keep the name within 255 bytes: 247 + 4 for " (2)" + 4
// for ".pdf" is 255, and " (11)" needs one byte more, which leaves 246.
TEST(FreeName, NumberedFormsThenTheProcessId) {
  struct Case {
    std::string wanted;
    int taken_up_to;  // "wanted" and its forms 2..taken_up_to are taken (0: none)
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a.txt", 0, "a.txt"},          {"a.txt", 1, "a (2).txt"},  {"a.txt", 5, "a (6).txt"},
      {".env", 1, ".env (2)"},        {"archive.tar.gz", 1, "archive.tar (2).gz"},
      {"a.txt", 9999, "a (4242).txt"}, {std::string(251, 'x') + ".pdf", 1, std::string(247, 'x') + " (2).pdf"},
      {std::string(251, 'x') + ".pdf", 10, std::string(246, 'x') + " (11).pdf"},
  };
  for (const Case& c : cases) {
    // Looks only at the number and ignores the stem, so shortened stems count as taken too. With
    // 9999 taken it also reports "a (4242).txt" as taken, yet that name is expected: the process
    // id is the last resort and is used whatever this answers.
    const auto taken = [&](std::string_view name) {
      if (c.taken_up_to == 0) return false;
      if (name == c.wanted) return true;
      const auto open = name.rfind(" (");
      if (open == std::string_view::npos) return false;
      const int n = std::atoi(std::string(name.substr(open + 2)).c_str());
      return n >= 2 && n <= c.taken_up_to;
    };
    EXPECT_EQ(free_name(c.wanted, taken, 4242), c.expected) << c.wanted << " " << c.taken_up_to;
  }
}

// A chain lists ids from the top down to the folder asked for. A parent that the map lacks still
// appears, as the first id: 7 has the unknown parent 8 and gives {8, 7}. Ids 10 and 11 are each
// other's parent, so the walk has no top and yields nullopt.
TEST(RemoteChain, TopDownAndNoneOnALoop) {
  std::map<std::int64_t, RemoteFolder> folders = {
      {1, {1, std::nullopt, "Top"}}, {2, {2, 1, "Mid"}}, {3, {3, 2, "Low"}},
      {7, {7, 8, "Orphan"}},         {10, {10, 11, "L1"}}, {11, {11, 10, "L2"}},
  };
  EXPECT_EQ(remote_chain(folders, 3), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(remote_chain(folders, 1), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(remote_chain(folders, 7), (std::vector<std::int64_t>{8, 7}));
  EXPECT_EQ(remote_chain(folders, 99), (std::vector<std::int64_t>{99}));
  EXPECT_EQ(remote_chain(folders, 10), std::nullopt);
  // Folder i sits at depth i, so this pins the limit on both sides: a chain of 257 ids is
  // returned, while one of 258 is refused just like a loop.
  std::map<std::int64_t, RemoteFolder> deep;
  for (std::int64_t i = 1; i <= 258; ++i) deep[i] = {i, i == 1 ? Position{} : Position{i - 1}, "d"};
  EXPECT_EQ(remote_chain(deep, 257)->size(), 257u);
  EXPECT_EQ(remote_chain(deep, 258), std::nullopt);
}

// Without a slash the parent is the empty string, which stands for the sync folder itself.
TEST(SplitParent, LastSlash) {
  EXPECT_EQ(split_parent("a/b/c.txt"), (std::pair<std::string, std::string>{"a/b", "c.txt"}));
  EXPECT_EQ(split_parent("c.txt"), (std::pair<std::string, std::string>{"", "c.txt"}));
}

// A rename on disk is sent as a single patch, and the name the service answers with is the one
// that ends up on disk and in the state.
TEST(LocalFolderChange, SentWithPatchFolder) {
  struct Case {
    std::string label;
    std::string new_local;            // the folder's new name on disk
    std::optional<std::string> answer;  // the name the service answers with, when it differs
    std::string sent;
    std::string on_disk;
  };
  const std::vector<Case> cases = {
      {"rename", "Papers", std::nullopt, "Papers", "Papers"},
      {"letter case only", "docs", std::nullopt, "docs", "docs"},
      {"service answers another name", "Papers", "Papers 2024", "Papers", "Papers 2024"},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    world.folder(5, {}, "Docs").file(1, 5, "a.txt");
    // Renaming keeps the directory itself, so the identity saved for folder 5 still matches it
    // under the new name.
    fs::rename(world.at("Docs"), world.at(c.new_local));
    if (c.answer) world.api.answer_next(Op::kPatchFolder, RemoteFolder{5, std::nullopt, *c.answer}, 5);
    RunContext ctx = world.context();
    ASSERT_TRUE(apply_moves(ctx)) << c.label;
    // Exactly one call, also when the answer differs: taking over "Papers 2024" on disk must not
    // look like another local rename and be sent back.
    EXPECT_EQ(world.api.calls(), std::vector<Call>{Call::patch_folder(5, c.sent, std::nullopt)}) << c.label;
    EXPECT_TRUE(world.exists(c.on_disk + "/a.txt")) << c.label;
    const FolderState& saved = world.state.folders.at(5);
    EXPECT_EQ(saved.name, c.answer.value_or(c.sent)) << c.label;
    EXPECT_EQ(saved.local_name, c.on_disk) << c.label;
    ASSERT_EQ(world.state.activity.size(), 1u) << c.label;
    EXPECT_EQ(world.state.activity[0].kind, "moved");
    EXPECT_EQ(world.state.activity[0].side, "korvi");
    // Activity shows the name the user gave, even where the answer has since renamed the folder on
    // disk.
    EXPECT_EQ(world.state.activity[0].path, c.new_local);
    // The context's copy has to follow the answer, because later passes of the same run compare
    // against it.
    EXPECT_EQ(ctx.remote_folders.at(5).name, saved.name);
  }
}

// "Docs" can be patched only once "New" has an id from the service, so creating the parent and
// moving the child take two passes.
TEST(LocalFolderChange, MoveIntoANewFolderWaitsForThatFolder) {
  EngineWorld world;
  world.folder(5, {}, "Docs").file(1, 5, "a.txt");
  fs::create_directory(world.at("New"));
  fs::rename(world.at("Docs"), world.at("New/Docs"));

  RunContext first = world.context();
  ASSERT_TRUE(one_pass(first));
  EXPECT_EQ(world.api.calls(), std::vector<Call>{Call::create_folder("New", std::nullopt)});

  RunContext ctx = world.context();
  ASSERT_TRUE(apply_moves(ctx));
  const std::int64_t made = 1000;  // the scripted service's first new id
  // The list still holds the call of the first context, since the scripted service is shared by
  // both.
  EXPECT_EQ(world.api.calls(),
            (std::vector<Call>{Call::create_folder("New", std::nullopt), Call::patch_folder(5, "Docs", made)}));
  EXPECT_EQ(world.state.folders.at(5).parent_id, made);
  EXPECT_EQ(world.state.folders.at(made).local_name, "New");
  EXPECT_TRUE(world.state.files.contains(1));
}

// A pure move keeps the service's name, whatever its local form is.
TEST(LocalFolderChange, PureMoveSendsTheServiceName) {
  // Names that are awkward as file names: a slash, a decomposed accent, 302 bytes, a tab.
  const std::vector<std::string> names = {"Q1/Q2", "Cafe\xCC\x81", std::string(300, 'n') + ".d", "tab\there"};
  for (const std::string& name : names) {
    EngineWorld world;
    world.folder(5, {}, name).folder(6, {}, "Archive");
    // path_of gives the local form of the name. The patch must carry the service's original
    // instead, or a mere move would also rename the folder there.
    fs::rename(world.at(world.path_of(5)), world.at("Archive/" + world.path_of(5)));
    RunContext ctx = world.context();
    ASSERT_TRUE(apply_moves(ctx)) << name;
    EXPECT_EQ(world.api.calls(), std::vector<Call>{Call::patch_folder(5, name, 6)}) << name;
    EXPECT_EQ(world.api.folders.at(5).name, name);
    EXPECT_EQ(world.state.folders.at(5).name, name);
  }
}

// The service's name wins when both sides were renamed differently. Names that differ only in
// letter case count as alike: "REPORTS" stays on disk, "Reports" is saved as the service's name,
// and no Activity is written because nothing was moved here.
TEST(ServiceFolderChange, AppliedOnDisk) {
  struct Case {
    std::string label;
    std::optional<std::string> local_rename;  // also renamed on disk to this
    std::string service_name;
    std::string on_disk;
    bool moved_here;  // an Activity "moved"/"computer"
  };
  const std::vector<Case> cases = {
      {"service rename", std::nullopt, "Reports", "Reports", true},
      {"both renamed alike", "REPORTS", "Reports", "REPORTS", false},
      {"both renamed differently", "Mine", "Theirs", "Theirs", true},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    world.folder(5, {}, "Docs").file(1, 5, "a.txt");
    world.api.folders[5].name = c.service_name;
    if (c.local_rename) fs::rename(world.at("Docs"), world.at(*c.local_rename));
    RunContext ctx = world.context();
    ASSERT_TRUE(apply_moves(ctx)) << c.label;
    // A change that came from the service must not be echoed back to it.
    EXPECT_TRUE(world.api.calls().empty()) << c.label;
    EXPECT_TRUE(world.exists(c.on_disk + "/a.txt")) << c.label;
    EXPECT_EQ(world.state.folders.at(5).name, c.service_name) << c.label;
    EXPECT_EQ(world.state.folders.at(5).local_name, c.on_disk) << c.label;
    EXPECT_EQ(world.state.activity.size(), c.moved_here ? 1u : 0u) << c.label;
    if (c.moved_here) {
      EXPECT_EQ(world.state.activity[0], (Activity{world.clock.unix_millis(), "moved", "computer", c.on_disk, true}));
    }
  }
}

TEST(ServiceFolderChange, MovesWaitForTheTargetAndNeverGoIntoThemselves) {
  {
    EngineWorld world;
    world.folder(5, {}, "Docs");
    world.api.add_folder(9, std::nullopt, "Later");
    world.api.folders[5].parent_id = 9;
    RunContext ctx = world.context();
    const auto scan = scan_local(ctx);
    ASSERT_TRUE(scan);
    const PathIndex index = build_path_index(ctx, *scan);
    // Folder 9 has no place on disk yet, so move_local has no target and reports that nothing was
    // done. This is no error; a later pass can try again.
    EXPECT_EQ(move_local(ctx, *scan, index, index.folder_entries.at(5), 9, "Docs", {}), std::nullopt);
    ASSERT_TRUE(apply_moves(ctx));  // "Later" is made on disk first, then Docs goes into it
    EXPECT_TRUE(world.exists("Later/Docs"));
    EXPECT_EQ(world.state.folders.at(5).parent_id, 9);
  }
  {
    // The service now has 5 inside 6 and 6 inside 5, a loop that no directory tree can hold. The
    // run must still succeed and leave the disk, the problems and the Activity list as they were.
    EngineWorld world;
    world.folder(5, {}, "A").folder(6, 5, "B");
    world.api.folders[5].parent_id = 6;  // into its own subfolder
    RunContext ctx = world.context();
    ASSERT_TRUE(apply_moves(ctx));
    EXPECT_TRUE(world.exists("A/B"));
    EXPECT_TRUE(ctx.problems.empty());
    EXPECT_TRUE(world.state.activity.empty());
  }
}

TEST(LocalFolderDeletion, SentAfterTheGracePeriodAndCountsItsFiles) {
  EngineWorld world;
  world.folder(5, {}, "Docs").folder(6, 5, "Sub").file(1, 5, "a.txt").file(2, 6, "b.txt").file(3, {}, "c.txt");
  fs::remove_all(world.at("Docs"));
  // The first run that misses the folder only starts its grace period; more_work asks for another
  // run to finish the job.
  RunContext first = world.context();
  ASSERT_TRUE(one_pass(first));
  EXPECT_TRUE(world.api.calls().empty());
  EXPECT_TRUE(first.more_work);

  world.clock.advance(3s);
  RunContext ctx = world.context();
  // One call for the topmost folder covers the whole subtree, so neither "Sub" nor the files get
  // calls of their own. The result is false because a deletion needs no further pass.
  ASSERT_EQ(one_pass(ctx), false);
  EXPECT_EQ(world.api.calls(), std::vector<Call>{Call::delete_folder(5)});
  EXPECT_EQ(world.state.folders.size(), 0u);
  // Only c.txt, which lies outside "Docs", is left. The context's remote maps must lose the
  // subtree as well, or later steps of this run would take its items for new ones at the service.
  EXPECT_EQ(world.state.files.size(), 1u);
  EXPECT_FALSE(ctx.remote_files.contains(1));
  EXPECT_FALSE(ctx.remote_folders.contains(6));
  ASSERT_EQ(world.state.activity.size(), 1u);
  EXPECT_EQ(world.state.activity[0], (Activity{world.clock.unix_millis(), "deleted", "korvi", "Docs", true}));
  // Counts files, not folders: a.txt and b.txt make 2, although two folders went as well.
  EXPECT_EQ(world.memory.recent_deletions.size(), 2u);
}

// Shows what each outcome does to the records. Success and 404 both forget the folder and its
// file, as it is gone at the service either way, but 404 adds nothing to the recent deletions. 409
// keeps the records and asks for more work, 423 keeps them and reports a problem, and being
// offline ends the pass with an error.
TEST(LocalFolderDeletion, AnswersHoldsAndApprovals) {
  struct Case {
    std::string label;
    std::optional<SyncError> answer;
    bool held;
    bool approved;
    bool ends;
    bool forgotten;
    bool more_work;
    std::size_t recent;
    std::size_t problems;
  };
  const std::vector<Case> cases = {
      {"deleted", std::nullopt, false, false, false, true, false, 1, 0},
      {"approved", std::nullopt, false, true, false, true, false, 0, 0},
      {"held", std::nullopt, true, false, false, false, false, 0, 0},
      {"409", ScriptedSyncApi::api_error(409), false, false, false, false, true, 0, 0},
      {"404", ScriptedSyncApi::api_error(404), false, false, false, true, false, 0, 0},
      {"423", ScriptedSyncApi::api_error(423), false, false, false, false, false, 0, 1},
      {"offline", SyncError{Offline{"down"}}, false, false, true, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    // Without a grace period the very first pass may send the deletion.
    world.settings.missing_grace = 0s;
    // Never written to disk, so both items read as deleted here from the start.
    world.folder(5, {}, "Docs", kSaved | kService).file(1, 5, "a.txt", "x", kSaved | kService);
    if (c.answer) world.api.answer_next(Op::kDeleteFolder, *c.answer, 5);
    // An approval lies in the world's memory and outlives a run, whereas a hold belongs to a
    // single context. An approved deletion is sent but not counted among the recent ones.
    if (c.approved) world.memory.approved.insert({"computer", true, 5});
    RunContext ctx = world.context();
    if (c.held) ctx.held.insert({"computer", true, 5});
    const auto result = one_pass(ctx);
    EXPECT_EQ(!result.has_value(), c.ends) << c.label;
    // A refused deletion is tried once per pass, and a held one is not sent at all.
    EXPECT_EQ(world.api.calls(Op::kDeleteFolder).size(), c.held ? 0u : 1u) << c.label;
    EXPECT_EQ(!world.state.folders.contains(5), c.forgotten) << c.label;
    EXPECT_EQ(!world.state.files.contains(1), c.forgotten) << c.label;
    EXPECT_EQ(ctx.more_work, c.more_work) << c.label;
    EXPECT_EQ(world.memory.recent_deletions.size(), c.recent) << c.label;
    EXPECT_EQ(ctx.problems.size(), c.problems) << c.label;
  }
}

TEST(LocalFolderDeletion, ContentsMovedOutAreSentFirst) {
  EngineWorld world;
  world.folder(5, {}, "Old").file(1, 5, "a.txt");
  fs::rename(world.at("Old/a.txt"), world.at("a.txt"));
  fs::remove(world.at("Old"));
  // Longer than the grace period, yet it does not count: no scan has missed the folder before this
  // point.
  world.clock.advance(10s);

  RunContext ctx = world.context();
  ASSERT_TRUE(apply_moves(ctx));
  // The file's move must reach the service before the folder's deletion, which would otherwise
  // take a.txt along with it.
  EXPECT_EQ(world.api.calls(), std::vector<Call>{Call::patch_file(1, "a.txt", std::nullopt)});
  EXPECT_TRUE(ctx.more_work);

  // The folder's own grace period starts once nothing of it is left elsewhere.
  RunContext later = world.context();
  ASSERT_TRUE(apply_moves(later));
  EXPECT_TRUE(world.api.calls(Op::kDeleteFolder).empty());
  EXPECT_TRUE(later.more_work);

  world.clock.advance(3s);
  RunContext last = world.context();
  ASSERT_TRUE(apply_moves(last));
  EXPECT_EQ(world.api.calls(Op::kDeleteFolder).size(), 1u);
  EXPECT_TRUE(world.state.files.contains(1));
  // The folder was empty when it was deleted, so no file is counted.
  EXPECT_TRUE(world.memory.recent_deletions.empty());
}

// Deleting the folder at the service would also remove things this computer has not seen, so it is
// made again on disk. Each case puts something into "Sub", one level below the folder that is
// missing, to prove that the whole subtree is examined.
TEST(LocalFolderDeletion, ReCreatedWhenTheServiceHasMoreInIt) {
  struct Case {
    std::string label;
    std::function<void(EngineWorld&, RunContext&)> change;
  };
  const std::vector<Case> cases = {
      {"a file added there", [](EngineWorld& w, RunContext&) { w.api.add_file(50, 6, "new.txt", "n"); }},
      {"a file renamed there", [](EngineWorld& w, RunContext&) { w.api.files[1].name = "renamed.txt"; }},
      {"a file changed there", [](EngineWorld& w, RunContext&) { w.api.files[1].version = 2; }},
      {"a subfolder added", [](EngineWorld& w, RunContext&) { w.api.add_folder(60, 6, "Deeper"); }},
      {"a hidden item inside", [](EngineWorld&, RunContext& ctx) { ctx.hidden_parents.push_back(6); }},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    world.settings.missing_grace = 0s;
    world.folder(5, {}, "Docs").folder(6, 5, "Sub").file(1, 6, "a.txt");
    fs::remove_all(world.at("Docs"));
    RunContext ctx = world.context();
    c.change(world, ctx);
    // The changes came after context() had copied the maps, so they are copied again. The order is
    // forced by the last case, which needs the context itself.
    ctx.remote_folders = world.api.folder_map();
    ctx.remote_files = world.api.file_map();
    ASSERT_TRUE(apply_moves(ctx)) << c.label;
    EXPECT_TRUE(world.api.calls(Op::kDeleteFolder).empty()) << c.label;
    EXPECT_TRUE(fs::is_directory(world.at("Docs/Sub"))) << c.label;
    // The folder made again is a new directory. Its identity must replace the saved one, or the
    // next scan could not match it to folder 5.
    EXPECT_EQ(world.state.folders.at(5).fid, file_identity(world.at("Docs"))) << c.label;
    EXPECT_TRUE(world.state.activity.empty()) << c.label;
  }
}

// A folder renamed in the web application to a name sync leaves alone is not brought back under
// that name (the next scan would not see it, and it would be re-created pass after pass, or deleted
// at the service as missing here).
TEST(LocalFolderDeletion, NeverReCreatedUnderAnIgnoredName) {
  // With no file added the folder would simply be deleted at the service; with one added it would
  // be made again on disk. The ignored name must prevent both.
  for (const bool file_added : {false, true}) {
    EngineWorld world;
    world.settings.missing_grace = 0s;
    world.folder(5, {}, "Docs").file(1, 5, "a.txt");
    fs::remove_all(world.at("Docs"));
    world.api.folders[5].name = "Docs.tmp";
    if (file_added) world.api.add_file(50, 5, "new.txt", "n");
    // A second run shows that the first left nothing behind that starts the work over; more_work
    // has to stay false in both.
    for (int run = 0; run < 2; ++run) {
      RunContext ctx = world.context();
      ASSERT_TRUE(apply_moves(ctx)) << file_added;
      EXPECT_FALSE(ctx.more_work) << file_added;
    }
    EXPECT_FALSE(world.exists("Docs.tmp")) << file_added;
    EXPECT_TRUE(world.api.calls().empty()) << file_added;
    EXPECT_TRUE(world.api.folders.contains(5)) << file_added;
  }
}

TEST(LocalFolderDeletion, ReCreatedFolderGetsTheNewFileInAWholeRun) {
  EngineWorld world;
  world.settings.missing_grace = 0s;
  world.folder(5, {}, "Docs").file(1, 5, "a.txt", "old");
  fs::remove_all(world.at("Docs"));
  world.api.add_file(50, 5, "new.txt", "from the web");
  // Uses the whole run instead of apply_moves because the outcome also depends on the file steps:
  // deleting file 1 at the service and downloading file 50.
  auto outcome = run_account(world.context());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(world.api.calls(Op::kDeleteFolder).empty());
  // The file deleted here with the folder is still deleted there: only the folder comes back.
  EXPECT_EQ(world.api.calls(Op::kDeleteFile).size(), 1u);
  EXPECT_FALSE(world.exists("Docs/a.txt"));
  EXPECT_EQ(EngineWorld::read_text(world.at("Docs/new.txt")), "from the web");
  EXPECT_TRUE(world.state.folders.contains(5));
  EXPECT_TRUE(world.state.files.contains(50));
}

// Only a real, unclaimed folder is adopted, and its contents stay. Anything else of that name is
// left alone and the folder is made beside it as "Shared (2)", while the saved service name
// remains "Shared".
TEST(NewServiceFolder, AdoptedOrMadeUnderAFreeName) {
  struct Case {
    std::string label;
    std::function<void(EngineWorld&, const fs::path& outside)> disk;
    std::string local_name;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](EngineWorld&, const fs::path&) {}, "Shared", false},
      {"an unclaimed folder", [](EngineWorld& w, const fs::path&) { w.disk_file("Shared/mine.txt"); }, "Shared", true},
      {"a file of that name", [](EngineWorld& w, const fs::path&) { w.disk_file("Shared"); }, "Shared (2)", false},
      {"a link to a folder", [](EngineWorld& w, const fs::path& outside) {
         // The link leads out of the sync folder, so adopting it would make sync work on files
         // beyond its root.
         fs::create_directory_symlink(outside, w.at("Shared"));
       }, "Shared (2)", false},
      {"a FIFO", [](EngineWorld& w, const fs::path&) { ::mkfifo(w.at("Shared").c_str(), 0644); }, "Shared (2)", false},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    // A second world serves only as a real directory outside the first one's sync folder.
    EngineWorld elsewhere;
    world.api.add_folder(20, std::nullopt, "Shared");
    c.disk(world, elsewhere.root());
    RunContext ctx = world.context();
    ASSERT_EQ(one_pass(ctx), true) << c.label;
    ASSERT_TRUE(world.state.folders.contains(20)) << c.label;
    const FolderState& saved = world.state.folders.at(20);
    EXPECT_EQ(saved.local_name, c.local_name) << c.label;
    EXPECT_EQ(saved.name, "Shared") << c.label;
    struct stat st {};
    // lstat, not stat: following a link to a folder would let it pass the S_ISDIR check below.
    ASSERT_EQ(::lstat(world.at(c.local_name).c_str(), &st), 0) << c.label;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.label;
    EXPECT_EQ(saved.fid, file_identity(world.at(c.local_name))) << c.label;
    EXPECT_EQ(world.exists("Shared/mine.txt"), c.adopted) << c.label;
    EXPECT_TRUE(world.api.calls().empty()) << c.label;  // nothing is sent back for it
  }
}

TEST(NewServiceFolder, LinkMadeAfterTheScanNeverStandsForTheFolder) {
  EngineWorld world;
  EngineWorld elsewhere;
  world.api.add_folder(20, std::nullopt, "Shared");
  RunContext ctx = world.context();
  auto scan = scan_local(ctx);
  ASSERT_TRUE(scan);
  // The scan and its index do not know this link, so the name still looks free to them. The folder
  // gets "Shared (2)" only if the disk itself is checked when it is made.
  fs::create_directory_symlink(elsewhere.root(), world.at("Shared"));
  ASSERT_EQ(reconcile_folders(ctx, *scan, build_path_index(ctx, *scan)), true);
  EXPECT_EQ(world.state.folders.at(20).local_name, "Shared (2)");

  // Later the folder is missing locally only if its own folder goes; the link is never taken for it.
  world.clock.advance(10s);
  // Well past the grace period, a folder wrongly tied to the link would now count as missing and
  // be deleted at the service.
  RunContext next = world.context();
  ASSERT_TRUE(apply_moves(next));
  EXPECT_TRUE(world.api.calls().empty());
  EXPECT_TRUE(world.api.folders.contains(20));
}

// "B" cannot be created before "A" has an id, so each pass gets one level further down: "A"
// becomes 1000 and "B" then names 1000 as its parent.
TEST(NewLocalFolder, ParentsFirstChildrenInALaterPass) {
  EngineWorld world;
  world.disk_folder("A/B");
  RunContext first = world.context();
  ASSERT_EQ(one_pass(first), true);
  EXPECT_EQ(world.api.calls(), std::vector<Call>{Call::create_folder("A", std::nullopt)});

  RunContext ctx = world.context();
  ASSERT_TRUE(apply_moves(ctx));
  EXPECT_EQ(world.api.calls(),
            (std::vector<Call>{Call::create_folder("A", std::nullopt), Call::create_folder("B", 1000)}));
  EXPECT_EQ(world.state.folders.at(1001).parent_id, 1000);
  EXPECT_TRUE(world.state.activity.empty());
}

// The service may answer a creation with another name. The folder on disk takes it within the same
// pass, contents included, so the two sides do not differ afterwards.
TEST(NewLocalFolder, ServiceNameDifferentFromTheLocalOneIsAppliedOnDisk) {
  EngineWorld world;
  world.disk_file("Plans/x.txt");
  world.api.answer_next(Op::kCreateFolder, RemoteFolder{77, std::nullopt, "Plans (1)"});
  RunContext ctx = world.context();
  ASSERT_EQ(one_pass(ctx), true);
  EXPECT_TRUE(world.exists("Plans (1)/x.txt"));
  EXPECT_EQ(world.state.folders.at(77).local_name, "Plans (1)");
}

TEST(FolderPasses, CapSetsMoreWork) {
  EngineWorld world;
  world.disk_folder("A/B/C");
  RunContext ctx = world.context();
  // Two passes create "A" and "B", one level each, and the cap cuts the work off before "C".
  // more_work is what keeps the rest from being forgotten.
  ASSERT_TRUE(apply_moves(ctx, 2));
  EXPECT_EQ(world.api.calls(Op::kCreateFolder).size(), 2u);
  EXPECT_TRUE(ctx.more_work);

  RunContext next = world.context();
  ASSERT_TRUE(apply_moves(next));
  // The count includes the two earlier calls, so this run created just "C" and then found nothing
  // left to do.
  EXPECT_EQ(world.api.calls(Op::kCreateFolder).size(), 3u);
  EXPECT_FALSE(next.more_work);
}

// A stop is returned as an error holding Stopped, not as success, and takes effect before the new
// folder is sent.
TEST(FolderPasses, StopPointEndsTheCall) {
  EngineWorld world;
  world.disk_folder("A");
  RunContext ctx = world.context();
  ctx.should_stop = [] { return true; };
  const auto result = apply_moves(ctx);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<Stopped>(result.error()));
  EXPECT_TRUE(world.api.calls().empty());
}

}  // namespace
}  // namespace file_sync
