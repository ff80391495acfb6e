// The worker thread with the engine, the service client, the fake service, a real sync folder and
// the real watcher. Waits for conditions with a deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <thread>

#include "file_sync/settings/state_file.h"
#include "file_sync/settings/token_store.h"
#include "file_sync/worker/worker.h"
#include "platform/folder_lock.h"
#include "support/fake_sync_service.h"
#include "worker_fixture.h"

namespace file_sync::testing {
namespace {

using namespace std::chrono_literals;
using test_support::Fault;

// The system's watchers, counting the folders they cover: a test that relies on a watcher waits
// until the worker has one, since the worker makes it only after the first attempt on the folder.
class CountingWatchers final : public platform::WatcherFactory {
 public:
  std::expected<std::unique_ptr<platform::FolderWatcher>, platform::Error> make_watcher(
      platform::WatchCallback callback) override {
    auto made = platform::system_watchers().make_watcher(std::move(callback));
    if (!made) return made;
    return std::make_unique<Counted>(std::move(*made), covered_);
  }
  int covered() const { return covered_.load(); }

 private:
  class Counted final : public platform::FolderWatcher {
   public:
    Counted(std::unique_ptr<platform::FolderWatcher> inner, std::atomic<int>& covered)
        : inner_(std::move(inner)), covered_(covered) {}
    std::expected<void, platform::Error> watch_recursive(const std::filesystem::path& folder) override {
      auto done = inner_->watch_recursive(folder);
      if (done) ++covered_;
      return done;
    }

   private:
    std::unique_ptr<platform::FolderWatcher> inner_;
    std::atomic<int>& covered_;
  };
  std::atomic<int> covered_{0};
};

class WorkerIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<SyncShared>(data_.path(), folders_.path(), service_.api_base(), std::vector<Account>{});
    account_ = service_account(service_.api_base(), folders_.path() / "Workspace");
    keychain_.set_password(kKeychainService, token_key(account_), service_.token());
    fs::create_directories(folders_.path() / "bin");
  }
  void TearDown() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      wake_sync(*shared_);
      thread_.join();
    }
  }
  void start() {
    WorkerDeps deps;
    deps.keychain = &keychain_;
    deps.diagnostic = [this](std::string_view line) {
      if (line.find("another process syncs") != std::string_view::npos) ++told_locked_;
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    deps.trash = &trash_;
    deps.computer_name = [] { return std::string("Test Computer"); };
    deps.watchers = &watchers_;
    thread_ = std::jthread([shared = shared_, deps](std::stop_token stop) { run_sync_worker(shared, deps, stop); });
  }
  // The worker's loop, counting; its clock jumps to the next scheduled cycle when asked.
  void start_counting() {
    WorkerDeps deps;
    deps.clock = &clock_;
    deps.keychain = &keychain_;
    deps.trash = &trash_;
    deps.computer_name = [] { return std::string("Test Computer"); };
    deps.watchers = &watchers_;
    // Where the test folder lies on an overlay or the like, the watcher still hears of what this
    // test does.
    deps.file_system_type = [](const fs::path&) -> std::expected<std::uint64_t, platform::Error> { return 0xEF53; };
    counting_.emplace(shared_, std::move(deps), clock_, runtime_key(account_));
  }
  void set_accounts(std::vector<Account> accounts) { *shared_->accounts.lock() = std::move(accounts); }
  std::optional<AccountStatus> status() {
    auto map = shared_->status.lock();
    auto it = map->find(account_.workspace_id);
    return it == map->end() ? std::nullopt : std::optional(it->second);
  }
  bool idle_with_time() {
    auto s = status();
    return s && s->state == AccountState::kIdle && s->last_synced_at;
  }

  TempFolder data_{"worker-data"};
  TempFolder folders_{"worker-home"};
  test_support::FakeSyncService service_;
  platform::FakeKeychain keychain_;
  platform::FakeTrash trash_{folders_.path() / "bin"};
  CountingWatchers watchers_;
  std::shared_ptr<SyncShared> shared_;
  Account account_;
  std::jthread thread_;
  JumpingClock clock_;
  std::optional<CountingWorker> counting_;
  std::atomic<int> told_locked_{0};  // the lines saying another process syncs the folder
};

TEST_F(WorkerIntegrationTest, SyncsByItselfOnLocalChangesAndOnRequest) {
  const std::int64_t docs = service_.add_folder("Docs");
  service_.add_file("hello.txt", "hello", docs);
  set_accounts({account_});
  start();

  // The first cycle runs at once and brings the workspace down.
  ASSERT_TRUE(eventually([&] { return fs::exists(account_.root / "Docs" / "hello.txt"); }));
  ASSERT_TRUE(eventually([&] { return idle_with_time(); }));
  EXPECT_EQ(status()->synced_files, 1u);
  // The state is saved right after the status is written.
  EXPECT_TRUE(eventually([&] { return fs::exists(state_file_path(data_.path(), account_)); }));

  // A file written and closed here, once the folder is watched, reaches the service a few seconds
  // after it settles, long before the 30-second schedule.
  ASSERT_TRUE(eventually([&] { return watchers_.covered() > 0; }));
  const auto written = std::chrono::steady_clock::now();
  std::ofstream(account_.root / "Docs" / "local.txt") << "from this computer";
  ASSERT_TRUE(eventually([&] { return service_.file_at("Docs/local.txt").has_value(); }, 25s));
  EXPECT_LT(std::chrono::steady_clock::now() - written, 20s);
  EXPECT_EQ(service_.file_at("Docs/local.txt")->content, "from this computer");

  // A file added at the service arrives with the next requested cycle.
  service_.add_file("remote.txt", "from korvi");
  wake_sync(*shared_);
  ASSERT_TRUE(eventually([&] { return fs::exists(account_.root / "remote.txt"); }, 15s));
}

