// The inotify watcher under a real temporary folder. Tests wait for conditions with a deadline.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/watcher.h"
#include "support/unprivileged.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gathers the watcher's notices behind one mutex, so that the test's thread can wait for them
// while the watcher delivers. Notices are never removed, so a wait also matches one that came
// before the wait began. A test that needs a fresh event should use a path not seen before.
class Collector {
 public:
  // The returned callback keeps a pointer to this collector, so the collector must outlive the
  // watcher that was given it.
  WatchCallback callback() {
    return [this](const WatchNotice& notice) {
      std::unique_lock lock(mu_);
      // Waiting gives the mutex up, so release() and the queries can still take it while the
      // callback is held.
      cv_.wait(lock, [&] { return !held_; });
      notices_.push_back(notice);
      // Waiting tests and a held callback share this condition variable, so all are woken and each
      // checks its own condition.
      cv_.notify_all();
    };
  }
  // Until it is released, the callback blocks, so the watcher stops reading events.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds deadline = 10s) {
    std::unique_lock lock(mu_);
    // The predicate runs with the mutex held and must not call back into the collector. The whole
    // list is searched at each wake, and a deadline of 0s means a single look.
    return cv_.wait_for(lock, deadline, [&] { return std::any_of(notices_.begin(), notices_.end(), pred); });
  }
  bool saw(WatchEventKind kind, const fs::path& path, std::chrono::seconds deadline = 10s) {
    return wait_for([&](const WatchNotice& n) {
      // An error notice holds no event, so it has to be ruled out before the kind and paths are
      // read.
      return n && n->kind == kind && std::find(n->paths.begin(), n->paths.end(), path) != n->paths.end();
    }, deadline);
  }
  bool saw_error(WatchError::Kind kind) {
    return wait_for([&](const WatchNotice& n) { return !n && n.error().kind == kind; });
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return notices_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<WatchNotice> notices_;
};

void write_file(const fs::path& path) { std::ofstream(path) << "x"; }

class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvi-watch-XXXXXX").string();
    // mkdtemp writes the final name into the pattern, which therefore has to be a writable string.
    // The canonical form keeps symbolic links in the temporary path from upsetting the path
    // comparisons.
    base_ = fs::canonical(::mkdtemp(pattern.data()));
    // The root lies one level down, so tests can move folders into and out of it, or move the root
    // itself, without leaving the temporary folder.
    root_ = base_ / "root";
    fs::create_directories(root_ / "old");
    auto made = factory_.make_watcher(collector_.callback());
    ASSERT_TRUE(made);
    watcher_ = std::move(*made);
    ASSERT_TRUE(watcher_->watch_recursive(root_));
  }
  void TearDown() override {
    // The watcher goes first, otherwise it would report the cleanup of its own root.
    watcher_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  InotifyWatcherFactory factory_;
  Collector collector_;
  fs::path base_, root_;
  // Declared after the collector and so destroyed before it, even if TearDown did not run.
  std::unique_ptr<FolderWatcher> watcher_;
};

TEST_F(InotifyWatcherTest, ReportsCreateModifyRenameAndDeleteWithFullPaths) {
  write(root_ / "a.txt", "one");
  EXPECT_TRUE(collector_.saw(WatchEventKind::kCreate, root_ / "a.txt"));
  EXPECT_TRUE(collector_.saw(WatchEventKind::kModify, root_ / "a.txt"));
  fs::rename(root_ / "a.txt", root_ / "old" / "b.txt");
  EXPECT_TRUE(collector_.saw(WatchEventKind::kRemove, root_ / "a.txt"));
  EXPECT_TRUE(collector_.saw(WatchEventKind::kCreate, root_ / "old" / "b.txt"));
  fs::remove(root_ / "old" / "b.txt");
  EXPECT_TRUE(collector_.saw(WatchEventKind::kRemove, root_ / "old" / "b.txt"));
}

TEST_F(InotifyWatcherTest, WatchesFoldersMadeOrMovedInAndDropsThoseThatGo) {
  fs::create_directories(root_ / "new" / "deeper");
  // The write may happen before the watcher has got to the new folders, and the create must be
  // reported even then.
  write(root_ / "new" / "deeper" / "c.txt", "x");
  EXPECT_TRUE(collector_.saw(WatchEventKind::kCreate, root_ / "new" / "deeper" / "c.txt"));
  write(root_ / "new" / "deeper" / "c.txt", "changed");
  EXPECT_TRUE(collector_.saw(WatchEventKind::kModify, root_ / "new" / "deeper" / "c.txt"));

  // A folder moved in from outside is watched, and one moved within keeps being watched.
  fs::create_directories(base_ / "outside" / "inner");
  fs::rename(base_ / "outside", root_ / "moved");
  EXPECT_TRUE(collector_.saw(WatchEventKind::kCreate, root_ / "moved"));
  write(root_ / "moved" / "inner" / "d.txt", "x");
  EXPECT_TRUE(collector_.saw(WatchEventKind::kCreate, root_ / "moved" / "inner" / "d.txt"));
  fs::rename(root_ / "moved", root_ / "old" / "moved");
  // Events below a folder moved within the tree must carry its new path, not the one under which
  // it was first watched.
  write(root_ / "old" / "moved" / "inner" / "e.txt", "x");
  EXPECT_TRUE(collector_.saw(WatchEventKind::kCreate, root_ / "old" / "moved" / "inner" / "e.txt"));

  // Moved out: nothing below it is reported any more.
  fs::rename(root_ / "old" / "moved", base_ / "away");
  EXPECT_TRUE(collector_.saw(WatchEventKind::kRemove, root_ / "old" / "moved"));
  write(base_ / "away" / "f.txt", "x");
  write(root_ / "marker", "x");
  // The marker is written after f.txt, and inotify queues events in order. Once the marker is
  // seen, a notice for f.txt would already be there, so the next check need not wait.
  EXPECT_TRUE(collector_.saw(WatchEventKind::kCreate, root_ / "marker"));
  EXPECT_FALSE(collector_.wait_for([&](const WatchNotice& n) {
    return n && std::any_of(n->paths.begin(), n->paths.end(),
                            [](const fs::path& p) { return p.filename() == "f.txt"; });
  }, 0s));
}

