// Whole runs that something cuts into: the user renaming an item while the service's answer about
// it is on its way. The saved state must still find the item by what the run read of it, so that
// the next run carries the rename across instead of making the item again.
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

}  // namespace
}  // namespace file_sync
