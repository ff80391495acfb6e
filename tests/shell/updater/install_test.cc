/*
 * Checks how a program's executable is replaced on disk and how the process then starts the new
 * one. The fixture builds a small program folder, and its tests compare the file's text, its mode
 * and the folder's listing after an install that succeeds and one that is denied. The remaining
 * tests need no folder: they cover finding the path of the running executable and executing a path
 * with given arguments.
 */
#include "shell/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "file_sync/settings/test_files.h"
#include "support/unprivileged.h"

namespace shell::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using file_sync::testing::read_text;

// Sorted because directory iteration has no defined order. The tests use it to show that an
// install leaves no extra file beside the executable.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A program folder with a stand-in executable "korvi", reachable by the unprivileged test user.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    folder_ = root_ / "bin";
    fs::create_directory(folder_);
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(folder_, fs::perms(0755));
    exe_ = folder_ / "korvi";
    file_sync::testing::write_text(exe_, "old program");
    fs::permissions(exe_, fs::perms(0755));
  }
  // Gives write permission back even if a test stopped early with the folder at 0555, since an
  // ordinary user could not delete the files in it otherwise.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(folder_, fs::perms(0755), ignored);
  }

  file_sync::testing::TempDir temp_;
  fs::path root_, folder_, exe_;
};

TEST_F(InstallTest, ReplacesTheExecutableWhileTheRunningImageStays) {
  // What a running process holds: the old file, which must stay as it was.
  const int running = ::open(exe_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  const mode_t old_mask = ::umask(077);  // the mode must not depend on the creation mask
  auto installed = install_executable(exe_, "new program");
  ::umask(old_mask);
  ASSERT_TRUE(installed) << installed.error();

  EXPECT_EQ(read_text(exe_), "new program");
  // Under the mask 077 a file merely created with 0755 would end up as 0700.
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"korvi"});
  char buffer[32] = {};
  // Both texts are 11 bytes long, so the length proves little; the content check below would catch
  // an overwrite in place, which this descriptor would see.
  EXPECT_EQ(::pread(running, buffer, sizeof buffer, 0), 11);
  EXPECT_EQ(std::string(buffer), "old program");
  ::close(running);
}

TEST_F(InstallTest, AFolderTheUserCannotWriteFailsAndChangesNothing) {
  fs::permissions(folder_, fs::perms(0555));
  // Root ignores the folder's permission bits, so the install has to run as an ordinary user to be
  // denied.
  const std::string seen = test_support::run_unprivileged([&] {
    auto installed = install_executable(exe_, "new program");
    return installed ? std::string("installed") : installed.error();
  });
  EXPECT_THAT(seen, HasSubstr("cannot install the update: the program's folder " + folder_.string() +
                              " is not writable by this user"));
  EXPECT_THAT(seen, HasSubstr("updates install only where the user can write the program's folder"));
  fs::permissions(folder_, fs::perms(0755));
  EXPECT_EQ(read_text(exe_), "old program");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"korvi"});
}

TEST(RunningExecutable, DropsTheDeletedMark) {
  // Linux adds this suffix to the /proc/self/exe link once the running file has been unlinked or
  // replaced.
  EXPECT_EQ(without_deleted_mark("/opt/korvi/korvi (deleted)"), fs::path("/opt/korvi/korvi"));
  EXPECT_EQ(without_deleted_mark("/opt/korvi/korvi"), fs::path("/opt/korvi/korvi"));
  auto self = running_executable();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(self->filename(), "test_shell_updater_install_test");
}

TEST(Restart, ExecsThePathWithTheOriginalArguments) {
  // A successful exec replaces the whole process, so it happens in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With sh -c, the argument after the command text becomes $0, so the shell exits with 7. If
    // the exec returns instead, the child ends with 99.
    const std::vector<std::string> args = {"sh", "-c", "exit $0", "7"};
    (void)exec_executable("/bin/sh", args);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // A failing exec returns to its caller, so this needs no child.
  auto failed = exec_executable("/nonexistent/korvi", std::vector<std::string>{"korvi"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("cannot restart into the update"));
}

}  // namespace
}  // namespace shell::updater
