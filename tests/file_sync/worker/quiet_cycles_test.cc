// Attempts that find nothing changed do without an engine run: the loop with the real attempt
// against the fake service, a fake clock, fake watchers and a file system type the test chooses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "file_sync/settings/token_store.h"
#include "file_sync/worker/worker.h"
#include "support/fake_sync_service.h"
#include "tray/tray_status.h"
#include "worker_fixture.h"

namespace file_sync::testing {
namespace {

using namespace std::chrono_literals;
using platform::WatchEvent;
using platform::WatchEventKind;
using test_support::FakeSyncService;
using test_support::Fault;

constexpr std::uint64_t kExt4 = 0xEF53;
constexpr std::uint64_t kNfs = 0x6969;

// Ten files synced down by the first run; the service then deletes them all, so the second run
// holds those deletions (a state worth keeping). With the watcher made after the first run, the
// second run is the first one it covers: from the third attempt on, nothing is left to do.
struct QuietWorld : WorkerWorld {
  FakeSyncService service;
  Account acct = service_account(service.api_base(), homes.path() / "Workspace");
  std::expected<std::uint64_t, platform::Error> fs_type = kExt4;
  std::vector<fs::path> mounts = {"/", "/proc", homes.path()};
  Worker worker{serve_origin(), quiet_deps()};

  QuietWorld() {
    fs::create_directories(acct.root);
    set_accounts({acct});
    keychain.set_password(kKeychainService, token_key(acct), service.token());
    for (int i = 0; i < 10; ++i) files.push_back(service.add_file("f" + std::to_string(i) + ".txt", "x"));
  }
  std::shared_ptr<SyncShared> serve_origin() {
    shared = std::make_shared<SyncShared>(data.path(), homes.path(), service.api_base(), std::vector<Account>{});
    return shared;
  }
  WorkerDeps quiet_deps() {
    WorkerDeps d = deps();
    d.file_system_type = [this](const fs::path&) { return fs_type; };
    d.mount_points = [this]() -> std::expected<std::vector<fs::path>, platform::Error> { return mounts; };
    return d;
  }
  const AccountRuntime& runtime() const { return worker.runtimes().at(runtime_key(acct)); }
  // Waits for the next cycle and runs it; whether it ran the engine.
  bool cycle() {
    const auto started = [&] {
      return worker.runtimes().contains(runtime_key(acct)) && runtime().last_run ? runtime().last_run->started
                                                                                : platform::MonotonicTime::min();
    };
    const platform::MonotonicTime before = started();
    worker.wait_for_cycle();
    worker.run_cycle();
    return started() != before;
  }
  void delete_all_at_service() {
    for (std::int64_t id : files) service.delete_file(id);
  }
  void note(const fs::path& path) { ASSERT_TRUE(watchers.deliver(acct.root, WatchEvent{WatchEventKind::kModify, {path}})); }
  tray::TrayStatus tray() {
    // One local time for every instant, so that only what the status says tells two trays apart.
    return tray::compute_tray_status(shared.get(), tray::LocalClock{clock.unix_millis(), [](std::int64_t) {
                                                                       std::tm t{};
                                                                       t.tm_year = 123;
                                                                       t.tm_mday = 1;
                                                                       return std::optional(t);
                                                                     }});
  }

