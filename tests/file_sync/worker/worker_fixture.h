// What the worker tests share: a SyncShared over a fresh data folder, the worker's injected pieces
// (a fake clock with a wait that the test drives, a fake key store, fake watchers, a recording
// Trash), accounts to put into the list, and a runner that records when each cycle starts; and for
// whole-thread tests and benchmarks a system clock that can jump and a loop that counts its runs.
//
// The wait never blocks: it moves the fake clock to the end of the wait, or to the moment of the
// next scripted action, which runs with the wake mutex released, as another thread would meanwhile.
// Single-threaded test use, but for CountingWorker.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "file_sync/worker/account_runtime.h"
#include "file_sync/worker/worker.h"
#include "platform/clock.h"
#include "platform/folder_lock_fake.h"
#include "platform/keychain.h"
#include "platform/trash.h"
#include "platform/watcher_fake.h"

namespace file_sync::testing {

namespace fs = std::filesystem;

class TempFolder {
 public:
  explicit TempFolder(const char* area = "worker") {
    std::string pattern = (fs::temp_directory_path() / (std::string("korvi-") + area + "-XXXXXX")).string();
    path_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  ~TempFolder() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline constexpr const char* kOrigin = "https://korvi.chat";

// The account of the fake service's workspace (id 1, "Workspace") and user (id 1), synced into
// `root` (not made here).
inline Account service_account(std::string api_base, fs::path root, std::int64_t device_id = 11) {
  Account a;
  a.device_id = device_id;
  a.api_base = std::move(api_base);
  a.workspace_id = 1;
  a.workspace_name = "Workspace";
  a.user_id = 1;
  a.user_name = "Tester";
  a.root = std::move(root);
  return a;
}

// Scripted moments of the fake time at which something happens "on another thread".
class WaitDriver {
 public:
  explicit WaitDriver(platform::FakeClock& clock) : clock_(clock) {}

  void at(platform::MonotonicTime when, std::function<void()> action) {
    auto it = actions_.begin();
    while (it != actions_.end() && it->when <= when) ++it;
    actions_.insert(it, Action{when, std::move(action)});
  }

  WaitFunction function() {
    return [this](SyncShared&, std::unique_lock<std::mutex>& lock, platform::Duration max) {
      const platform::MonotonicTime now = clock_.monotonic_now();
      if (!actions_.empty() && actions_.front().when <= now + max) {
        Action next = std::move(actions_.front());
        actions_.pop_front();
        if (next.when > now) clock_.advance(next.when - now);
        lock.unlock();
        next.action();
        lock.lock();
        return;
      }
      clock_.advance(max);
    };
  }

 private:
  struct Action {
    platform::MonotonicTime when;
    std::function<void()> action;
  };
  platform::FakeClock& clock_;
  std::deque<Action> actions_;
};

struct WorkerWorld {
  TempFolder data;
  TempFolder homes{"worker-roots"};
  std::shared_ptr<SyncShared> shared =
      std::make_shared<SyncShared>(data.path(), homes.path(), kOrigin, std::vector<Account>{});
  platform::FakeClock clock;
  WaitDriver driver{clock};
  platform::FakeKeychain keychain;
  platform::FakeWatcherFactory watchers;
  platform::FakeTrash trash;
  // Shared by every worker made with deps(), as by the processes of one computer.
  platform::FakeFolderLocks folder_locks;
  std::vector<std::string> diagnostics;  // the workers' lines for standard error

  // An account of workspace `workspace_id` whose sync folder is made below `homes`.
  Account account(std::int64_t workspace_id, std::int64_t device_id, std::string api_base = kOrigin) {
    Account a;
    a.device_id = device_id;
    a.api_base = std::move(api_base);
    a.workspace_id = workspace_id;
    a.workspace_name = "Workspace " + std::to_string(workspace_id);
    a.user_id = 7;
    a.user_name = "Ada";
    a.root = homes.path() / ("ws" + std::to_string(workspace_id));
    fs::create_directories(a.root);
    return a;
  }

  void set_accounts(std::vector<Account> accounts) { *shared->accounts.lock() = std::move(accounts); }

  WorkerDeps deps(AttemptFunction attempt = {}) {
    WorkerDeps d;
    d.clock = &clock;
    d.wait = driver.function();
    d.keychain = &keychain;
    d.trash = &trash;
    d.computer_name = [] { return std::string("Test Mac"); };
    d.watchers = &watchers;
    d.folder_locks = &folder_locks;
    d.diagnostic = [this](std::string_view line) { diagnostics.emplace_back(line); };
    d.attempt = std::move(attempt);
    return d;
  }

  // Seconds of fake time since the clock's start.
  double seconds() const {
    return std::chrono::duration<double>(clock.monotonic_now() - start_).count();
  }
  platform::MonotonicTime at_seconds(double s) const {
    return start_ + std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s));
  }

