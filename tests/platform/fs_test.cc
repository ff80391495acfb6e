/*
 * Runs the platform's file functions on real files in a folder made anew for each fixture test,
 * and checks what is on disk afterwards as well as the returned error. A test usually plants files
 * with put or raw system calls, makes the call, then compares content, mode and the list of names,
 * where a stray temporary file would show. File systems that lack a feature are imitated by
 * simulate_ switches; these outlive the call that sets them, so they have to be set back before
 * other tests run. Parsing of mount points needs no folder and is tested without the fixture.
 */
#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FsTest : public testing::Test {
 protected:
  // mkdtemp writes the final name into the buffer it is given, so dir_ is set only after the call.
  // The fixed mask makes the expected modes independent of the user's own: with 022, 0666 becomes
  // 0644 and 0777 becomes 0755.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvi-fs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    saved_mask_ = ::umask(022);
  }
  // The switches and the mask belong to the whole process and are put back for the next test.
  // Owner rights are added before the removal because a folder without them could not be emptied;
  // errors go to ec, so cleaning up does not throw.
  void TearDown() override {
    simulate_rename_without_flags(false, false);
    ::umask(saved_mask_);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  fs::path path(std::string_view name) const { return dir_ / name; }
  // A failed ASSERT here leaves only put, not the test that called it.
  void put(std::string_view name, std::string_view bytes) const {
    ASSERT_TRUE(write_file_in_place(path(name), bytes).has_value());
  }
  // Reads at most 1 MiB. A failure becomes a marker text, so a comparison fails with a readable
  // message; a link is followed to its target.
  std::string get(std::string_view name) const { return read_file(path(name), 1 << 20).value_or("<unreadable>"); }
  // lstat gives the mode of a link itself, not of its target. 0 stands for an item that cannot be
  // read.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Sorted, because a folder is listed in no fixed order. Names with a leading dot are included,
  // which matters for finding temporary files.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  mode_t saved_mask_ = 0;
};

TEST_F(FsTest, AtomicWriteCreatesAndReplacesLeavingNoTemporaryFile) {
  ASSERT_TRUE(write_file_atomic(path("state.json"), "old", 0600).has_value());
  EXPECT_EQ(get("state.json"), "old");
  EXPECT_EQ(mode_of(path("state.json")), 0600u);
  // The replacement does not take over the 0600 of the file before it: the mode comes from this
  // call's default.
  ASSERT_TRUE(write_file_atomic(path("state.json"), "new").has_value());
  EXPECT_EQ(get("state.json"), "new");
  EXPECT_EQ(mode_of(path("state.json")), 0644u);  // 0666 before the mask
  ASSERT_TRUE(write_file_atomic(path("state.json"), "", 0666, "state.json.tmp").has_value());
  EXPECT_EQ(get("state.json"), "");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  // A name at the limit still gets a temporary name the file system accepts.
  std::string long_name(255, 'n');
  ASSERT_TRUE(write_file_atomic(path(long_name), "x").has_value());
  EXPECT_EQ(get(long_name), "x");
}

