// What a watcher's callback makes of events and errors.
#include <gtest/gtest.h>

#include "file_sync/worker/watchers.h"
#include "worker_fixture.h"

namespace file_sync::testing {
namespace {

using platform::WatchEvent;
using platform::WatchEventKind;

// A fresh world for each event shows whether it sets last_change, the time of the latest change
// worth a cycle. One path that counts is enough, even next to an ignored one; an event without
// paths or a mere access sets nothing.
TEST(OnWatchEvent, WakesForEveryPathButNamesSyncLeavesAlone) {
  struct Case {
    const char* name;
    WatchEvent event;
    bool wakes;
  };
  // The sync folder itself has an ignored ending, so a check of every part of a path, and not just
  // the name below the root, would silence all the cases.
  const fs::path root = "/home/ada/Korvi/Drafts.tmp";
  // The byte \xe9 followed by a dot is not valid UTF-8, so that name cannot be matched and wakes
  // sync in spite of its .tmp ending. When a name cannot be judged, as with "..", the event counts
  // as a change.
  const std::vector<Case> cases = {
      {"ordinary document", {WatchEventKind::kModify, {root / "a.txt"}}, true},
      {"ignored name alone", {WatchEventKind::kCreate, {root / "._a.txt"}}, false},
      {"engine's temporary file", {WatchEventKind::kModify, {root / ".~korvi-123-a.txt"}}, false},
      {"ignored and ordinary", {WatchEventKind::kOther, {root / "x.tmp", root / "b.txt"}}, true},
      {"no path", {WatchEventKind::kAny, {}}, false},
      {"access", {WatchEventKind::kAccess, {root / "a.txt"}}, false},
      {"final name not UTF-8", {WatchEventKind::kCreate, {root / "caf\xe9.tmp"}}, true},
      {"path without a final name", {WatchEventKind::kModify, {root / ".."}}, true},
      {"the sync folder itself, under a name sync leaves alone", {WatchEventKind::kModify, {root}}, true},
  };
  for (const Case& c : cases) {
    WorkerWorld world;
    // Moves the time off the clock's start, so that the recorded moment must have been read when
    // the event came in.
    world.clock.advance(std::chrono::seconds(5));
    on_watch_event(*world.shared, world.clock, c.event, nullptr, root);
    const WakeState wake = world.shared->wake.copy();
    EXPECT_EQ(wake.last_change.has_value(), c.wakes) << c.name;
    if (c.wakes) {
      EXPECT_EQ(*wake.last_change, world.clock.monotonic_now()) << c.name;
    }
    EXPECT_FALSE(wake.reset_watchers) << c.name;
    // A change only notes its time; it does not ask for a cycle at once.
    EXPECT_FALSE(wake.wake_now) << c.name;
  }
}

TEST(OnWatchEvent, AnErrorAsksForNewWatchersAndWakes) {
  WorkerWorld world;
  // A lost root may mean missed events, so the error both asks for new watchers and counts as a
  // change at the current time.
  on_watch_event(*world.shared, world.clock,
                 std::unexpected(platform::WatchError{platform::WatchError::Kind::kRootLost, "/x", "gone"}));
  const WakeState wake = world.shared->wake.copy();
  EXPECT_TRUE(wake.reset_watchers);
  EXPECT_EQ(wake.last_change, world.clock.monotonic_now());
}

TEST(WatchKey, IgnoresDoubledAndTrailingSeparators) {
  // Two spellings of one folder must give the same key, or it would be taken for two different
  // folders.
  EXPECT_EQ(watch_key("/home/ada//Korvi/Docs/"), fs::path("/home/ada/Korvi/Docs"));
  EXPECT_EQ(watch_key("/home/ada/Korvi/Docs"), fs::path("/home/ada/Korvi/Docs"));
}

}  // namespace
}  // namespace file_sync::testing