  AccountStatus status(std::int64_t workspace_id) {
    auto map = shared->status.lock();
    auto it = map->find(workspace_id);
    return it == map->end() ? AccountStatus{} : it->second;
  }

 private:
  platform::MonotonicTime start_ = clock.monotonic_now();
};

// The system's clock, which a test moves on so that a scheduled cycle comes at once. Both sides
// move, so that files written before a jump have settled after it, as they would have by then.
class JumpingClock final : public platform::Clock {
 public:
  platform::MonotonicTime monotonic_now() const override {
    return std::chrono::steady_clock::now() + platform::Duration(offset_.load());
  }
  int64_t unix_millis() const override {
    return platform::system_clock().unix_millis() +
           std::chrono::duration_cast<std::chrono::milliseconds>(platform::Duration(offset_.load())).count();
  }
  void sleep_for(platform::Duration d) override { platform::system_clock().sleep_for(d); }
  void jump(platform::Duration d) { offset_ += d.count(); }

 private:
  std::atomic<platform::Duration::rep> offset_{0};
};

// Polls `pred` until it holds or `deadline` has passed; whether it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The worker's loop on a thread of its own, counting its cycles and the engine runs of one account
// among them, for tests and benchmarks that watch the whole thread from outside. `clock` must be
// the clock of `deps`.
class CountingWorker {
 public:
  CountingWorker(std::shared_ptr<SyncShared> shared, WorkerDeps deps, JumpingClock& clock, RuntimeKey account)
      : shared_(std::move(shared)), clock_(clock) {
    thread_ = std::jthread([this, deps = std::move(deps), account = std::move(account)](std::stop_token stop) {
      Worker worker(shared_, deps);
      platform::MonotonicTime last_run = platform::MonotonicTime::min();
      while (!stop.stop_requested()) {
        worker.wait_for_cycle();
        if (stop.stop_requested()) return;
        worker.run_cycle();
        const auto it = worker.runtimes().find(account);
        if (it != worker.runtimes().end() && it->second.last_run && it->second.last_run->started != last_run) {
          last_run = it->second.last_run->started;
          ++engine_runs_;
        }
        ++cycles_;
      }
    });
  }
  ~CountingWorker() {
    thread_.request_stop();
    wake_sync(*shared_);
  }
  CountingWorker(const CountingWorker&) = delete;
  CountingWorker& operator=(const CountingWorker&) = delete;

  int cycles() const { return cycles_.load(); }
  int engine_runs() const { return engine_runs_.load(); }

  // Makes the scheduled cycle due now and waits until it has run; false when it did not within the
  // deadline.
  bool run_next_scheduled(std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const int done = cycles();
    {
      auto wake = shared_->wake.lock();  // so that the wait either sees the new time or is woken
      clock_.jump(kQuietInterval);
    }
    shared_->wake_signal.notify_all();
    return eventually([&] { return cycles() > done; }, deadline);
  }

 private:
  std::shared_ptr<SyncShared> shared_;
  JumpingClock& clock_;
  std::atomic<int> cycles_{0};
  std::atomic<int> engine_runs_{0};
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Waits for and runs `cycles` cycles; the fake time (seconds) at which each one started.
inline std::vector<double> run_cycles(Worker& worker, WorkerWorld& world, int cycles) {
  std::vector<double> starts;
  for (int i = 0; i < cycles; ++i) {
    worker.wait_for_cycle();
    starts.push_back(world.seconds());
    worker.run_cycle();
  }
  return starts;
}

}  // namespace file_sync::testing
