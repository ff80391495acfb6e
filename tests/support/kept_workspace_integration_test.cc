// The fake service's kept workspace, as the development run's stand-in keeps it between runs: a
// service made again on the folder is the same service to a client, and a sync folder whose saved
// state came from the first finds nothing to send or take against the second.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_sync/api/http_sync_api.h"
#include "file_sync/engine/run_account.h"
#include "file_sync/settings/state_file.h"
#include "platform/clock.h"
#include "platform/trash.h"
#include "support/fake_sync_service.h"
#include "support/temp_home.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

constexpr std::int64_t kNow = 1714745220000;

class KeptWorkspace : public ::testing::Test {
 protected:
  KeptWorkspace() {
    fs::create_directories(root_);
    settings_.clock = &clock_;
    settings_.trash = file_sync::trash_function(trash_);
  }

  FakeSyncService::Options kept(bool afresh = false) const {
    FakeSyncService::Options options;
    options.keep_in = home_.path() / "workspace";
    options.start_afresh = afresh;
    return options;
  }

  // One engine run against `service` as the worker makes it: the tree first, then the run.
  void sync(FakeSyncService& service) {
    file_sync::HttpSyncApi api(service.api_base(), service.token());
    auto tree = api.fetch_tree(std::nullopt);
    ASSERT_TRUE(tree) << file_sync::error_message(tree.error());
    clock_.advance(std::chrono::seconds(5));
    file_sync::RunContext ctx;
    ctx.root = root_;
    ctx.api = &api;
    ctx.state = &state_;
    ctx.settings = &settings_;
    ctx.memory = &memory_;
    for (const auto& folder : tree->folders) ctx.remote_folders[folder.id] = folder;
    for (const auto& file : tree->files) ctx.remote_files[file.id] = file;
    auto outcome = file_sync::run_account(std::move(ctx));
    ASSERT_TRUE(outcome) << file_sync::error_message(outcome.error());
    EXPECT_THAT(outcome->problems, IsEmpty());
  }

  // A change on this computer, made a minute before the run's clock so that it has settled.
  void write(const std::string& rel, const std::string& content) {
    const fs::path path = root_ / rel;
    write_text(path, content);
    const std::int64_t at = clock_.unix_millis() - 60'000;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {at / 1000, (at % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::map<std::string, std::string> disk() const {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root_)) {
      if (item.is_regular_file()) out[fs::relative(item.path(), root_).string()] = read_text(item.path());
    }
    return out;
  }
  // The calls that change the workspace.
  static std::vector<std::string> changes(const FakeSyncService& service) {
    std::vector<std::string> out;
    for (const std::string& call : service.api_calls()) {
      if (!call.starts_with("GET ")) out.push_back(call);
    }
    return out;
  }

  TempHome home_;
  fs::path root_ = home_.path() / "Korvi";
  platform::FakeClock clock_{kNow};
  platform::FakeTrash trash_;  // records only
  file_sync::EngineSettings settings_;
  file_sync::SyncState state_;
  file_sync::EngineMemory memory_;
};

TEST_F(KeptWorkspace, ASyncedFolderFindsNothingToDoWhenTheServiceAndTheApplicationStartAgain) {
  std::string saved_state;
  std::map<std::string, std::string> synced;
  {
    FakeSyncService service(kept());
    EXPECT_FALSE(service.restored());
    const auto welcome = service.add_folder("Welcome");
    service.add_file("Read me.txt", "read me\n", welcome);
    service.add_file("Notes.md", "# Notes\n");
    service.add_file("Old.txt", "old\n");
    sync(service);
    // What a user tries: a file added, one edited, one deleted, a folder made, on this computer.
    write("Mine.txt", "my own file\n");
    write("Notes.md", "# Notes\n\nmy edit\n");
    write("Drafts/Draft.txt", "draft\n");
    fs::remove(root_ / "Old.txt");
    for (int i = 0; i < 3; ++i) sync(service);
    ASSERT_TRUE(service.file_at("Mine.txt"));
    ASSERT_EQ(service.file_at("Notes.md")->content, "# Notes\n\nmy edit\n");
    ASSERT_FALSE(service.file_at("Old.txt"));
    synced = disk();
    saved_state = file_sync::sync_state_text(state_);
  }

  FakeSyncService again(kept());
  EXPECT_TRUE(again.restored());
  auto state = file_sync::parse_sync_state(saved_state);
  ASSERT_TRUE(state) << state.error().to_string();
  state_ = *state;
  memory_ = {};
  sync(again);
  EXPECT_THAT(changes(again), IsEmpty());
  EXPECT_THAT(trash_.requests(), IsEmpty());
  EXPECT_EQ(disk(), synced);
  EXPECT_EQ(file_sync::sync_state_text(state_), saved_state);
}

TEST_F(KeptWorkspace, TheServiceMadeAgainIsTheSameServiceToAClient) {
  file_sync::Tree before;
  std::int64_t gone = 0;
  {
    FakeSyncService service(kept());
    const auto docs = service.add_folder("Docs");
    const auto a = service.add_file("a.txt", "one", docs);
    service.update_file(a, "two");
    service.add_file("b.bin", std::string("\0\xff\n", 3));
    gone = service.add_file("gone.txt", "restore me");
    service.delete_file(gone);
    file_sync::HttpSyncApi api(service.api_base(), service.token());
    auto tree = api.fetch_tree(std::nullopt);
    ASSERT_TRUE(tree);
    before = *tree;
  }

  FakeSyncService again(kept());
  file_sync::HttpSyncApi api(again.api_base(), again.token());
  auto tree = api.fetch_tree(std::nullopt);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->folders, before.folders);
  EXPECT_EQ(tree->files, before.files);
  // Stamps go on from the same count: nothing changed, so a client's cached tree still holds.
  EXPECT_EQ(tree->stamp, before.stamp);
  EXPECT_EQ(again.file_at("Docs/a.txt")->content, "two");
  EXPECT_EQ(again.file_at("b.bin")->content, std::string("\0\xff\n", 3));
  // Ids go on from where they stopped, and a deletion stays restorable.
  EXPECT_GT(again.add_folder("New"), gone);
  auto restored = api.restore_batch({gone}, {});
  ASSERT_TRUE(restored);
  EXPECT_THAT(restored->files, IsEmpty());
  EXPECT_EQ(again.file_at("gone.txt")->content, "restore me");
}

TEST_F(KeptWorkspace, OneServiceAtATimeAndAnUnreadableWorkspaceIsLeftAsItIs) {
  {
    FakeSyncService first(kept());
    first.add_file("a.txt", "a");
    try {
      FakeSyncService second(kept());
      ADD_FAILURE() << "a second service kept its workspace in the same folder";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::operation_would_block) << e.what();
    }
  }
  {
    FakeSyncService afresh(kept(/*afresh=*/true));
    EXPECT_FALSE(afresh.restored());
    EXPECT_THAT(afresh.files(), IsEmpty());
    afresh.add_file("b.txt", "b");
  }
  const fs::path file = home_.path() / "workspace" / "workspace.json";
  std::ofstream(file, std::ios::app) << "not json";
  EXPECT_THROW(FakeSyncService{kept()}, std::runtime_error);
  // Still there for a look (or for starting afresh on purpose).
  const std::string text = read_text(file);
  EXPECT_THAT(text, ::testing::EndsWith("not json"));
  EXPECT_NE(text.find("\"b.txt\""), std::string::npos);
}

}  // namespace
}  // namespace test_support
