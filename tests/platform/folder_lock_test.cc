#include "platform/folder_lock.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/folder_lock_fake.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvi-folder-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    fs::create_directories(base_ / "a");
    fs::create_directories(base_ / "b");
  }
  void TearDown() override {
    simulate_folder_locks_refused(false);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

struct SystemCase {
  static FolderLocks& locks() { return system_folder_locks(); }
};
struct FakeCase {
  static FolderLocks& locks() {
    static FakeFolderLocks fake;
    return fake;
  }
};

template <typename T>
class FolderLockContract : public Folders {};
using Implementations = ::testing::Types<SystemCase, FakeCase>;
TYPED_TEST_SUITE(FolderLockContract, Implementations);

// The first holder keeps the folder, also through another path to it, until it lets go; other
// folders are free meanwhile, and a folder that is not there is no lock.
TYPED_TEST(FolderLockContract, OneHolderAtATime) {
  FolderLocks& locks = TypeParam::locks();
  const fs::path data = this->base_ / "data";
  auto first = locks.try_lock(this->base_ / "a", data);
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(*first, nullptr);
  auto again = locks.try_lock(this->base_ / "b" / ".." / "a", data);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, nullptr);
  auto other = locks.try_lock(this->base_ / "b", data);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, nullptr);
  first->reset();
  auto after = locks.try_lock(this->base_ / "a", data);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, nullptr);
  auto missing = locks.try_lock(this->base_ / "missing", data);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

// A lock holds the folder it was taken on, not its name: once that folder is removed and another
// is made under the name, the lock holds neither, and the new folder is free to lock.
TYPED_TEST(FolderLockContract, AFolderMadeAnewIsAnotherFolder) {
  FolderLocks& locks = TypeParam::locks();
  const fs::path data = this->base_ / "data";
  const fs::path folder = this->base_ / "a";
  auto first = locks.try_lock(folder, data);
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(*first, nullptr);
  EXPECT_TRUE((*first)->holds(this->base_ / "b" / ".." / "a"));
  EXPECT_FALSE((*first)->holds(this->base_ / "b"));
  fs::remove(folder);
  EXPECT_FALSE((*first)->holds(folder));
  fs::create_directory(folder);
  EXPECT_FALSE((*first)->holds(folder));
  auto anew = locks.try_lock(folder, data);
  ASSERT_TRUE(anew.has_value());
  ASSERT_NE(*anew, nullptr);
  EXPECT_TRUE((*anew)->holds(folder));
}

// Where the file system takes no lock on a folder, a lock file in the fallback folder stands in,
// named by the folder's device and inode, and keeps the folder to one holder all the same.
TEST_F(Folders, ALockFileStandsInWhereTheFolderTakesNoLock) {
  simulate_folder_locks_refused(true);
  const fs::path data = base_ / "data";
  auto first = system_folder_locks().try_lock(base_ / "a", data);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_NE(*first, nullptr);
  int files = 0;
  for (const auto& item : fs::directory_iterator(data)) {
    EXPECT_TRUE(item.path().filename().string().starts_with("sync-folder-")) << item.path();
    EXPECT_EQ(item.path().extension(), ".lock");
    ++files;
  }
  EXPECT_EQ(files, 1);
  auto again = system_folder_locks().try_lock(base_ / "a", data);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, nullptr);
  first->reset();
  auto after = system_folder_locks().try_lock(base_ / "a", data);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, nullptr);
}

}  // namespace
}  // namespace platform
