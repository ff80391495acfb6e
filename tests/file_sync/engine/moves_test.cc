#include "file_sync/engine/moves.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "file_sync/engine/scan_step.h"

namespace file_sync {
namespace {

using testing::EngineWorld;
using testing::ScriptedSyncApi;
using Op = ScriptedSyncApi::Op;
using Call = ScriptedSyncApi::Call;
namespace fs = std::filesystem;

// A world with folder 5 "Docs" and file 1 "a.txt" at the top, in step everywhere.
void in_step(EngineWorld& world) { world.folder(5, {}, "Docs").file(1, {}, "a.txt", "hello"); }

TEST(FileMoves, LocalChangesAreSentWithPatchFile) {
  struct Case {
    std::string label;
    std::string new_path;                 // where the file now is on disk
    std::optional<std::string> answer;    // the name the service answers with, when it differs
    // Each of these is written as a separate file that must survive the run.
    std::vector<std::string> disk_extra;  // items in the way of the answered name
    Call sent;
    std::string final_path;
    Position folder;
  };
  // In the "c.txt" row the file is sent as "b.txt" and the service answers "c.txt". That name is
  // occupied on disk, so the file ends as "c (2).txt" here while the saved service name stays
  // "c.txt".
  const std::vector<Case> cases = {
      {"rename", "b.txt", std::nullopt, {}, Call::patch_file(1, "b.txt", std::nullopt), "b.txt", std::nullopt},
      {"letter case", "A.txt", std::nullopt, {}, Call::patch_file(1, "A.txt", std::nullopt), "A.txt", std::nullopt},
      {"move keeps the service name", "Docs/a.txt", std::nullopt, {}, Call::patch_file(1, "a.txt", 5), "Docs/a.txt", 5},
      {"service answers another name", "b.txt", "b (1).txt", {}, Call::patch_file(1, "b.txt", std::nullopt),
       "b (1).txt", std::nullopt},
      {"answered name taken here", "b.txt", "c.txt", {"c.txt"}, Call::patch_file(1, "b.txt", std::nullopt),
       "c (2).txt", std::nullopt},
      // The file's own name counts as taken on disk, so it moves on to the next free form.
      {"answered name taken here, own numbered form", "b (2).txt", "b.txt", {"b.txt"},
       Call::patch_file(1, "b (2).txt", std::nullopt), "b (3).txt", std::nullopt},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    in_step(world);
    // A rename keeps the inode, size and modification time, so the disk shows the same file at a
    // new path.
    fs::rename(world.at("a.txt"), world.at(c.new_path));
    for (const std::string& extra : c.disk_extra) world.disk_file(extra, "someone else's");
    // Size 5 is the length of "hello" and version 1 is unchanged, which the checks on version and
    // size below rely on.
    if (c.answer) world.api.answer_next(Op::kPatchFile, RemoteFile{1, c.folder, *c.answer, 5, 1, std::nullopt, std::nullopt}, 1);
    RunContext ctx = world.context();
    ASSERT_TRUE(apply_moves(ctx)) << c.label;
    std::vector<Call> patches = world.api.calls(Op::kPatchFile);
    // Exactly one call is allowed. When the answered name leads to a second rename on disk, that
    // rename must not be sent back to the service as a new change.
    EXPECT_EQ(patches, std::vector<Call>{c.sent}) << c.label;
    EXPECT_TRUE(world.exists(c.final_path)) << c.label;
    const FileState& saved = world.state.files.at(1);
    EXPECT_EQ(saved.folder_id, c.folder) << c.label;
    // The service name and the local name are saved separately, because numbering a taken name
    // changes only the local one.
    EXPECT_EQ(saved.name, c.answer.value_or(c.sent.name)) << c.label;
    EXPECT_EQ(saved.local_name, fs::path(c.final_path).filename().string()) << c.label;
    EXPECT_EQ(saved.version, 1) << c.label;
    EXPECT_EQ(ctx.remote_files.at(1).name, saved.name) << c.label;
    EXPECT_EQ(ctx.remote_files.at(1).size, 5u) << c.label;  // the rest of the record stays
    ASSERT_EQ(world.state.activity.size(), 1u) << c.label;
    // The entry carries the path the user gave the file, not the final one: "b.txt" even when the
    // file ends as "b (1).txt". The follow-up rename adds no entry of its own.
    EXPECT_EQ(world.state.activity[0], (Activity{world.clock.unix_millis(), "moved", "korvi", c.new_path, false}))
        << c.label;
    for (const std::string& extra : c.disk_extra) EXPECT_TRUE(world.exists(extra)) << c.label;
  }
}

// A second move phase on the scan of a first that found everything in place skips its pass over
// the files, but only until a step says that the scan, the saved items or the records changed.
TEST(FileMoves, ASecondPhaseOnOneScanActsOnChangesMadeSinceTheFirst) {
  struct Case {
    std::string label;
    std::function<void(RunContext&, CurrentScan&)> tell;
  };
  const std::vector<Case> cases = {
      {"saved items changed", [](RunContext&, CurrentScan& current) { current.saved_changed(); }},
      {"disk changed", [](RunContext&, CurrentScan& current) { current.disk_changed(); }},
      {"disk count moved", [](RunContext& ctx, CurrentScan&) { ++ctx.disk_changes; }},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    in_step(world);
    RunContext ctx = world.context();
    CurrentScan current;
    ASSERT_TRUE(apply_moves(ctx, current)) << c.label;
    EXPECT_TRUE(current.files_settled) << c.label;
    ctx.remote_files.at(1).name = "b.txt";  // what a step that heard of a rename at the service keeps
    c.tell(ctx, current);
    ASSERT_TRUE(apply_moves(ctx, current)) << c.label;
    EXPECT_TRUE(world.exists("b.txt")) << c.label;
    EXPECT_FALSE(world.exists("a.txt")) << c.label;
    EXPECT_EQ(world.state.files.at(1).local_name, "b.txt") << c.label;
    EXPECT_TRUE(world.api.calls(Op::kPatchFile).empty()) << c.label;
  }
}

TEST(FileMoves, ServiceChangesAreAppliedOnDisk) {
  struct Case {
    std::string label;
    std::function<void(EngineWorld&)> change;
    std::string final_path;
    // True when the engine itself has to rename the file on disk; only then are an activity entry
    // and a new local name expected.
    bool moved_here;
  };
  // When both sides renamed the file, the service's name wins, so "mine.txt" becomes "theirs.txt".
  // Names that differ only in letter case count as the same rename: with "b.txt" at the service,
  // "B.TXT" stays as it is on disk.
  const std::vector<Case> cases = {
      {"web rename", [](EngineWorld& w) { w.api.files[1].name = "b.txt"; }, "b.txt", true},
      {"web move", [](EngineWorld& w) { w.api.files[1].folder_id = 5; }, "Docs/a.txt", true},
      {"web rename onto a taken name",
       [](EngineWorld& w) {
         w.api.files[1].name = "b.txt";
         w.disk_file("b.txt", "mine");
       },
       "b (2).txt", true},
      {"same rename both sides",
       [](EngineWorld& w) {
         w.api.files[1].name = "b.txt";
         fs::rename(w.at("a.txt"), w.at("B.TXT"));
       },
       "B.TXT", false},
      {"different renames",
       [](EngineWorld& w) {
         w.api.files[1].name = "theirs.txt";
         fs::rename(w.at("a.txt"), w.at("mine.txt"));
       },
       "theirs.txt", true},
      {"web move into a folder kept off this computer",
       [](EngineWorld& w) {
         w.api.add_folder(9, std::nullopt, "cache.tmp");
         w.api.files[1].folder_id = 9;
       },
       "a.txt", false},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    in_step(world);
    c.change(world);
    RunContext ctx = world.context();
    ASSERT_TRUE(apply_moves(ctx)) << c.label;
    // This also holds for the rows with a local rename, so the losing local name is never offered
    // to the service.
    EXPECT_TRUE(world.api.calls(Op::kPatchFile).empty()) << c.label;
    EXPECT_TRUE(world.exists(c.final_path)) << c.label;
    // Existence alone would not do: the content shows that the synced file is at this path and not
    // the unrelated one that holds "mine".
    EXPECT_EQ(EngineWorld::read_text(world.at(c.final_path)), "hello") << c.label;
    EXPECT_EQ(world.state.activity.size(), c.moved_here ? 1u : 0u) << c.label;
    if (c.moved_here) {
      // Unlike a local change, which is logged for "korvi" under the path the user chose, this one
      // is logged for "computer" under the path where the file ended.
      EXPECT_EQ(world.state.activity[0], (Activity{world.clock.unix_millis(), "moved", "computer", c.final_path, false}))
          << c.label;
      EXPECT_EQ(world.state.files.at(1).local_name, fs::path(c.final_path).filename().string()) << c.label;
      EXPECT_EQ(world.state.files.at(1).name, world.api.files.at(1).name) << c.label;
    }
  }
}

// A user may give one file two names on purpose (a hard link), each name synced as a file of its
// own. Such a second name is not what a move stopped between its link and its unlink leaves: a
// rename onto it must not drop the file's own name, which would leave both saved files on one name
// and delete one of them at the service on the next run.
TEST(FileMoves, ANameThatIsAnotherSavedFileLinkedToTheSameDataIsNotTakenOver) {
  struct Case {
    std::string label;
    std::string own;  // file 1's local name before the pass
    std::function<void(EngineWorld&)> change;
  };
  const std::vector<Case> cases = {
      {"giving up a numbered name", "a (2).txt",
       [](EngineWorld& w) {
         fs::rename(w.at("a.txt"), w.at("a (2).txt"));
         w.state.files.at(1).local_name = "a (2).txt";
         w.file(2, {}, "b.txt", "hello");
         fs::rename(w.at("b.txt"), w.at("a.txt"));
         w.state.files.at(2).local_name = "a.txt";
         w.api.files.at(2).name = "a.txt";
         w.state.files.at(2).name = "a.txt";
       }},
      {"the name the service answers a rename with", "b.txt",
       [](EngineWorld& w) {
         fs::rename(w.at("a.txt"), w.at("b.txt"));
         w.file(2, {}, "c.txt", "hello");
         w.api.answer_next(Op::kPatchFile, RemoteFile{1, std::nullopt, "c.txt", 5, 1, std::nullopt, std::nullopt}, 1);
       }},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    in_step(world);
    c.change(world);
    const std::string other = world.state.files.at(2).local_name;
    fs::remove(world.at(other));
    fs::create_hard_link(world.at(c.own), world.at(other));
    RunContext ctx = world.context();
    ASSERT_TRUE(apply_moves(ctx)) << c.label;
    const std::string first = world.state.files.at(1).local_name;
    EXPECT_NE(first, other) << c.label;
    EXPECT_EQ(world.state.files.at(2).local_name, other) << c.label;
    EXPECT_TRUE(world.exists(first)) << c.label;
    EXPECT_TRUE(world.exists(other)) << c.label;
    std::error_code ec;
    EXPECT_EQ(fs::hard_link_count(world.at(other), ec), 2u) << c.label;
  }
}

// A web rename whose local form is the name already on disk ("/" and "_", composed and decomposed
// forms) changes only the saved record: nothing is renamed, nothing fails.
TEST(FileMoves, ServiceRenameToTheSameLocalFormLeavesTheDiskAlone) {
  struct Case {
    std::string saved_name;
    std::string service_name;
  };
  const std::vector<Case> cases = {
      {"Q1_Q2", "Q1/Q2"},
      {"Cafe\xCC\x81", "Caf\xC3\xA9"},
  };
  for (const bool folder : {true, false}) {
    for (const Case& c : cases) {
      const std::string label = (folder ? "folder " : "file ") + c.service_name;
      EngineWorld world;
      // Taken from the saved name and compared at the end with the record saved for the service
      // name. The test therefore holds only if both names have one local form, as "Q1_Q2" and
      // "Q1/Q2" do.
      const std::string local = local_name_for(c.saved_name);
      if (folder) {
        world.folder(5, {}, c.saved_name);
        world.api.folders[5].name = c.service_name;
      } else {
        world.file(1, {}, c.saved_name, "hello");
        world.api.files[1].name = c.service_name;
      }
      RunContext ctx = world.context();
      ASSERT_TRUE(apply_moves(ctx)) << label;
      EXPECT_TRUE(ctx.problems.empty()) << label;
      EXPECT_TRUE(world.exists(local)) << label;
      EXPECT_TRUE(world.api.calls().empty()) << label;
      const std::string saved_name = folder ? world.state.folders.at(5).name : world.state.files.at(1).name;
      const std::string saved_local = folder ? world.state.folders.at(5).local_name : world.state.files.at(1).local_name;
      EXPECT_EQ(saved_name, c.service_name) << label;
      EXPECT_EQ(saved_local, local) << label;
    }
  }
}

TEST(FileMoves, ExcludedTargetIsLeftAlone) {
  EngineWorld world;
  in_step(world);
  world.api.files[1].folder_id = 5;
  RunContext ctx = world.context();
  // Folder 5 is known but excluded, so there is no place on this computer for the file to move to.
  ctx.excluded = {5};
  ASSERT_TRUE(apply_moves(ctx));
  EXPECT_TRUE(world.exists("a.txt"));
  // The saved folder must not follow the service, since the file has not moved on disk. The
  // difference remains visible to a later run.
  EXPECT_EQ(world.state.files.at(1).folder_id, std::nullopt);
}

TEST(FileMoves, MoveIntoANewLocalFolderWaitsForThatFolder) {
  EngineWorld world;
  world.file(1, {}, "a.txt");
  world.disk_folder("New");
  fs::rename(world.at("a.txt"), world.at("New/a.txt"));
  RunContext ctx = world.context();
  ASSERT_TRUE(apply_moves(ctx));
  // The order matters: the patch needs the id of the new folder, here 1000, which exists only once
  // create_folder has been answered.
  EXPECT_EQ(world.api.calls(), (std::vector<Call>{Call::create_folder("New", std::nullopt), Call::patch_file(1, "a.txt", 1000)}));
}

TEST(FileMoves, PureMoveSendsTheServiceName) {
  // Both names differ from their local form: one has a slash, and the other is 304 bytes long,
  // above the usual 255-byte limit for a file name. Sending the local form with the move would
  // rename the file at the service.
  for (const std::string& name : {std::string("Q1/Q2.txt"), std::string(300, 'r') + ".txt"}) {
    EngineWorld world;
    world.folder(5, {}, "Docs").file(1, {}, name);
    const std::string local = local_name_for(name);
    fs::rename(world.at(local), world.at("Docs/" + local));
    RunContext ctx = world.context();
    ASSERT_TRUE(apply_moves(ctx));
    EXPECT_EQ(world.api.calls(), std::vector<Call>{Call::patch_file(1, name, 5)});
    EXPECT_EQ(world.api.files.at(1).name, name);
    EXPECT_EQ(world.state.files.at(1).local_name, local);
  }
}

TEST(FileMoves, PatchErrors) {
  struct Case {
    std::string label;
    SyncError answer;
    bool ends;
  };
  for (const Case& c : {Case{"404 becomes a problem", ScriptedSyncApi::api_error(404), false},
                        Case{"500 ends the run", ScriptedSyncApi::api_error(500), true}}) {
    EngineWorld world;
    in_step(world);
    fs::rename(world.at("a.txt"), world.at("b.txt"));
    // Kept to show that a failed patch leaves the record alone, so the local rename still stands
    // out as unsent.
    const FileState before = world.state.files.at(1);
    world.api.answer_next(Op::kPatchFile, c.answer, 1);
    RunContext ctx = world.context();
    EXPECT_EQ(!apply_moves(ctx).has_value(), c.ends) << c.label;
    EXPECT_EQ(world.state.files.at(1), before) << c.label;
    // A 404 concerns one file and is reported as its problem while the run goes on; a 500 is
    // returned as the error of the whole run, with no problem listed.
    EXPECT_EQ(ctx.problems.size(), c.ends ? 0u : 1u) << c.label;
    EXPECT_TRUE(world.state.activity.empty()) << c.label;
  }
}

// A saved folder that is in step everywhere must cause neither a call nor a request for another
// run.
TEST(FileMoves, NoSavedFilesNoCalls) {
  EngineWorld world;
  world.folder(5, {}, "Docs");
  RunContext ctx = world.context();
  ASSERT_TRUE(apply_moves(ctx));
  EXPECT_TRUE(world.api.calls().empty());
  EXPECT_FALSE(ctx.more_work);
}

TEST(FileMoves, PassCapSetsMoreWork) {
  for (const int cap : {1, kMaxMovePasses}) {
    EngineWorld world;
    in_step(world);
    world.api.files[1].name = "b.txt";  // a rename on disk, then a pass that finds nothing to do
    RunContext ctx = world.context();
    ASSERT_TRUE(apply_moves(ctx, cap));
    EXPECT_TRUE(world.exists("b.txt"));
    // With a cap of 1 the only pass does the rename, and none is left to confirm that things are
    // settled, so more_work is set. With the full cap a later pass finds nothing to do and the
    // flag stays clear.
    EXPECT_EQ(ctx.more_work, cap == 1) << cap;
  }
}

}  // namespace
}  // namespace file_sync
