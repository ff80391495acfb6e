// The hidden files office downloads arrive in: their name and its owner as a pair, and the
// start-up clear-up of the download folder, which takes only what a process that ended left.
#include "download/temp_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_home.h"

namespace download {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;
using ::testing::UnorderedElementsAreArray;

TEST(TempDownloadName, OwnerIsReadFromExactlyTheNamesMade) {
  EXPECT_EQ(temp_download_name(4242, 7), ".korvi-download-4242-7");
  EXPECT_EQ(temp_download_owner(temp_download_name(4242, 18446744073709551615u)), 4242);
  for (const char* name : {".korvi-download-4242", ".korvi-download-4242-7-1", ".korvi-download-4242-7.txt",
                           ".korvi-download-x-7", ".korvi-download--7", "korvi-download-4242-7",
                           ".korvi-download-4242-7 (1)", ".~korvi-4242-7-1", "export.txt"}) {
    EXPECT_EQ(temp_download_owner(name), std::nullopt) << name;
  }
}

// A download folder with a file under each name, the user's and those of downloads: what the
// clear-up keeps and what it takes. Process 30 has ended, 31 runs, 7 is this one.
class RemoveLeftoverDownloadsTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  fs::path folder = home.downloads();

  static bool running(std::int64_t pid) { return pid == 31; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    return out;
  }
};

TEST_F(RemoveLeftoverDownloadsTest, TakesOnlyTheFilesOfProcessesThatEnded) {
  const std::vector<std::string> removed = {".korvi-download-30-0", ".korvi-download-30-18446744073709551615"};
  const std::vector<std::string> kept = {
      ".korvi-download-31-0",         // a running process's, still arriving
      ".korvi-download-7-0",          // this process's own
      ".korvi-download-30-1.txt",     // names of a like form are the user's
      ".korvi-download-30",           ".korvi-download-30-1-2", ".korvi-download-30-", ".korvi-download-notes",
      "korvi-download-30-3",          ".Korvi-download-30-4",   ".korvi-download-30-5 (1)",
      ".~korvi-30-1-2",               "export.txt",
  };
  for (const auto& name : removed) write_text(folder / name, "part");
  for (const auto& name : kept) write_text(folder / name, "whole");
  remove_leftover_downloads(folder, 7, running);
  EXPECT_THAT(names(), UnorderedElementsAreArray(kept));
  for (const auto& name : kept) EXPECT_EQ(read_text(folder / name), "whole") << name;
}

// Under the name of a leftover, only a regular file is one: a folder stays with what it holds, a
// link stays and so does the file it points to, even when that is a leftover's name elsewhere.
TEST_F(RemoveLeftoverDownloadsTest, NeitherFollowsNorTakesALinkOrAFolder) {
  write_text(folder / ".korvi-download-30-0" / "inside.txt", "the user's");
  const fs::path elsewhere = home.path() / "elsewhere";
  write_text(elsewhere / ".korvi-download-30-9", "the user's too");
  fs::create_symlink(elsewhere / ".korvi-download-30-9", folder / ".korvi-download-30-1");
  fs::create_directory_symlink(elsewhere, folder / ".korvi-download-30-2");
  fs::create_symlink(folder / "nothing", folder / ".korvi-download-30-3");
  remove_leftover_downloads(folder, 7, running);
  EXPECT_THAT(names(), UnorderedElementsAreArray({".korvi-download-30-0", ".korvi-download-30-1",
                                                  ".korvi-download-30-2", ".korvi-download-30-3"}));
  EXPECT_EQ(read_text(folder / ".korvi-download-30-0" / "inside.txt"), "the user's");
  EXPECT_EQ(read_text(elsewhere / ".korvi-download-30-9"), "the user's too");
}

// The system is asked by default: a process that has ended (a child waited for) is one.
TEST_F(RemoveLeftoverDownloadsTest, AsksTheSystemWhichProcessesRun) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string ended = temp_download_name(child, 0);
  const std::string live = temp_download_name(::getppid(), 0);
  write_text(folder / ended, "part");
  write_text(folder / live, "part");
  remove_leftover_downloads(folder, ::getpid());
  EXPECT_THAT(names(), UnorderedElementsAreArray({live}));
}

// A missing folder is not made.
TEST_F(RemoveLeftoverDownloadsTest, LeavesAMissingFolderMissing) {
  remove_leftover_downloads(folder, 7, running);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace download