// Making a name and recognising it have to agree, also when the target's name already fills the
// 255 bytes and cannot be held whole. Asking with another target must give nothing, or one store
// would claim another's files.
TEST_F(FsTest, TemporaryNamesAreRecognisedAsTheirMakersMadeThem) {
  const std::string long_name(255, 'n');
  for (const std::string& target : {std::string("local-files.json"), long_name}) {
    const std::string made = fresh_temp_name(path(target));
    EXPECT_LE(made.size(), 255u);
    EXPECT_EQ(fresh_temp_owner(made, target), ::getpid()) << made;
    EXPECT_EQ(fresh_temp_owner(made, "other.json"), std::nullopt);
  }
  EXPECT_EQ(fixed_temp_name(path("file-sync.json")), "file-sync.json.tmp");
  EXPECT_EQ(fixed_temp_target("file-sync.json.tmp"), "file-sync.json");
  // Taking off the suffix would leave an empty target name, which is not accepted.
  EXPECT_EQ(fixed_temp_target(".tmp"), std::nullopt);
  EXPECT_EQ(fixed_temp_target("file-sync.json"), std::nullopt);

  struct Case {
    std::string name;
    std::optional<pid_t> owner;
  };
  // The accepted form is the prefix, the target, a dot, the process number, a second number, 16
  // lowercase hex digits and .tmp. The others each break one part, such as uppercase digits, only
  // four digits, no suffix, an empty second number or another target.
  const Case cases[] = {
      {".~korvi-a.json.12-0-00000000000000ff.tmp", 12},
      {".~korvi-a.json.12-7-0123456789abcdef.tmp", 12},
      {".~korvi-a.json.12-0-00000000000000FF.tmp", std::nullopt},
      {".~korvi-a.json.12-0-00ff.tmp", std::nullopt},
      {".~korvi-a.json.12-0-00000000000000ff", std::nullopt},
      {".~korvi-a.json.x-0-00000000000000ff.tmp", std::nullopt},
      {".~korvi-a.json.12--00000000000000ff.tmp", std::nullopt},
      {".~korvi-b.json.12-0-00000000000000ff.tmp", std::nullopt},
      {"a.json.tmp", std::nullopt},
      {".~korvi-12-0-3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fresh_temp_owner(c.name, "a.json"), c.owner);
  }
}

// What interrupted writes of a store left goes; this process's own temporary file and that of
// another process still running, the temporary files of other files and the user's files of
// similar names stay, and so does a folder.
TEST_F(FsTest, LeftoverTemporaryFilesOfAStoreAreRemoved) {
  // The test's own process is not reported as running by only_3_runs (unless its number is 3), so
  // its file has to be kept without relying on that answer.
  const std::string own = fresh_temp_name(path("a.json"));
  const std::string running = ".~korvi-a.json.3-0-00000000000000ff.tmp";
  const auto only_3_runs = [](std::int64_t pid) { return pid == 3; };
  for (const std::string& name : {std::string("a.json"), std::string("a.json.tmp"),
                                 std::string(".~korvi-a.json.1-0-00000000000000ff.tmp"), own, running,
                                 std::string(".~korvi-b.json.1-0-00000000000000ff.tmp"), std::string("a.json.tmp.bak"),
                                 std::string("b.json.tmp")}) {
    put(name, "x");
  }
  ASSERT_EQ(::symlink("a.json", path(".~korvi-a.json.2-0-00000000000000ff.tmp").c_str()), 0);
  fs::create_directory(path("sub"));
  remove_leftover_temp_files(path("sub") / "a.json", only_3_runs);  // another folder: nothing here is touched
  // Eight files, the link and the folder sub. The next call removes three of them: a.json.tmp, the
  // file of process 1 and the link of process 2. The link goes by its name, and a.json, to which
  // it points, stays.
  EXPECT_EQ(names().size(), 10u);

  remove_leftover_temp_files(path("a.json"), only_3_runs);
  std::vector<std::string> expected = {"a.json", own, running, ".~korvi-b.json.1-0-00000000000000ff.tmp",
                                       "a.json.tmp.bak", "b.json.tmp", "sub"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(get("a.json"), "x");
}

TEST_F(FsTest, AtomicWriteNeverWritesThroughLinks) {
  // Had either write followed its link, this file would end up holding "{}" or "new".
  put("victim", "secret");
  // A link planted at the fixed temporary name is removed, not followed.
  ASSERT_EQ(::symlink(path("victim").c_str(), path("file-sync.json.tmp").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(path("file-sync.json"), "{}", 0666, "file-sync.json.tmp").has_value());
  // A link at the target is replaced by the file; what it pointed to stays.
  ASSERT_EQ(::symlink(path("victim").c_str(), path("link").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(path("link"), "new").has_value());
  EXPECT_EQ(get("victim"), "secret");
  EXPECT_EQ(get("file-sync.json"), "{}");
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ(get("link"), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"file-sync.json", "link", "victim"}));
}

TEST_F(FsTest, AtomicWriteFailureLeavesTargetAndRemovesTemporaryFile) {
  // The rename fails: a non-empty folder is in the way.
  ASSERT_TRUE(create_dir_all(path("busy/inner")).has_value());
  auto r = write_file_atomic(path("busy"), "x");
  ASSERT_FALSE(r.has_value());
  // The context names the step that failed. It is the rename, so the temporary file had been
  // written by then and had to be removed again.
  EXPECT_NE(r.error().context.find("rename "), std::string::npos) << r.error().to_string();
  EXPECT_EQ(names(), std::vector<std::string>{"busy"});
  EXPECT_TRUE(fs::is_directory(path("busy/inner")));

  // The parent folder is not created for the caller; that is left to create_dir_all.
  r = write_file_atomic(path("missing/state.json"), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(names(), std::vector<std::string>{"busy"});
}

TEST_F(FsTest, InPlaceWriteTruncatesAndSetsModeWhenAsked) {
  // Longer than what replaces it, so a write without truncation would leave a tail of the old
  // text.
  put("tokens.json", "a much longer old content");
  ASSERT_EQ(::chmod(path("tokens.json").c_str(), 0644), 0);
  ASSERT_TRUE(write_file_in_place(path("tokens.json"), "{}", 0600).has_value());
  EXPECT_EQ(get("tokens.json"), "{}");
  EXPECT_EQ(mode_of(path("tokens.json")), 0644u);  // kKeep leaves an existing file's mode
  ASSERT_TRUE(write_file_in_place(path("tokens.json"), "{\"k\":\"v\"}", 0600, ExistingMode::kSet).has_value());
  EXPECT_EQ(get("tokens.json"), "{\"k\":\"v\"}");
  EXPECT_EQ(mode_of(path("tokens.json")), 0600u);
  ASSERT_TRUE(write_file_in_place(path("new.json"), "x", 0600, ExistingMode::kSet).has_value());
  EXPECT_EQ(mode_of(path("new.json")), 0600u);

  put("victim", "keep");
  ASSERT_EQ(::symlink(path("victim").c_str(), path("link").c_str()), 0);
  // The link has to be refused before anything is truncated or its mode set; the content and the
  // 0644 of victim are checked for that below.
  auto r = write_file_in_place(path("link"), "overwritten", 0600, ExistingMode::kSet);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kSymbolicLink);
  EXPECT_EQ(r.error().context, "open " + path("link").string());
  EXPECT_EQ(get("victim"), "keep");
  EXPECT_EQ(mode_of(path("victim")), 0644u);
}

TEST_F(FsTest, CreateDirAll) {
  put("file", "");
  struct Case {
    std::string rel;
    bool ok;
    ErrorKind kind;
  };
  // The order matters: the second a/b/c meets the folders made by the first. A file at the end of
  // the path is kAlreadyExists, a file in the middle of it kNotADirectory. kind is not looked at
  // where ok is true.
  for (const Case& c : {
           Case{"a/b/c", true, {}},
           Case{"a/b/c", true, {}},  // already there
           Case{"a/b", true, {}},
           Case{"x/y/", true, {}},
           Case{"file", false, ErrorKind::kAlreadyExists},
           Case{"file/sub", false, ErrorKind::kNotADirectory},
       }) {
    auto r = create_dir_all(path(c.rel));
    EXPECT_EQ(r.has_value(), c.ok) << c.rel;
    if (!r) {
      EXPECT_EQ(r.error().kind, c.kind) << c.rel;
      // rfind with position 0 can match only at the start, so this checks the prefix.
      EXPECT_EQ(r.error().context.rfind("create folder ", 0), 0u) << r.error().to_string();
    }
  }
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(path("x/y")));
  EXPECT_EQ(mode_of(path("a")), 0755u);  // 0777 before the mask
  EXPECT_EQ(mode_of(path("a/b/c")), 0755u);

  // A link to a folder is a folder.
  ASSERT_EQ(::symlink(path("a").c_str(), path("to-a").c_str()), 0);
  EXPECT_TRUE(create_dir_all(path("to-a")).has_value());
  EXPECT_TRUE(create_dir_all(path("to-a/new")).has_value());
  EXPECT_TRUE(fs::is_directory(path("a/new")));
}

// The same on a file system with renameat2's flags, on one without them (hard links then), and on
// one without hard links either; the folder's lack is found out once.
TEST_F(FsTest, RenameNoReplaceNeverTouchesWhatIsInTheWay) {
  struct Mode {
    const char* what;
    bool no_flags;
    bool refuse_links;
  };
  for (const Mode mode : {Mode{"flags", false, false}, Mode{"hard links", true, false}, Mode{"look, then rename", true, true}}) {
    SCOPED_TRACE(mode.what);
    // Gives each mode an empty folder. The pair sits between the framework's own SetUp and
    // TearDown, so these stay balanced. The switches come after it, because TearDown turns them
    // off.
    TearDown();
    SetUp();
    simulate_rename_without_flags(mode.no_flags, mode.refuse_links);
    put("from", "1");
    put("taken", "2");
    // A link to nothing still occupies its name. A check that followed links would take the name
    // for free and lose the link.
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    for (std::string_view target : {"taken", "dangling"}) {
      auto r = rename_noreplace(path("from"), path(target));
      ASSERT_FALSE(r.has_value()) << target;
      EXPECT_EQ(r.error().kind, ErrorKind::kAlreadyExists);
      EXPECT_EQ(r.error().context, "rename " + path("from").string() + " to " + path(target).string());
    }
    EXPECT_EQ(get("taken"), "2");
    EXPECT_TRUE(fs::is_symlink(path("dangling")));
    // A move stopped between its hard link and its unlink left the file under both names: moving
    // it again drops the old name, and the file is whole under the new one.
    put("half", "3");
    ASSERT_EQ(::link(path("half").c_str(), path("half moved").c_str()), 0);
    ASSERT_TRUE(rename_noreplace(path("half"), path("half moved")).has_value());
    EXPECT_FALSE(fs::exists(path("half")));
    EXPECT_EQ(get("half moved"), "3");
    // A plain rename between two hard links of one file does nothing and keeps both names, so the
    // old one has to be unlinked separately.
    EXPECT_EQ(fs::hard_link_count(path("half moved")), 1u);
    struct stat before {};
    ASSERT_EQ(::lstat(path("from").c_str(), &before), 0);
    ASSERT_TRUE(rename_noreplace(path("from"), path("free")).has_value());
    EXPECT_EQ(get("free"), "1");
    EXPECT_FALSE(fs::exists(path("from")));
    struct stat after {};
    ASSERT_EQ(::lstat(path("free").c_str(), &after), 0);
    // The same inode shows that the file was moved, not copied; a link count of 1 shows that the
    // hard link way left no second name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(rename_noreplace(path("from"), path("other")).error().kind, ErrorKind::kNotFound);
    // Folders move too (they never take a hard link), and a link moves as itself.
    fs::create_directories(path("folder/inside"));
    ASSERT_TRUE(rename_noreplace(path("folder"), path("moved")).has_value());
    EXPECT_TRUE(fs::is_directory(path("moved/inside")));
    ASSERT_TRUE(rename_noreplace(path("dangling"), path("still-dangling")).has_value());
    EXPECT_TRUE(fs::is_symlink(path("still-dangling")));
    // This round makes seven moves: to taken, dangling, half moved, free, other, moved and
    // still-dangling. With flags each is one flagged call; without them the first one finds out
    // and the other six do not try again.
    EXPECT_EQ(rename_flag_calls(), mode.no_flags ? 1u : 7u);
  }
  simulate_rename_without_flags(false, false);
}

TEST_F(FsTest, RenameExchangeSwapsOrSaysTheFileSystemCannot) {
  put("a", "1");
  put("b", "2");
  ASSERT_TRUE(rename_exchange(path("a"), path("b")).has_value());
  EXPECT_EQ(get("a"), "2");
  EXPECT_EQ(get("b"), "1");
  EXPECT_EQ(rename_exchange(path("a"), path("missing")).error().kind, ErrorKind::kNotFound);

  simulate_rename_without_flags(true, false);
  // There is no fallback for a swap, so the caller gets kUnsupported. Later attempts are answered
  // from what the first one learned, with the same code EINVAL, and both files keep their content.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = rename_exchange(path("a"), path("b"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::kUnsupported);
    EXPECT_EQ(r.error().code, EINVAL);
  }
  EXPECT_EQ(rename_flag_calls(), 1u);
  EXPECT_EQ(get("a"), "2");
  EXPECT_EQ(get("b"), "1");
  simulate_rename_without_flags(false, false);
}

