// Whole runs over a sync folder where a new item stands beside a synced one under a name that
// differs only in letter case or accents. The synced item must stay the one in step with the
// service, whichever of the two names sorts first; the newcomer is left out with a "local" problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "file_sync/engine/run_account.h"

namespace file_sync {
namespace {

using testing::EngineWorld;
using Op = testing::ScriptedSyncApi::Op;

TEST(CaseTwinRun, TheSyncedItemStaysInStepAndTheTwinIsReported) {
  EngineWorld world;
  world.file(1, {}, "a.txt", "synced");
  world.folder(5, {}, "docs").file(2, 5, "x.txt", "inside");
  world.file(3, {}, "Caf\xC3\xA9.txt", "composed");
  // The newcomers sort before the synced names ("A" < "a", "e" + combining accent < "é").
  world.disk_file("A.txt", "someone else's");
  world.disk_folder("Docs").disk_file("Docs/y.txt", "new");
  world.disk_file("Cafe\xCC\x81.txt", "decomposed");
  const SyncState saved = world.state;

  for (int run = 0; run < 2; ++run) {  // and the next run does not act on them either
    const auto outcome = run_account(world.context());
    ASSERT_TRUE(outcome.has_value()) << run;
    EXPECT_TRUE(world.api.calls().empty()) << "run " << run << " made " << world.api.calls().size() << " calls";
    EXPECT_EQ(world.api.contents.at(1), "synced");
    EXPECT_EQ(world.api.contents.at(2), "inside");
    EXPECT_TRUE(world.state.files == saved.files) << run;
    EXPECT_TRUE(world.state.folders == saved.folders) << run;

    std::set<std::string> reported;
    for (const Problem& p : outcome->problems) {
      EXPECT_EQ(p.code, kLocalProblem) << p.path;
      reported.insert(p.path);
    }
    EXPECT_EQ(reported, (std::set<std::string>{"A.txt", "Docs", "Cafe\xCC\x81.txt"})) << run;
  }
  EXPECT_EQ(EngineWorld::read_text(world.at("A.txt")), "someone else's");
  EXPECT_EQ(EngineWorld::read_text(world.at("Docs/y.txt")), "new");
  EXPECT_TRUE(world.trashed().empty());
}

}  // namespace
}  // namespace file_sync
