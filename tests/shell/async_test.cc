// The async run time's pool: its bound, thread starts that fail, lanes, and the process-wide spawn.
#include "shell/async.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace shell::async {
namespace {

using namespace std::chrono_literals;

// Tasks that hold their worker until the test opens the gate, and a count of what ran.
class Gate {
 public:
  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(mu_);
      ++running_;
      most_running_ = std::max(most_running_, running_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --running_;
      ++done_;
      cv_.notify_all();
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_running(int n) { return wait([&] { return running_ == n; }); }
  bool wait_done(int n) { return wait([&] { return done_ == n; }); }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int most_running() {
    std::lock_guard lock(mu_);
    return most_running_;
  }

 private:
  template <class P>
  bool wait(P ready) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, ready);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;     // Guarded by mu_.
  int running_ = 0;       // Guarded by mu_.
  int most_running_ = 0;  // Guarded by mu_.
  int done_ = 0;          // Guarded by mu_.
};

// Starts real threads, or refuses while `fail` is set; counts the starts asked for.
struct Starter {
  std::atomic<bool> fail{false};
  std::atomic<int> asked{0};
  ThreadStarter function() {
    return [this](std::function<void()> body) {
      ++asked;
      return !fail && start_detached_thread(std::move(body));
    };
  }
};

TEST(AsyncPool, BlockedTasksBeyondTheBoundWaitForAFreeWorker) {
  Starter starter;
  Gate gate;
  {
    Pool pool(4, starter.function());
    for (int i = 0; i < 12; ++i) pool.spawn(gate.task());
    ASSERT_TRUE(gate.wait_running(4));
    EXPECT_EQ(starter.asked, 4);
    gate.open();
    EXPECT_TRUE(gate.wait_done(12));
    EXPECT_EQ(starter.asked, 4);
  }
  EXPECT_EQ(gate.running(), 0);
}

TEST(AsyncPool, AFailedThreadStartNeitherThrowsNorLosesTheTask) {
  Starter starter;
  Gate gate;
  gate.open();
  Pool pool(4, starter.function());
  starter.fail = true;
  EXPECT_NO_THROW(pool.spawn(gate.task()));
  EXPECT_NO_THROW(pool.spawn(gate.task()));
  EXPECT_EQ(starter.asked, 2);
  // Once threads start again, the queued tasks run with the next one.
  starter.fail = false;
  pool.spawn(gate.task());
  EXPECT_TRUE(gate.wait_done(3));

  // With a worker there, tasks whose own worker cannot be started run on it.
  starter.fail = true;
  for (int i = 0; i < 5; ++i) pool.spawn(gate.task());
  EXPECT_TRUE(gate.wait_done(8));
}

TEST(AsyncSerial, ABurstRunsInOrderOnOneWorkerAndLeavesTheOthersFree) {
  std::mutex mu;
  std::vector<int> order;  // Guarded by mu.
  Starter starter;
  Gate gate;
  Gate other;
  other.open();
  Pool pool(2, starter.function());
  Serial serial([&pool](std::function<void()> task) { pool.spawn(std::move(task)); });
  for (int i = 0; i < 6; ++i) {
    serial.spawn([&, i, held = gate.task()] {
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      held();
    });
  }
  ASSERT_TRUE(gate.wait_running(1));
  // While the burst waits on its first task, the pool's other worker still runs other work.
  pool.spawn(other.task());
  EXPECT_TRUE(other.wait_done(1));
  EXPECT_EQ(gate.running(), 1);
  gate.open();
  EXPECT_TRUE(gate.wait_done(6));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// The office exports' lane, full of transfers that do not end, with a listener holding a worker of
// its own: a notification (in its serial lane) and a hand-off still run at once, and the waiting
// exports, which hold no worker, start in their turn, never more than the lane's width at a time.
TEST(AsyncLane, AFullLaneLeavesThePoolToTheRest) {
  constexpr int kExports = 15;
  Starter starter;
  Gate exports;
  Gate listener;
  Gate rest;
  rest.open();
  Pool pool(kWorkers, starter.function());
  auto on_pool = [&pool](std::function<void()> task) { pool.spawn(std::move(task)); };
  Lane lane(4, on_pool);
  Serial notifications(on_pool);
  std::mutex mu;
  std::vector<int> order;  // Guarded by mu.
  pool.spawn(listener.task());
  for (int i = 0; i < kExports; ++i) {
    lane.spawn([&, i, held = exports.task()] {
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      held();
    });
  }
  ASSERT_TRUE(exports.wait_running(4));
  ASSERT_TRUE(listener.wait_running(1));
  // The first four run; the waiting ones hold no worker.
  EXPECT_EQ(starter.asked, 5);
  {
    std::lock_guard lock(mu);
    std::vector<int> first = order;
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3}));
  }
  notifications.spawn(rest.task());
  pool.spawn(rest.task());
  EXPECT_TRUE(rest.wait_done(2));
  EXPECT_EQ(exports.running(), 4);

  exports.open();
  listener.open();
  EXPECT_TRUE(exports.wait_done(kExports));
  EXPECT_TRUE(listener.wait_done(1));
  EXPECT_EQ(exports.most_running(), 4);
}

TEST(AsyncPool, TheProcessWidePoolRunsTasksAndAnswersBlockOn) {
  EXPECT_EQ(block_on([] { return 41 + 1; }), 42);
  Gate gate;
  gate.open();
  for (int i = 0; i < 3 * static_cast<int>(kWorkers); ++i) spawn(gate.task());
  EXPECT_TRUE(gate.wait_done(3 * static_cast<int>(kWorkers)));
}

}  // namespace
}  // namespace shell::async
