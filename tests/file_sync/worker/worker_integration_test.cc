// The worker thread with the engine, the service client, the fake service, a real sync folder and
// the real watcher. Waits for conditions with a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "file_sync/settings/state_file.h"
#include "file_sync/settings/token_store.h"
#include "file_sync/worker/worker.h"
#include "support/fake_sync_service.h"
#include "worker_fixture.h"

namespace file_sync::testing {
namespace {

using namespace std::chrono_literals;
using test_support::Fault;

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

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
    deps.trash = &trash_;
    deps.computer_name = [] { return std::string("Test Computer"); };
    thread_ = std::jthread([shared = shared_, deps](std::stop_token stop) { run_sync_worker(shared, deps, stop); });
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
  std::shared_ptr<SyncShared> shared_;
  Account account_;
  std::jthread thread_;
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
  EXPECT_TRUE(fs::exists(state_file_path(data_.path(), account_)));

  // A file written and closed here reaches the service a few seconds after it settles, long before
  // the 30-second schedule.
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