// The first run comes before the folder is watched, so the next one runs too; then the cycles at
// rest do without the engine, and a local change is still synced a settle time after it is made.
TEST_F(WorkerIntegrationTest, AtRestTheEngineStopsAfterTheFirstQuietCycleAndLocalChangesStillGoUp) {
  service_.add_file("hello.txt", "hello");
  set_accounts({account_});
  start_counting();
  ASSERT_TRUE(eventually([&] { return counting_->cycles() == 1 && watchers_.covered() > 0 && idle_with_time(); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(counting_->run_next_scheduled());
  EXPECT_EQ(counting_->cycles(), 4);
  EXPECT_EQ(counting_->engine_runs(), 2);
  EXPECT_TRUE(idle_with_time());

  const auto written = std::chrono::steady_clock::now();
  std::ofstream(account_.root / "local.txt") << "from this computer";
  ASSERT_TRUE(eventually([&] { return service_.file_at("local.txt").has_value(); }, 30s));
  // 2 s for the change to settle, and at most one cycle more while the file itself settles; the
  // rest is room for a busy machine (the schedule's clock is the test's, so only a watcher that
  // woke the worker gets the file up at all before the deadline).
  EXPECT_LT(std::chrono::steady_clock::now() - written, 2s + busy_interval(1) + 12s);
  EXPECT_TRUE(eventually([&] { return counting_->engine_runs() >= 3; }));  // once that cycle has ended
}

// A sync folder that vanished is made again and starts from nothing: the workspace comes down
// again and nothing is deleted at the service.
TEST_F(WorkerIntegrationTest, VanishedSyncFolderIsMadeAgainWithoutDeletions) {
  const std::int64_t docs = service_.add_folder("Docs");
  service_.add_file("a.txt", "a", docs);
  service_.add_file("b.txt", "b");
  set_accounts({account_});
  start();
  ASSERT_TRUE(eventually([&] { return idle_with_time() && status()->synced_files == 2; }));
  fs::remove_all(account_.root);
  service_.clear_calls();
  wake_sync(*shared_);
  ASSERT_TRUE(eventually([&] {
    return fs::exists(account_.root / "Docs" / "a.txt") && fs::exists(account_.root / "b.txt") && idle_with_time() &&
           status()->synced_files == 2;
  }));
  for (const std::string& call : service_.api_calls()) EXPECT_FALSE(call.starts_with("DELETE")) << call;
  EXPECT_EQ(service_.files().size(), 2u);
}

// A sync folder removed and made anew while an attempt waits for the service is another folder:
// the process that locked the new one meanwhile syncs it, and this one leaves it alone.
TEST_F(WorkerIntegrationTest, AFolderMadeAnewWhileTheServiceIsAskedIsLeftToTheProcessThatLockedIt) {
  service_.add_file("a.txt", "a");
  set_accounts({account_});
  start();
  ASSERT_TRUE(eventually([&] { return idle_with_time() && status()->synced_files == 1; }));
  // The next tree request is answered after 2 s.
  service_.add_fault({.method = "GET", .path = "/api/documents-sync/v1/tree*"}, Fault::too_many("2"));
  service_.clear_calls();
  wake_sync(*shared_);
  ASSERT_TRUE(eventually([&] { return !service_.api_calls().empty(); }));
  fs::remove_all(account_.root);
  fs::create_directory(account_.root);
  std::ofstream(account_.root / "mine.txt") << "the other process's";
  auto other = platform::system_folder_locks().try_lock(account_.root, data_.path());
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE(eventually([&] { return told_locked_.load() > 0; }));
  std::vector<std::string> names;
  for (const auto& file : service_.files()) names.push_back(file.name);
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  std::vector<std::string> local;
  for (const auto& item : fs::directory_iterator(account_.root)) local.push_back(item.path().filename().string());
  EXPECT_EQ(local, std::vector<std::string>{"mine.txt"});
}

TEST_F(WorkerIntegrationTest, PausingEndsTheRunAndARemovedAccountSavesNothing) {
  // The download of big.bin is told to wait 3 s, so the run is still busy when the account is turned off.
  // The engine asks to stop before the next file.
  service_.add_file("big.bin", std::string(1000, 'b'));
  service_.add_file("second.txt", "2");
  service_.add_fault({.path = "/content/*", .storage = true}, Fault::too_many("3"));
  set_accounts({account_});
  start();
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return s && s->current == "big.bin";
  }));
  set_accounts({});
  fs::remove(state_file_path(data_.path(), account_));
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return s && s->state == AccountState::kPaused;
  }));
  EXPECT_FALSE(fs::exists(state_file_path(data_.path(), account_)));

  // Turned on again but paused: the status says paused and nothing runs.
  Account paused = account_;
  paused.paused = true;
  set_accounts({paused});
  service_.clear_calls();
  wake_sync(*shared_);
  ASSERT_TRUE(eventually([&] { return status()->state == AccountState::kPaused && !status()->current; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(service_.api_calls().empty());
}

}  // namespace
}  // namespace file_sync::testing