TEST_F(FsTest, ReadingRefusesFinalLinksAndOversizedFiles) {
  put("doc", "hello");
  ASSERT_EQ(::symlink(path("doc").c_str(), path("link").c_str()), 0);

  auto fd = open_read_nofollow(path("doc"));
  ASSERT_TRUE(fd.has_value());
  // The limit is inclusive: 5 bytes pass with a limit of 5. With 4, as below, reading fails and
  // does not return a shortened text.
  EXPECT_EQ(read_all(fd->get(), 5).value_or("?"), "hello");
  EXPECT_EQ(open_read_nofollow(path("link")).error().kind, ErrorKind::kSymbolicLink);
  auto missing = open_read_nofollow(path("missing"));
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().to_string(), "open " + path("missing").string() + ": No such file or directory");

  EXPECT_EQ(read_file(path("link"), 5).value_or("?"), "hello");  // read_file follows links
  auto big = read_file(path("doc"), 4);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(read_file(path("missing"), 4).error().kind, ErrorKind::kNotFound);

  // A name taken by a link counts as existing too. remove_file takes away the link itself, so doc
  // is still readable afterwards.
  EXPECT_EQ(create_new_file(path("doc")).error().kind, ErrorKind::kAlreadyExists);
  EXPECT_EQ(create_new_file(path("link")).error().kind, ErrorKind::kAlreadyExists);
  EXPECT_TRUE(remove_file(path("link")).has_value());
  EXPECT_EQ(get("doc"), "hello");
  EXPECT_EQ(remove_file(path("link")).error().kind, ErrorKind::kNotFound);
}

