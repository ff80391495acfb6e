// Whole runs that something cuts into: the user renaming an item while the service's answer about
// it is on its way, and the process dying at an exact point. The state file must still find every
// item by what the run read of it, and must already know what the run did at the service or on
// disk before the part of the run that can die, so that the next run (started from the state file
// alone) carries the user's changes across instead of making or renaming items nobody asked for.
// A kill is the service call at that point failing as the run's end, followed by a restart from
// what the run wrote to the state file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "file_sync/engine/run_account.h"

namespace file_sync {
namespace {

namespace fs = std::filesystem;
using testing::EngineWorld;
using Op = testing::ScriptedSyncApi::Op;

TEST(InterruptedRun, AnItemRenamedWhileItsCreationIsAnsweredIsRenamedAtTheService) {
  struct Case {
    std::string label;
    bool folder;
    std::string made;     // the new local item the run creates at the service
    std::string renamed;  // its name once the user renamed it during the create
    std::vector<std::string> sent;  // by this run and the next
  };
  const std::vector<Case> cases = {
      {"folder", true, "New folder", "Budget 2027",
       {"create folder New folder in top", "patch folder 1000 Budget 2027 in top"}},
      {"file", false, "draft.txt", "final.txt", {"create file draft.txt in top", "patch file 1000 final.txt in top"}},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    if (c.folder) {
      world.disk_folder(c.made);
    } else {
      world.disk_file(c.made, "draft");
    }
    world.api.while_answering = [&](const testing::ScriptedSyncApi::Call& call) {
      if (call.op == (c.folder ? Op::kCreateFolder : Op::kCreateFile)) fs::rename(world.at(c.made), world.at(c.renamed));
    };
    ASSERT_TRUE(run_account(world.context())) << c.label;
    world.api.while_answering = nullptr;
    world.clock.advance(std::chrono::seconds(5));  // past the grace period of a deletion
    ASSERT_TRUE(run_account(world.context())) << c.label;

    EXPECT_EQ(world.api.changes(), c.sent) << c.label;
    if (c.folder) {
      ASSERT_EQ(world.api.folders.size(), 1u) << c.label;
      EXPECT_EQ(world.api.folders.begin()->second.name, c.renamed) << c.label;
    } else {
      ASSERT_EQ(world.api.files.size(), 1u) << c.label;
      EXPECT_EQ(world.api.files.begin()->second.name, c.renamed) << c.label;
    }
    EXPECT_TRUE(world.exists(c.renamed)) << c.label;
  }
}

TEST(InterruptedRun, KilledBetweenAConflictCopyAndItsDownload) {
  EngineWorld world;
  world.file(2, {}, "report.txt", "first");
  world.disk_file("report.txt", "edited here");
  world.api.add_file(2, {}, "report.txt", "edited on the web", 2);
  world.save();
  world.api.answer_next(Op::kDownload, SyncError{Offline{"killed"}}, 2);
  ASSERT_FALSE(run_account(world.context()));
  EXPECT_FALSE(world.exists("report.txt"));  // the edit has stepped aside...
  EXPECT_FALSE(world.on_disk.files.contains(2));  // ...and the state file says so

  world.restart();
  world.api.clear_calls();
  ASSERT_TRUE(run_account(world.context()));
  EXPECT_EQ(EngineWorld::read_text(world.at("report.txt")), "edited on the web");
  const std::vector<std::string> sent = world.api.changes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("create file report (conflict copy ")) << sent[0];
  EXPECT_EQ(world.api.files.at(2).name, "report.txt");
  EXPECT_EQ(world.api.contents.at(2), "edited on the web");
  EXPECT_EQ(world.api.contents.at(1000), "edited here");
}

TEST(InterruptedRun, AFolderMadeBeforeAKillIsRenamedNotMadeAgain) {
  EngineWorld world;
  world.disk_folder("proj");
  world.disk_file("notes.txt", "notes");  // uploaded after the folder is made: the kill point
  world.save();
  world.api.answer_next(Op::kCreateFile, SyncError{Offline{"killed"}});
  ASSERT_FALSE(run_account(world.context()));
  EXPECT_EQ(world.api.changes(), (std::vector<std::string>{"create folder proj in top", "create file notes.txt in top"}));

  world.restart();
  fs::rename(world.at("proj"), world.at("project"));
  world.api.clear_calls();
  ASSERT_TRUE(run_account(world.context()));
  EXPECT_EQ(world.api.changes(),
            (std::vector<std::string>{"patch folder 1000 project in top", "create file notes.txt in top"}));
  ASSERT_EQ(world.api.folders.size(), 1u);
  EXPECT_EQ(world.api.folders.at(1000).name, "project");
  EXPECT_FALSE(world.exists("proj"));
}

// A first sync of many new folders writes the state file after each folder made at the service
// while writes are quick, and no more often than a write's time allows once they are slow; either
// way the file knows every folder before the first file goes up (the kill point).
TEST(InterruptedRun, FolderWritesArePacedByWhatAWriteTakes) {
  using std::chrono::milliseconds;
  struct Case {
    std::string label;
    milliseconds write_takes;   // on the run's clock, per state file write
    milliseconds create_takes;  // per folder made at the service
    std::vector<std::size_t> written;  // how many folders the state file knew at each write
  };
  const std::vector<Case> cases = {
      {"quick writes", milliseconds(0), milliseconds(5), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"slow writes, quick creates", milliseconds(1000), milliseconds(0), {1, 12}},
      {"a write as long as a create", milliseconds(100), milliseconds(100), {1, 11, 12}},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    for (int i = 1; i <= 12; ++i) world.disk_folder("folder " + std::to_string(i));
    world.disk_file("notes.txt", "notes");
    world.save();
    world.api.while_answering = [&](const testing::ScriptedSyncApi::Call& call) {
      if (call.op == Op::kCreateFolder) world.clock.advance(c.create_takes);
    };
    world.api.answer_next(Op::kCreateFile, SyncError{Offline{"killed"}});
    std::vector<std::size_t> written;
    RunContext ctx = world.context();
    ctx.save_state = [&] {
      world.clock.advance(c.write_takes);
      world.save();
      written.push_back(world.on_disk.folders.size());
    };
    ASSERT_FALSE(run_account(std::move(ctx))) << c.label;
    EXPECT_EQ(written, c.written) << c.label;
    EXPECT_EQ(world.on_disk.folders.size(), 12u) << c.label;
  }
}

// The write after a conflict copy is not paced: right after a slow write for a new folder, the
// state file still forgets the file before its download can die.
TEST(InterruptedRun, AConflictCopyIsWrittenAtOnceRightAfterASlowWrite) {
  EngineWorld world;
  world.file(2, {}, "report.txt", "first");
  world.disk_file("report.txt", "edited here");
  world.disk_folder("new");
  world.api.add_file(2, {}, "report.txt", "edited on the web", 2);
  world.save();
  world.api.answer_next(Op::kDownload, SyncError{Offline{"killed"}}, 2);
  RunContext ctx = world.context();
  ctx.save_state = [&] {
    world.clock.advance(std::chrono::seconds(1));
    world.save();
  };
  ASSERT_FALSE(run_account(std::move(ctx)));
  EXPECT_TRUE(world.on_disk.folders.contains(1000));
  EXPECT_FALSE(world.on_disk.files.contains(2));
}

}  // namespace
}  // namespace file_sync
