/*
 * Checks that save_sync_state writes a state file only while the given account is still
 * configured, and that a failed write becomes a problem in the status map. The account is looked
 * up under the accounts lock, which is released before the status lock is taken to record a
 * failure. The tests cause failures by putting files or folders in the way, then inspect both the
 * disk and the shared status.
 */
#include "file_sync/settings/save_state.h"

#include <gtest/gtest.h>

#include <future>

#include "file_sync/settings/state_file.h"
#include "test_files.h"

namespace file_sync {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Workspace 12 is also the key under which problems() looks up the status.
Account make_account() {
  Account a;
  a.device_id = 7;
  a.api_base = "https://api.korvi.example/api";
  a.workspace_id = 12;
  a.user_id = 34;
  a.root = "/r";
  return a;
}

SyncState some_state() {
  SyncState s;
  s.last_synced_at = 5;
  s.files[1] = FileState{std::nullopt, "a", "a", 1, 2, 3, std::nullopt, std::nullopt};
  return s;
}

class SaveStateTest : public ::testing::Test {
 protected:
  SaveStateTest()
      : shared_(dir_.path(), dir_.path(), "https://app.korvi.example", {make_account()}) {}
  std::filesystem::path path() const { return state_file_path(dir_.path(), make_account()); }
  // An account with no status entry gives an empty list, because at() would throw for a key that
  // is absent.
  std::vector<Problem> problems() {
    auto status = shared_.status.copy();
    return status.contains(12) ? status.at(12).problems : std::vector<Problem>{};
  }

  // Must stay declared before shared_: members are built in this order, and the constructor passes
  // the folder's path on to shared_.
  TempDir dir_;
  SyncShared shared_;
};

TEST_F(SaveStateTest, WritesTheCompactTextForAConfiguredAccount) {
  save_sync_state(shared_, make_account(), some_state(), path());
  EXPECT_EQ(read_text(path()), sync_state_text(some_state()));
  EXPECT_FALSE(std::filesystem::exists(path().string() + ".tmp"));
  EXPECT_TRUE(shared_.status.copy().empty()) << "a save that worked records nothing";

  // This copy keeps its paused flag false while the configured account is set to true. The save
  // still goes through, so the flag takes no part in the match.
  Account paused = make_account();
  (*shared_.accounts.lock())[0].paused = true;  // paused or not, it is configured
  SyncState changed = some_state();
  changed.last_synced_at = 6;
  save_sync_state(shared_, paused, changed, path());
  EXPECT_EQ(load_sync_state(path()), changed);
}

TEST_F(SaveStateTest, AnAccountThatIsGoneWritesAndRecordsNothing) {
  // The plus sign turns each lambda into a plain function pointer, giving the list one element
  // type. One changes the device id, the other adds a slash to the address; either difference is
  // enough for the account to count as gone.
  for (auto change :
       {+[](Account& a) { a.device_id = 8; }, +[](Account& a) { a.api_base += "/"; }}) {
    Account other = make_account();
    change(other);
    save_sync_state(shared_, other, some_state(), path());
  }
  shared_.accounts.lock()->clear();
  save_sync_state(shared_, make_account(), some_state(), path());
  // Not even the folder for state files is made when there is nothing to save.
  EXPECT_FALSE(std::filesystem::exists(path().parent_path()));
  EXPECT_TRUE(shared_.status.copy().empty());
}

TEST_F(SaveStateTest, EachFailureAppendsOneLocalProblemAndKeepsTheOldFile) {
  (*shared_.status.lock())[12].problems = {{"x", "too_large", "earlier"}};
  // A plain file under the folder's name makes both saves fail. Each adds one problem after the
  // earlier one, so the list grows from 1 to 3.
  write_text(dir_.path() / "file-sync", "a file where the folder should be");
  save_sync_state(shared_, make_account(), some_state(), path());
  save_sync_state(shared_, make_account(), some_state(), path());
  const auto list = problems();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].message, "earlier");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(list[i].path, "");
    EXPECT_EQ(list[i].code, "local");
    EXPECT_FALSE(list[i].message.empty());
  }

  // A folder in the way of the rename: the old state file's place is kept as it was.
  TempDir other;
  SyncShared shared(other.path(), other.path(), "https://app.korvi.example", {make_account()});
  const auto target = state_file_path(other.path(), make_account());
  // The target is itself a folder with something in it, so no file can be renamed over it.
  std::filesystem::create_directories(target / "x");
  save_sync_state(shared, make_account(), some_state(), target);
  EXPECT_TRUE(std::filesystem::is_directory(target / "x"));
  EXPECT_EQ(shared.status.copy().at(12).problems.size(), 1u);
}

TEST_F(SaveStateTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  write_text(dir_.path() / "outside", "precious");
  std::filesystem::create_directories(path().parent_path());
  // The link takes the temporary name; writing through it would destroy the file outside.
  std::filesystem::create_symlink(dir_.path() / "outside", path().string() + ".tmp");
  save_sync_state(shared_, make_account(), some_state(), path());
  EXPECT_EQ(read_text(dir_.path() / "outside"), "precious");
  EXPECT_EQ(load_sync_state(path()), some_state());
}

// The failure is recorded only after the accounts lock is released: with the status lock held
// elsewhere, a failing save must still let others take the accounts lock.
TEST_F(SaveStateTest, StatusLockIsTakenOnlyAfterTheAccountsLock) {
  write_text(dir_.path() / "file-sync", "in the way");
  std::promise<void> save_done;
  // Held from before the saver starts, so the failing save cannot finish recording its problem.
  auto status = shared_.status.lock();
  std::thread saver([&] {
    save_sync_state(shared_, make_account(), some_state(), path());
    save_done.set_value();
  });
  // While the saver waits for `status`, `accounts` must be free.
  auto accounts_free =
      std::async(std::launch::async, [&] { return shared_.accounts.copy().size(); });
  ASSERT_EQ(accounts_free.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(accounts_free.get(), 1u);
  // Has to come before the join: the saver needs this lock to finish, and problems() takes it
  // again afterwards.
  status.unique_lock().unlock();
  saver.join();
  EXPECT_EQ(problems().size(), 1u);
}

}  // namespace
}  // namespace file_sync