// The status is the one lstat gives, with a birth time on the file systems that keep one: the
// temporary folder's and tmpfs, the one a user's RAM folder lives on.
TEST_F(FsTest, ItemStatusIsTheItemsOwnWithItsBirthTime) {
  put("a.txt", "four");
  ASSERT_EQ(::symlink("a.txt", path("link").c_str()), 0);
  std::vector<fs::path> items{path("a.txt"), path("link"), dir_};
  const fs::path shm = "/dev/shm";
  std::optional<fs::path> on_tmpfs;
  // The folder is used only if it really is a tmpfs; elsewhere the test goes on with the other
  // three items. It lies outside dir_, so TearDown does not reach it and the test removes it
  // itself.
  if (fs::is_directory(shm) && file_system_type(shm).value_or(0) == 0x01021994) {
    std::string tmpl = (shm / "korvi-fs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    on_tmpfs = tmpl;
    items.push_back(*on_tmpfs);
  }
  for (const fs::path& item : items) {
    struct stat st {};
    ASSERT_EQ(::lstat(item.c_str(), &st), 0);
    const auto status = item_status(item);
    ASSERT_TRUE(status) << item;
    EXPECT_EQ(status->mode, st.st_mode) << item;
    EXPECT_EQ(status->size, static_cast<std::uint64_t>(st.st_size)) << item;
    EXPECT_EQ(status->mtime_sec, st.st_mtim.tv_sec) << item;
    EXPECT_EQ(status->mtime_nsec, st.st_mtim.tv_nsec) << item;
    EXPECT_EQ(status->device, static_cast<std::uint64_t>(st.st_dev)) << item;
    EXPECT_EQ(status->inode, static_cast<std::uint64_t>(st.st_ino)) << item;
    EXPECT_TRUE(status->birth_ns) << item;
    simulate_no_birth_time(true);
    // Without a birth time the status still succeeds and only this field is empty, so callers have
    // to allow for that.
    EXPECT_FALSE(item_status(item)->birth_ns) << item;
    simulate_no_birth_time(false);
    // A time no real birth has, which some file systems report for every item, is no birth time.
    for (const SimulatedBirthTime told : {SimulatedBirthTime::kZero, SimulatedBirthTime::kFarAhead}) {
      simulate_birth_time(told);
      EXPECT_FALSE(item_status(item)->birth_ns) << item << " " << static_cast<int>(told);
      simulate_birth_time(SimulatedBirthTime::kReal);
    }
    // With the switches back, the first birth time returns, so the simulated answers were not
    // kept.
    EXPECT_EQ(item_status(item)->birth_ns, status->birth_ns) << item;
  }
  if (on_tmpfs) fs::remove(*on_tmpfs);
  EXPECT_EQ(item_status(path("missing")).error().kind, ErrorKind::kNotFound);
}

TEST(MountPoints, AreTheFifthFieldOfEachLineWithEscapesUndone) {
  // The fields are parted by blanks, so a blank inside a path is written as an octal escape: \040
  // is a blank, \011 a tab and \134 a backslash. The doubled backslashes here put a single one
  // into the text. A line with fewer than five fields is skipped.
  const std::string text =
      "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
      "40 32 0:50 / /home/ada/My\\040Docs/share rw - nfs4 srv:/x rw\n"
      "41 32 0:51 /sub /mnt/tab\\011and\\134slash rw shared:1 - ext4 /dev/sdb1 rw\n"
      "short line\n";
  EXPECT_EQ(parse_mount_points(text),
            (std::vector<std::filesystem::path>{"/proc", "/home/ada/My Docs/share", "/mnt/tab\tand\\slash"}));
  const auto here = mount_points();
  ASSERT_TRUE(here);
  // The machine's own list differs from one to another, so only the root is looked for.
  EXPECT_NE(std::find(here->begin(), here->end(), std::filesystem::path("/")), here->end());
}

}  // namespace
}  // namespace platform