TEST_F(InotifyWatcherTest, ReportsTheLossOfItsRoot) {
  fs::rename(root_, base_ / "elsewhere");
  EXPECT_TRUE(collector_.saw_error(WatchError::Kind::kRootLost));

  InotifyWatcherFactory factory;
  // A collector of its own, because the error already held by the first one would satisfy the
  // check.
  Collector deleted;
  auto watcher = factory.make_watcher(deleted.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_recursive(base_ / "elsewhere"));
  fs::remove_all(base_ / "elsewhere");
  EXPECT_TRUE(deleted.saw_error(WatchError::Kind::kRootLost));
}

// The callback is held while more events come than the kernel queues.
TEST_F(InotifyWatcherTest, ReportsAnOverflowOfTheQueue) {
  collector_.hold();
  write(root_ / "first", "x");
  // Each round causes at least a create and a delete, so 12,000 rounds make 24,000 events or more,
  // against the usual kernel limit of 16,384. The names differ because inotify merges identical
  // events that follow one another.
  for (int i = 0; i < 12'000; ++i) {
    const fs::path p = root_ / ("f" + std::to_string(i));
    write(p, "x");
    fs::remove(p);
  }
  collector_.release();
  EXPECT_TRUE(collector_.saw_error(WatchError::Kind::kOverflow));
}

TEST_F(InotifyWatcherTest, ADroppedWatcherReportsNothingMore) {
  write(root_ / "a.txt", "x");
  ASSERT_TRUE(collector_.saw(WatchEventKind::kCreate, root_ / "a.txt"));
  watcher_.reset();
  // Read after the watcher is gone. The equal count at the end requires that no callback runs once
  // reset() has returned.
  const std::size_t seen = collector_.count();
  write(root_ / "b.txt", "x");
  EXPECT_FALSE(collector_.saw(WatchEventKind::kCreate, root_ / "b.txt", 1s));
  EXPECT_EQ(collector_.count(), seen);
}

// Folders that cannot be read when the tree is walked go unwatched; once their permissions let
// them be read, what changes in them is reported like anywhere else.
TEST(InotifyWatcher, WatchesAFolderFromWhenItCanBeRead) {
  const std::string seen = test_support::run_unprivileged([] {
    std::string pattern = (fs::temp_directory_path() / "korvi-watch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::string("mkdtemp failed");
    const fs::path root = pattern;
    fs::create_directories(root / "closed");
    fs::create_directories(root / "listed" / "inner");
    fs::permissions(root / "closed", fs::perms::none);
    fs::permissions(root / "listed", fs::perms::owner_read);  // listed, but nothing in it reachable
    std::string out;
    {
      InotifyWatcherFactory factory;
      Collector collector;
      auto watcher = factory.make_watcher(collector.callback());
      if (!watcher || !(*watcher)->watch_recursive(root)) return std::string("not watched");
      for (const char* name : {"closed", "listed"}) fs::permissions(root / name, fs::perms::owner_all);
      write_file(root / "closed" / "a.txt");
      write_file(root / "listed" / "inner" / "b.txt");
      out += collector.saw(WatchEventKind::kCreate, root / "closed" / "a.txt", 5s) ? "closed seen;" : "closed missed;";
      out += collector.saw(WatchEventKind::kCreate, root / "listed" / "inner" / "b.txt", 5s) ? "inner seen" : "inner missed";
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return out;
  });
  EXPECT_EQ(seen, "closed seen;inner seen");
}

// While it lives, this process can open no more descriptors: the soft limit is lowered to the
// lowest free number, so the next open fails with EMFILE. The limit comes back afterwards.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorShortage() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

 private:
  rlimit saved_{};
};

// A folder that cannot be opened for want of descriptors is not an unreadable one: the tree below
// it would go unwatched without a word, so the watcher says that the system's limits stop it.
TEST_F(InotifyWatcherTest, ADescriptorShortageIsASystemLimit) {
  fs::create_directories(root_ / "old" / "inner");
  InotifyWatcherFactory factory;
  Collector initial;
  auto second = factory.make_watcher(initial.callback());
  ASSERT_TRUE(second);
  {
    DescriptorShortage shortage;
    // Watched at once: failing is how the watch limit is told too.
    EXPECT_FALSE((*second)->watch_recursive(root_));
    // A folder that appears while the tree is watched.
    fs::create_directories(root_ / "new" / "deeper");
    EXPECT_TRUE(collector_.saw_error(WatchError::Kind::kLimit));
  }
  ASSERT_TRUE((*second)->watch_recursive(root_));
}

// Making the watcher succeeds, and only the attempt to watch the folder fails.
TEST(InotifyWatcher, AFolderThatIsNotThereCannotBeWatched) {
  InotifyWatcherFactory factory;
  auto watcher = factory.make_watcher([](const WatchNotice&) {});
  ASSERT_TRUE(watcher);
  EXPECT_FALSE((*watcher)->watch_recursive("/nonexistent/korvi-watch"));
}

}  // namespace
}  // namespace platform
