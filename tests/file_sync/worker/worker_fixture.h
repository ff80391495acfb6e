// What the worker tests share: a SyncShared over a fresh data folder, the worker's injected pieces
// (a fake clock with a wait that the test drives, a fake key store, fake watchers, a recording
// Trash), accounts to put into the list, and a runner that records when each cycle starts.
//
// The wait never blocks: it moves the fake clock to the end of the wait, or to the moment of the
// next scripted action, which runs with the wake mutex released, as another thread would meanwhile.
// Single-threaded test use.
#pragma once

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "file_sync/worker/worker.h"
#include "platform/clock.h"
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
