/*
 * Runs one set of checks on the real trash and on the fake, then tests the fake's records and the
 * real trash's error text. A case struct supplies an implementation through make() and the folder
 * where its trashed items land through bin(), and the typed tests use only these two. Files and
 * bins sit under the shared TrashHome::base, so the tests work in separate subfolders and compare
 * bin counts before and after.
 */
#include "platform/trash.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

// One temporary home for the whole program: GLib reads HOME and XDG_DATA_HOME once, so they are set
// before any test runs, and the Trash lands in this folder, on the same file system as the items.
class TrashHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvi-trash-XXXXXX").string();
    base = mkdtemp(pattern.data());
    fs::create_directories(base / "data");
    setenv("HOME", base.c_str(), 1);
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // Empty until SetUp runs, so paths built from it must be computed inside functions, not in
  // namespace-scope constants.
  static inline fs::path base;
};

// Initialised before main, so the environment is registered before the tests start. GoogleTest
// takes ownership of the pointer.
const auto* const home = ::testing::AddGlobalTestEnvironment(new TrashHome);

fs::path make_file(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
  return path;
}

std::size_t count_items(const fs::path& folder) {
  std::error_code ec;
  // A bin that does not exist yet counts as empty, as it may before the first item is trashed.
  if (!fs::exists(folder, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The real Trash and the fake keep the same contract.
struct GioCase {
  static std::unique_ptr<Trash> make() { return std::make_unique<GioTrash>(); }
  static fs::path bin() { return TrashHome::base / "data" / "Trash" / "files"; }
};
struct FakeCase {
  static std::unique_ptr<Trash> make() {
    fs::create_directories(bin());
    return std::make_unique<FakeTrash>(bin());
  }
  static fs::path bin() { return TrashHome::base / "fake-bin"; }
};

template <typename T>
class TrashContract : public ::testing::Test {};
using Implementations = ::testing::Types<GioCase, FakeCase>;
TYPED_TEST_SUITE(TrashContract, Implementations);

TYPED_TEST(TrashContract, MovesFilesAndFoldersAway) {
  auto trash = TypeParam::make();
  const fs::path sync = TrashHome::base / "sync";
  const fs::path file = make_file(sync / "a.txt");
  make_file(sync / "Folder" / "inner.txt");
  fs::create_directories(sync / "sub");
  const std::size_t before = count_items(TypeParam::bin());

  ASSERT_TRUE(trash->move_to_trash(file).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  // The path goes through sub/.. and must still trash Folder itself. sub has to exist for the
  // system to resolve it.
  ASSERT_TRUE(trash->move_to_trash(sync / "sub" / ".." / "Folder").has_value());
  EXPECT_FALSE(fs::exists(sync / "Folder"));
  EXPECT_EQ(count_items(TypeParam::bin()), before + 2);
}

TYPED_TEST(TrashContract, TrashesALinkNotItsTarget) {
  auto trash = TypeParam::make();
  const fs::path target = make_file(TrashHome::base / "target.txt");
  const fs::path link = TrashHome::base / "sync2" / "link";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  ASSERT_TRUE(trash->move_to_trash(link).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target));
}

TYPED_TEST(TrashContract, FailuresTouchNothing) {
  auto trash = TypeParam::make();
  const std::string prefix = "Error during a `trash` operation: ";
  for (const fs::path& path : {TrashHome::base / "no-such-folder" / "x", fs::path("/")}) {
    const auto result = trash->move_to_trash(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_TRUE(result.error().to_string().starts_with(prefix)) << result.error().to_string();
    EXPECT_EQ(result.error().kind, ErrorKind::kIo);
  }
}

TEST(FakeTrash, RecordsAndRefuses) {
  FakeTrash trash;  // records only
  const fs::path file = make_file(TrashHome::base / "kept" / "a.txt");
  trash.refuse_path(file);
  const auto refused = trash.move_to_trash(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("'" + file.string() + "'"), std::string::npos);
  EXPECT_TRUE(fs::exists(file));
  const fs::path other = make_file(TrashHome::base / "kept" / "b.txt");
  EXPECT_TRUE(trash.move_to_trash(other).has_value());
  EXPECT_TRUE(fs::exists(other));  // without a bin the fake only records
  // A refused path is still recorded as a request, but only the accepted one appears in moved().
  EXPECT_EQ(trash.requests(), (std::vector<fs::path>{file, other}));
  EXPECT_EQ(trash.moved(), std::vector<fs::path>{other});
}

TEST(GioTrash, RefusalNamesThePathInApostrophes) {
  // A root-owned file in a root-owned folder, trashed by an unprivileged user. As a normal user,
  // a folder without write permission stands in.
  const fs::path folder = TrashHome::base / "locked";
  const fs::path file = make_file(folder / "a \"quoted\" name.txt");
  // mkdtemp creates the base with mode 0700, which would stop user 65534 from reaching the file at
  // all.
  chmod(TrashHome::base.c_str(), 0755);
  // Taking a file out of a folder needs write permission on the folder, so 0555 blocks the move
  // whatever the file's own mode is.
  chmod(folder.c_str(), 0555);
  std::string text;
  if (geteuid() == 0) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string out = "setuid failed";
      // The group goes first: after setuid the process no longer has the right to change it.
      if (setgid(65534) == 0 && setuid(65534) == 0) {
        const auto result = GioTrash().move_to_trash(file);
        out = result ? "moved" : result.error().to_string();
      }
      (void)!write(fds[1], out.data(), out.size());
      // _exit skips the exit handlers and stdio buffers inherited from the parent, and keeps the
      // child out of the remaining tests.
      _exit(0);
    }
    // With this write end still open in the parent, read would never return 0 and the loop below
    // would hang.
    close(fds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
  } else {
    const auto result = GioTrash().move_to_trash(file);
    text = result ? "moved" : result.error().to_string();
  }
  // Write permission is restored so that the teardown can remove the file when not running as
  // root.
  chmod(folder.c_str(), 0755);
  EXPECT_TRUE(text.starts_with("Error during a `trash` operation: Unknown { description: \"While deleting '"))
      << text;
  // The path stands inside a double-quoted description, so both quotes in the name are expected
  // with a backslash before them, while the folder part appears unchanged.
  EXPECT_NE(text.find(folder.string() + "/a \\\"quoted\\\" name.txt'"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\" }")) << text;
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace platform