  std::vector<std::int64_t> files;
};

TEST(QuietCycles, EachFailingConditionRunsTheEngine) {
  enum When { kBeforeFirst, kBeforeSecond, kBeforeThird };
  struct Case {
    const char* name;
    When when;
    std::function<void(QuietWorld&)> change;
    std::vector<bool> runs;  // the engine in the third, fourth and fifth cycle
  };
  const std::vector<Case> cases = {
      {"nothing changed", kBeforeThird, [](QuietWorld&) {}, {false, false, false}},
      {"the tree changed", kBeforeThird, [](QuietWorld& w) { w.service.add_file("new.txt", "n"); },
       {true, false, false}},
      {"a request", kBeforeThird, [](QuietWorld& w) { wake_sync(*w.shared); }, {true, false, false}},
      {"a decision", kBeforeThird,
       [](QuietWorld& w) { (*w.shared->decisions.lock())[1].push_back(Decision{{}, "computer", true}); },
       {true, false, false}},
      {"a noted change", kBeforeThird, [](QuietWorld& w) { w.note(w.acct.root / "f1.txt"); }, {true, false, false}},
      {"a name sync leaves alone", kBeforeThird, [](QuietWorld& w) { w.note(w.acct.root / ".DS_Store"); },
       {false, false, false}},
      // The next cycle drops every watcher; the one made after its run covers only later runs.
      {"a watcher error", kBeforeThird,
       [](QuietWorld& w) {
         ASSERT_TRUE(w.watchers.deliver(
             w.acct.root, std::unexpected(platform::WatchError{platform::WatchError::Kind::kOverflow, {}, ""})));
       },
       {true, true, false}},
      // Written as the second cycle starts, by the engine's wall clock: that run leaves it to settle,
      // the third uploads it, and the fourth finds the service's tree changed by that upload.
      {"more work", kBeforeSecond,
       [](QuietWorld& w) {
         const fs::path path = w.acct.root / "fresh.txt";
         std::ofstream(path) << "fresh";
         const std::int64_t ms = w.clock.unix_millis() + 30'000;
         const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       {true, true, false}},
      {"problems", kBeforeSecond,
       [](QuietWorld& w) {
         w.service.set_max_file_size(1);
         std::ofstream(w.acct.root / "big.txt") << "too big";
       },
       {true, true, true}},
      // Later runs leave the file until the storage block ends, without a problem.
      {"uploads held back by a full storage", kBeforeSecond,
       [](QuietWorld& w) {
         w.service.add_fault({.path = "/api/documents-sync/v1/uploads"}, Fault::error(507, "storage_full", "Full"));
         std::ofstream(w.acct.root / "new.txt") << "new";
       },
       {true, true, true}},
      {"a file system that does not tell", kBeforeFirst, [](QuietWorld& w) { w.fs_type = kNfs; }, {true, true, true}},
      {"a file system that cannot be asked", kBeforeFirst,
       [](QuietWorld& w) { w.fs_type = std::unexpected(platform::make_error(platform::ErrorKind::kIo, "I/O error", "statfs")); },
       {true, true, true}},
      // What changes there is not the root's file system's to tell.
      {"a file system mounted inside the folder", kBeforeFirst,
       [](QuietWorld& w) {
         fs::create_directories(w.acct.root / "share");
         w.mounts.push_back(w.acct.root / "share");
       },
       {true, true, true}},
      // The third cycle comes 10 minutes after the second one started.
      {"ten minutes since the last run", kBeforeThird, [](QuietWorld& w) { w.clock.advance(kSafetyNetRun - 1s); },
       {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietWorld world;
    if (c.when == kBeforeFirst) c.change(world);
    ASSERT_TRUE(world.cycle());
    world.delete_all_at_service();
    if (c.when == kBeforeSecond) c.change(world);
    ASSERT_TRUE(world.cycle());
    // Apart from a request, a change comes a second after the last cycle, as from another thread.
    world.clock.advance(1s);
    if (c.when == kBeforeThird) c.change(world);
    std::vector<bool> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(world.cycle());
    EXPECT_EQ(runs, c.runs);
  }
}

// An attempt without a run looks like one after a run that found what the last one found.
TEST(QuietCycles, ASkippedRunLeavesTheStatusAndTrayOfARun) {
  QuietWorld world;
  ASSERT_TRUE(world.cycle());
  world.delete_all_at_service();
  ASSERT_TRUE(world.cycle());
  AccountStatus after_run = world.status(1);
  ASSERT_THAT(after_run.holds, ::testing::SizeIs(1));
  const tray::TrayStatus tray_after_run = world.tray();
  ASSERT_EQ(world.worker.next_cycle(), world.clock.monotonic_now() + kQuietInterval);

  ASSERT_FALSE(world.cycle());
  after_run.last_synced_at = world.clock.unix_millis();
  EXPECT_EQ(world.status(1), after_run);
  EXPECT_EQ(world.runtime().state.last_synced_at, world.clock.unix_millis());
  EXPECT_EQ(world.tray(), tray_after_run);
  EXPECT_EQ(world.worker.next_cycle(), world.clock.monotonic_now() + kQuietInterval);
  EXPECT_EQ(world.worker.busy_cycles(), 0u);
}

// Deletions held only because others were sent shortly before go through once those age; until
// then every attempt runs the engine, so that they go through at once.
TEST(QuietCycles, AHoldThatLiftsWithTimeKeepsTheEngineRunning) {
  QuietWorld world;
  ASSERT_TRUE(world.cycle());
  ASSERT_TRUE(world.cycle());
  const auto delete_here = [&](int from, int to) {
    for (int i = from; i < to; ++i) fs::remove(world.acct.root / ("f" + std::to_string(i) + ".txt"));
    world.note(world.acct.root / ("f" + std::to_string(from) + ".txt"));
  };
  delete_here(0, 5);
  // Missing, then past the grace period: sent; the next cycle finds the tree changed by that.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(world.cycle());
  EXPECT_EQ(world.service.files().size(), 5u);
  delete_here(5, 10);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(world.cycle());
  ASSERT_THAT(world.status(1).holds, ::testing::SizeIs(1));
  const double held = world.seconds();
  while (!world.service.files().empty() && world.seconds() < held + 900) EXPECT_TRUE(world.cycle());
  EXPECT_TRUE(world.service.files().empty());
  EXPECT_LT(world.seconds(), held + 600);
  EXPECT_TRUE(world.cycle());  // the tree changed by those deletions
  EXPECT_FALSE(world.cycle());
}

// A sync folder that is a link to a folder watches what the link led to when the watcher was made;
// a link led elsewhere since (like a file system mounted over the folder) changes nothing there.
TEST(QuietCycles, ASyncFolderThatIsNowAnotherFolderRunsTheEngine) {
  QuietWorld world;
  const fs::path first = world.homes.path() / "first";
  const fs::path second = world.homes.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  fs::remove(world.acct.root);
  fs::create_directory_symlink(first, world.acct.root);
  ASSERT_TRUE(world.cycle());
  ASSERT_TRUE(world.cycle());
  ASSERT_FALSE(world.cycle());

  std::ofstream(second / "there.txt") << "there";
  const fs::path link = world.homes.path() / "link";
  fs::create_directory_symlink(second, link);
  fs::rename(link, world.acct.root);
  world.clock.advance(3s);  // past the settle time of the file
  EXPECT_TRUE(world.cycle());
  EXPECT_TRUE(world.service.file_at("there.txt"));
}

// A file the watcher never reports waits for the full run 10 minutes after the last one.
TEST(QuietCycles, TheSafetyNetRunFindsWhatNoWatcherReported) {
  QuietWorld world;
  ASSERT_TRUE(world.cycle());
  ASSERT_TRUE(world.cycle());
  const double last_run = world.seconds();
  std::ofstream(world.acct.root / "unseen.txt") << "unseen";
  std::optional<double> uploaded;
  while (!uploaded && world.seconds() < last_run + 900) {
    world.cycle();
    if (world.service.file_at("unseen.txt")) uploaded = world.seconds();
  }
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(*uploaded, last_run + 600);
}

}  // namespace
}  // namespace file_sync::testing
