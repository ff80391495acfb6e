#include "file_sync/scan/local_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file_sync/engine/scan_step.h"
#include "file_sync/scan/open_beneath.h"
#include "platform/crypto.h"
#include "support/unprivileged.h"

namespace file_sync {
namespace {

namespace fs = std::filesystem;

// A temporary sync folder, removed with everything below it.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "korvi-scan-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    // mkdtemp creates the folder with mode 0700. The wider mode lets a process running as another
    // user pass through it, which the unreadable-folder test needs.
    chmod(root_.c_str(), 0755);
  }
  ~TempTree() {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Tests may leave folders with mode 0, which could not be listed or emptied. Each folder gets
    // its owner rights back in the loop body, before the increment descends into it. Links are
    // skipped because fs::permissions follows them and would change a target outside the tree,
    // such as the link to "/" made below.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path file(const std::string& rel, const std::string& content = "x") const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // content is on disk before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }

 private:
  fs::path root_;
};

// The map points into scan.entries, so the scan must outlive it and stay unchanged. Its keys sort
// by byte value, which is why the expected lists put upper case before lower case: "Docs/Sub"
// comes before "Docs/b.txt".
std::map<std::string, const LocalEntry*> by_path(const LocalScan& scan) {
  std::map<std::string, const LocalEntry*> out;
  for (const LocalEntry& e : scan.entries) out[e.path] = &e;
  return out;
}

// Checks that the three views of a scan agree: the entry list, the key lookup and the child lists.
// Equal sizes plus the lookup of each entry's own key mean that no two entries share a key. The
// total over all child lists must equal the number of entries, so an entry missing from its
// parent's list shows up as a shortfall.
void check_invariants(const LocalScan& scan) {
  EXPECT_EQ(scan.by_key.size(), scan.entries.size());
  std::size_t listed = 0;
  for (const auto& [key, children] : scan.children) {
    for (std::size_t i : children) {
      ASSERT_LT(i, scan.entries.size());
      EXPECT_EQ(scan.entries[i].parent_key, key);
      ++listed;
    }
  }
  EXPECT_EQ(listed, scan.entries.size());
  for (std::size_t i = 0; i < scan.entries.size(); ++i) {
    const LocalEntry& e = scan.entries[i];
    EXPECT_EQ(scan.by_key.at(e.key), i);
    EXPECT_EQ(e.key, relative_key(e.path));
  }
}

TEST(ScanLocal, KeepsFoldersAndRegularFilesOnly) {
  TempTree tree;
  tree.file("a.txt", "hello");
  tree.file("Docs/b.txt", "12");
  tree.file("Docs/Sub/c.txt");
  tree.dir("Empty");
  tree.file(".DS_Store");
  tree.file("draft.tmp");
  tree.file(".~korvi-1-2-3");
  tree.file("Docs/~$lock.docx");
  tree.file("Ignored.TMP/inside.txt");  // an ignored folder is not listed
  fs::create_symlink(tree.root() / "Docs", tree.root() / "link-to-folder");
  fs::create_symlink(tree.root() / "a.txt", tree.root() / "link-to-file");
  fs::create_symlink("/", tree.root() / "link-out");
  ASSERT_EQ(mkfifo((tree.root() / "fifo").c_str(), 0644), 0);
  // The byte 0xFF cannot occur in UTF-8, so this name has no valid text form. It is left out
  // without being reported in either findings list.
  tree.file("bad\xFF" "name.txt");

  ScanFindings findings;
  const auto scan = walk_sync_folder(tree.root(), findings);
  ASSERT_TRUE(scan.has_value());
  check_invariants(*scan);
  const auto entries = by_path(*scan);
  std::vector<std::string> paths;
  for (const auto& [path, e] : entries) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Docs", "Docs/Sub", "Docs/Sub/c.txt", "Docs/b.txt", "Empty", "a.txt"}));
  EXPECT_TRUE(findings.unreadable.empty());
  EXPECT_TRUE(findings.shadowed.empty());

  EXPECT_EQ(entries.at("a.txt")->size, 5u);
  EXPECT_FALSE(entries.at("a.txt")->is_dir);
  // A folder's size is set to 0, whatever the file system reports for the directory itself.
  EXPECT_EQ(entries.at("Docs")->size, 0u);
  EXPECT_TRUE(entries.at("Docs")->is_dir);
  // Keys are folded while names keep their spelling on disk: the parent "Docs" is referred to as
  // "docs". The root has the empty key, and its three children are "Docs", "Empty" and "a.txt".
  EXPECT_EQ(entries.at("Docs/b.txt")->parent_key, "docs");
  EXPECT_EQ(entries.at("Docs/b.txt")->name, "b.txt");
  EXPECT_EQ(scan->children.at("").size(), 3u);
  // The walk and the path-based lookup must produce identical text, because a renamed item is
  // found by comparing a saved identity with those of the scanned entries.
  EXPECT_EQ(entry_identity(*entries.at("a.txt")), file_identity(tree.root() / "a.txt"));

  // Depth first: a folder's contents come before the next folder at its level.
  const auto index_of = [&](const std::string& p) { return scan->by_key.at(relative_key(p)); };
  EXPECT_TRUE(depth_less(*scan, index_of("Docs"), index_of("Docs/Sub")));
  EXPECT_FALSE(depth_less(*scan, index_of("Docs/b.txt"), index_of("Docs/Sub")));
}

// An empty folder is a successful scan with no entries, while a missing one is an error. If both
// gave an empty scan, a missing root would look like a folder whose whole content had been
// deleted.
TEST(ScanLocal, EmptyFolderAndMissingFolder) {
  TempTree tree;
  ScanFindings findings;
  const auto empty = walk_sync_folder(tree.root(), findings);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(build_path_index(SyncState{}, *empty).entry_ids.empty());

  RunContext ctx;
  ctx.root = tree.root() / "missing";
  // Filled in beforehand to show that a failed scan leaves the context's earlier findings as they
  // were.
  ctx.unreadable = {"old"};
  const auto missing = scan_local(ctx);
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(std::holds_alternative<Local>(missing.error()));
  EXPECT_NE(std::get<Local>(missing.error()).message.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(ctx.unreadable, std::vector<std::string>{"old"});
  EXPECT_TRUE(ctx.problems.empty());
}

// Names that share their first bytes, or differ only in bytes past the eighth or above ASCII, come
// in byte order all the same.
TEST(ScanLocal, ItemsOfAFolderComeInByteOrder) {
  TempTree tree;
  const std::vector<std::string> names = {
      "abcdefgh", "abcdefgh10", "abcdefgh2", "abcdefg", "abcdefghi", "Zed", "a", "\xC3\xA9t\xC3\xA9", "e", "~x",
  };
  for (const std::string& name : names) tree.file(name);
  ScanFindings findings;
  const auto scan = walk_sync_folder(tree.root(), findings);
  ASSERT_TRUE(scan.has_value());
  std::vector<std::string> seen;
  for (const LocalEntry& entry : scan->entries) seen.push_back(entry.name);
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

// Names that differ only in letter case or Unicode composition share one key, and the lowest in
// byte order keeps it. "A" (0x41) beats "a" (0x61). The decomposed name has "e" (0x65) where the
// composed one has 0xC3, so the decomposed one wins.
TEST(ScanLocal, FirstNameInByteOrderKeepsAKey) {
  TempTree tree;
  tree.file("a.txt", "lower");
  tree.file("A.txt", "upper");
  tree.file("docs/x.txt");
  tree.file("Docs/y.txt");
  tree.file("Cafe\xCC\x81", "decomposed");
  tree.file("Caf\xC3\xA9", "composed");

  RunContext ctx;
  ctx.root = tree.root();
  // Both scans use one context, so the second meets names that the first has already reported.
  for (int run_scan = 0; run_scan < 2; ++run_scan) {
    const auto scan = scan_local(ctx);
    ASSERT_TRUE(scan.has_value());
    check_invariants(*scan);
    const auto entries = by_path(*scan);
    EXPECT_TRUE(entries.contains("A.txt"));
    EXPECT_FALSE(entries.contains("a.txt"));
    EXPECT_TRUE(entries.contains("Docs/y.txt"));
    EXPECT_FALSE(entries.contains("docs"));
    EXPECT_FALSE(entries.contains("docs/x.txt"));  // the contents of the one left out are not listed
    EXPECT_TRUE(entries.contains("Cafe\xCC\x81"));
    EXPECT_FALSE(entries.contains("Caf\xC3\xA9"));
  }
  // Each item left out is named once per run, however often the run scans.
  std::set<std::string> problem_paths;
  for (const Problem& p : ctx.problems) {
    EXPECT_EQ(p.code, "local");
    EXPECT_EQ(p.message, kShadowedMessage);
    problem_paths.insert(p.path);
  }
  // The set alone would hide repeats, so the list is counted too: reporting again on the second
  // scan would give 6 problems instead of 3.
  EXPECT_EQ(ctx.problems.size(), 3u);
  EXPECT_EQ(problem_paths, (std::set<std::string>{"a.txt", "docs", "Caf\xC3\xA9"}));
  EXPECT_FALSE(ctx.more_work);
}

TEST(ScanLocal, UnreadableFolderIsReportedOncePerRun) {
  TempTree tree;
  tree.file("ok.txt");
  tree.file("Locked/secret.txt");
  tree.file("Open/inner.txt");
  // Mode 0 stops the owner from listing the folder, but root is not bound by it. The scan
  // therefore runs without privileges, and the result comes back as text to be compared outside
  // the callback.
  chmod((tree.root() / "Locked").c_str(), 0);
  if (geteuid() == 0) {
    // The tree must be reachable for the unprivileged child.
    using test_support::kUnprivilegedId;
    chown(tree.root().c_str(), kUnprivilegedId, kUnprivilegedId);
    // "Locked" is not handed over: it stays with root and keeps mode 0, so the child can see its
    // name but not open it.
    for (const char* p : {"ok.txt", "Open", "Open/inner.txt"}) {
      chown((tree.root() / p).c_str(), kUnprivilegedId, kUnprivilegedId);
    }
  }

  const std::string report = test_support::run_unprivileged([&] {
    RunContext ctx;
    ctx.root = tree.root();
    std::ostringstream out;
    for (int i = 0; i < 2; ++i) {
      const auto scan = scan_local(ctx);
      if (!scan) return std::string("scan failed");
      out << "entries " << scan->entries.size() << "\n";
    }
    for (const std::string& key : ctx.unreadable) out << "unreadable " << key << "\n";
    for (const Problem& p : ctx.problems) out << "problem " << p.path << "|" << p.code << "|" << p.message << "\n";
    return out.str();
  });
  // The four entries are "ok.txt", "Locked", "Open" and "Open/inner.txt": the locked folder is
  // still listed, only its content is missing. The unreadable list holds the folded key "locked",
  // while the problem shows the path as spelled on disk. Each appears once although the scan ran
  // twice.
  EXPECT_EQ(report,
            "entries 4\nentries 4\nunreadable locked\n"
            "problem Locked|unreadable|This cannot be read here, so nothing in it syncs or is deleted until it can.\n");
}

TEST(ScanLocal, ModificationTimeBefore1970IsZero) {
  TempTree tree;
  const fs::path p = tree.file("old.txt");
  // The first element is the access time and the second the modification time, here 100 seconds
  // before the epoch. The scan must give 0, not -100000 ms.
  const timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  ScanFindings findings;
  const auto scan = walk_sync_folder(tree.root(), findings);
  ASSERT_TRUE(scan.has_value());
  ASSERT_EQ(scan->entries.size(), 1u);
  EXPECT_EQ(scan->entries[0].mtime_ms, 0);
}

TEST(OpenFolderBeneath, NeverFollowsALinkSwappedIn) {
  TempTree tree;
  TempTree outside;
  tree.dir("a/b");
  outside.dir("b");
  // The descriptor is opened before the swap and stays bound to this folder, so later lookups
  // start from it and not from a path that could have changed.
  const int root_fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root_fd, 0);
  const int fd = open_folder_beneath(root_fd, "a/b");
  EXPECT_GE(fd, 0);
  close(fd);

  // "a" is swapped for a link to a folder outside that also holds "b"; and "a/b" for a link.
  fs::rename(tree.root() / "a", tree.root() / "a-old");
  fs::create_symlink(outside.root(), tree.root() / "a");
  fs::create_symlink(outside.root() / "b", tree.root() / "a-old" / "c");
  // The three paths put the link in different places: as a middle part, as the whole path, and as
  // the last part below a real folder. The link targets exist, so following one would succeed and
  // return a descriptor.
  for (const char* path : {"a/b", "a", "a-old/c"}) {
    errno = 0;
    EXPECT_EQ(open_folder_beneath(root_fd, path), -1) << path;
    // Either code is accepted, because opening a link with O_NOFOLLOW can give ELOOP, or ENOTDIR
    // when O_DIRECTORY is set as well. Clearing errno first keeps an older value from passing the
    // check.
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << path << " " << errno;
  }
  // An empty path means the root folder itself and yields a descriptor of its own, closed
  // separately from root_fd.
  const int top = open_folder_beneath(root_fd, "");
  EXPECT_GE(top, 0);
  close(top);
  close(root_fd);
}

// A link or a file in a found folder's place: the folder is gone. Another folder in its place: what
// the found one held cannot be seen, so it is unreadable for this scan.
TEST(ScanLocal, FolderSwappedBeforeListingIsVanishedOrUnreadable) {
  TempTree tree;
  TempTree outside;
  outside.file("secret.txt");
  tree.file("Linked/a.txt");
  tree.file("Replaced/b.txt");
  tree.file("Kept/c.txt");
  ScanHooks hooks;
  // The hook runs after a folder has been found and before its content is read, which makes the
  // race repeatable. The old folders are moved aside, not deleted, so their inode numbers cannot
  // be reused by the replacements. The names they move to start with ".~korvi-", which the walk
  // ignores.
  hooks.before_listing = [&](std::string_view path) {
    if (path == "Linked") {
      fs::rename(tree.root() / "Linked", tree.root() / ".~korvi-old1");
      fs::create_symlink(outside.root(), tree.root() / "Linked");
    } else if (path == "Replaced") {
      // Another real folder under the same name: not the folder the scan found.
      fs::rename(tree.root() / "Replaced", tree.root() / ".~korvi-old2");
      tree.file("Replaced/other.txt");
    }
  };
  ScanFindings findings;
  const auto scan = walk_sync_folder(tree.root(), findings, hooks);
  ASSERT_TRUE(scan.has_value());
  std::vector<std::string> paths;
  for (const auto& [path, e] : by_path(*scan)) paths.push_back(path);
  // Both swapped folders keep the entries made when they were found, but neither "secret.txt" nor
  // "other.txt" may be listed under them. Only "Replaced" counts as unreadable; "Linked" is
  // treated as gone.
  EXPECT_EQ(paths, (std::vector<std::string>{"Kept", "Kept/c.txt", "Linked", "Replaced"}));
  EXPECT_EQ(findings.unreadable, std::vector<std::string>{"Replaced"});
}

TEST(FileIdentity, OfTheItemItselfNotALinksTarget) {
  TempTree tree;
  const fs::path target = tree.file("t.txt");
  fs::create_symlink(target, tree.root() / "link");
  struct stat st {};
  ASSERT_EQ(lstat((tree.root() / "link").c_str(), &st), 0);
  EXPECT_EQ(file_identity(tree.root() / "link"),
            identity_text(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)));
  EXPECT_NE(file_identity(tree.root() / "link"), file_identity(target));
  EXPECT_EQ(file_identity(tree.root() / "missing"), std::nullopt);
  // The largest 64-bit value must print as an unsigned number. Identities are saved and compared
  // as text, so any change in this format would stop saved items from being matched.
  EXPECT_EQ(identity_text(0xFFFFFFFFFFFFFFFFull, 42), "Inode { device_id: 18446744073709551615, inode_number: 42 }");
}

TEST(TimeMs, Table) {
  struct Case {
    std::int64_t seconds, nanos, ms;
  };
  // The fraction is cut off, not rounded: 1 s and 999,999,999 ns give 1000 + 999 = 1999. Negative
  // seconds give 0, and so do nanoseconds outside 0 to 999,999,999, even when the seconds are
  // valid, as in the two cases with 5 s.
  const std::vector<Case> cases = {
      {0, 0, 0},       {1, 999'999'999, 1999}, {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {-1, 0, 0},      {5, -1, 0},             {5, 1'000'000'000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(time_ms(c.seconds, c.nanos), c.ms) << c.seconds << "." << c.nanos;
}

FolderState saved_folder(std::optional<std::int64_t> parent, std::string name, std::optional<std::string> fid = {}) {
  return FolderState{parent, name, name, std::move(fid)};
}

// Size and time are fixed at 1 and there is no digest, since the index tests depend on folder,
// name and identity alone.
FileState saved_file(std::optional<std::int64_t> folder, std::string name, std::optional<std::string> fid = {}) {
  return FileState{folder, name, name, 1, 1, 1, std::nullopt, std::move(fid)};
}

// A saved file that the local file at `path` is, renamed or moved: its identity, size and time.
FileState renamed_file(std::optional<std::int64_t> folder, std::string name, const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return FileState{folder, name, name, 1, static_cast<std::uint64_t>(st.st_size),
                   time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), std::nullopt, file_identity(path)};
}

// Keeps a scan together with the index built from it, because the index stores positions in
// scan.entries. The path helpers return "-" for a saved id that matched nothing.
struct Indexed {
  LocalScan scan;
  PathIndex index;
  std::string folder_path(std::int64_t id) const {
    const auto it = index.folder_entries.find(id);
    return it == index.folder_entries.end() ? "-" : scan.entries[it->second].path;
  }
  std::string file_path(std::int64_t id) const {
    const auto it = index.file_entries.find(id);
    return it == index.file_entries.end() ? "-" : scan.entries[it->second].path;
  }
};

Indexed index_of(const TempTree& tree, const SyncState& state) {
  ScanFindings findings;
  Indexed out{walk_sync_folder(tree.root(), findings).value(), {}};
  out.index = build_path_index(state, out.scan);
  // The index maps entries to ids and ids back to entries, with separate maps for folders and
  // files, so is_dir decides where to look. Every pair must agree in both directions, and the
  // equal totals rule out an id that no entry points back to.
  for (const auto& [entry, id] : out.index.entry_ids) {
    const bool folder = out.scan.entries[entry].is_dir;
    EXPECT_EQ((folder ? out.index.folder_entries : out.index.file_entries).at(id), entry);
  }
  EXPECT_EQ(out.index.entry_ids.size(), out.index.folder_entries.size() + out.index.file_entries.size());
  return out;
}

TEST(BuildPathIndex, MatchesByPathThenByIdentity) {
  TempTree tree;
  tree.file("projects/notes.txt");           // folder 1 "Projects" renamed only in letter case
  tree.file("Renamed/inside.txt");           // folder 2 "Before" renamed, identity saved
  tree.dir("NoFid2");                         // folder 3 "NoFid" renamed, no identity saved
  tree.file("Moved.txt", "m");               // file 10 "Orig.txt" renamed, identity saved
  tree.file("Taken.txt", "new");             // file 11: its path is taken by a new file
  tree.file("Elsewhere.txt", "old");         // ... while the old file moved here
  const auto id = [&](const char* p) { return file_identity(tree.root() / p); };

  SyncState state;
  state.folders[1] = saved_folder(std::nullopt, "Projects");
  state.folders[2] = saved_folder(std::nullopt, "Before", id("Renamed"));
  state.folders[3] = saved_folder(std::nullopt, "NoFid");
  state.folders[4] = saved_folder(1, "Gone");
  state.files[9] = saved_file(1, "NOTES.TXT");
  state.files[10] = renamed_file(std::nullopt, "Orig.txt", tree.root() / "Moved.txt");
  state.files[11] = renamed_file(std::nullopt, "Taken.txt", tree.root() / "Elsewhere.txt");
  state.files[12] = renamed_file(2, "inside.txt", tree.root() / "Renamed/inside.txt");
  state.files[13] = renamed_file(3, "x.txt", tree.root() / "Elsewhere.txt");  // its folder is unmatched

  const Indexed got = index_of(tree, state);
  EXPECT_EQ(got.folder_path(1), "projects");
  EXPECT_EQ(got.folder_path(2), "Renamed");
  EXPECT_EQ(got.folder_path(3), "-");
  EXPECT_EQ(got.folder_path(4), "-");
  EXPECT_EQ(got.file_path(9), "projects/notes.txt");
  EXPECT_EQ(got.file_path(10), "Moved.txt");
  EXPECT_EQ(got.file_path(11), "Taken.txt");  // the path match wins; identity is not consulted
  EXPECT_EQ(got.file_path(12), "Renamed/inside.txt");
  EXPECT_EQ(got.file_path(13), "Elsewhere.txt");  // found by identity, since 11 took its path
}

// A new twin beside a synced item must not take the synced item's key, even when it sorts first:
// the index would match the saved item to the twin, whose content would then go up as a new
// version of the synced file.
TEST(BuildPathIndex, TheTwinASavedItemNamesKeepsTheKey) {
  TempTree tree;
  tree.file("a.txt", "synced");
  tree.file("A.txt", "twin");
  tree.file("docs/x.txt");  // saved folder "docs"; "Docs" is new and sorts first
  tree.file("Docs/y.txt");
  tree.file("New/b.txt");  // saved folder "Old" renamed to "New", found by identity
  tree.file("New/B.txt");
  tree.file("Caf\xC3\xA9", "composed");  // saved composed; the decomposed form sorts first
  tree.file("Cafe\xCC\x81", "decomposed");
  tree.file("m.txt");  // two saved files with one key: the lower id names the one kept
  tree.file("M.txt");
  tree.file("n.txt");  // nothing saved names these: the first in byte order
  tree.file("N.txt");
  tree.file("Photos");  // the saved file "photos" was replaced by a folder: the name still wins
  tree.dir("photos");

  SyncState state;
  state.files[1] = saved_file(std::nullopt, "a.txt");
  state.folders[2] = saved_folder(std::nullopt, "docs");
  state.files[3] = saved_file(2, "x.txt");
  state.folders[4] = saved_folder(std::nullopt, "Old", file_identity(tree.root() / "New"));
  state.files[5] = renamed_file(4, "b.txt", tree.root() / "New/b.txt");
  state.files[6] = saved_file(std::nullopt, "Caf\xC3\xA9");
  state.files[7] = saved_file(std::nullopt, "m.txt");
  state.files[8] = saved_file(std::nullopt, "M.txt");
  state.files[9] = saved_file(std::nullopt, "photos");

  for (int pass = 0; pass < 2; ++pass) {  // and the same choice when the index is built again
    ScanFindings findings;
    const LocalScan scan = walk_sync_folder(tree.root(), &state, findings).value();
    check_invariants(scan);
    std::vector<std::string> paths;
    for (const auto& [path, e] : by_path(scan)) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"Caf\xC3\xA9", "N.txt", "New", "New/b.txt", "a.txt", "docs",
                                               "docs/x.txt", "m.txt", "photos"}));
    EXPECT_EQ(std::set<std::string>(findings.shadowed.begin(), findings.shadowed.end()),
              (std::set<std::string>{"A.txt", "Docs", "New/B.txt", "Cafe\xCC\x81", "M.txt", "n.txt", "Photos"}));
    EXPECT_EQ(findings.shadowed.size(), 7u);

    const PathIndex index = build_path_index(state, scan);
    const auto file_at = [&](std::int64_t id) {
      const auto it = index.file_entries.find(id);
      return it == index.file_entries.end() ? std::string("-") : scan.entries[it->second].path;
    };
    EXPECT_EQ(file_at(1), "a.txt");
    EXPECT_EQ(scan.entries[scan.by_key.at("docs")].path, "docs");
    EXPECT_EQ(file_at(3), "docs/x.txt");
    EXPECT_EQ(file_at(5), "New/b.txt");
    EXPECT_EQ(file_at(6), "Caf\xC3\xA9");
    EXPECT_EQ(file_at(7), "m.txt");
    EXPECT_EQ(file_at(9), "-");  // a folder now: not matched to the file "Photos" as if renamed
  }

  // Without saved items the first name in byte order keeps each key, as before.
  ScanFindings findings;
  const LocalScan plain = walk_sync_folder(tree.root(), nullptr, findings).value();
  EXPECT_EQ(plain.entries[plain.by_key.at("a.txt")].path, "A.txt");
  EXPECT_EQ(plain.entries[plain.by_key.at("docs")].path, "Docs");
}

TEST(BuildPathIndex, HardLinksLoopsAndUnsafeNames) {
  TempTree tree;
  tree.file("a.txt", "same");
  ASSERT_EQ(link((tree.root() / "a.txt").c_str(), (tree.root() / "b.txt").c_str()), 0);
  tree.file("Loop/in.txt");
  tree.dir("Child");
  const std::string fid = *file_identity(tree.root() / "a.txt");

  SyncState state;
  state.files[5] = renamed_file(std::nullopt, "x1", tree.root() / "a.txt");
  state.files[6] = renamed_file(std::nullopt, "x2", tree.root() / "a.txt");
  // Folders 7 and 8 are each other's parents: depth 0, considered first, matched by identity only
  // (7 holds its saved file 21).
  state.folders[7] = saved_folder(8, "L1", file_identity(tree.root() / "Loop"));
  state.folders[8] = saved_folder(7, "L2");
  state.files[21] = renamed_file(7, "in.txt", tree.root() / "Loop/in.txt");
  state.folders[9] = saved_folder(std::nullopt, "..", file_identity(tree.root() / "Child"));
  state.files[20] = saved_file(std::nullopt, "a.txt/../b.txt", fid);

  const Indexed got = index_of(tree, state);
  EXPECT_EQ(got.file_path(5), "b.txt");  // the last listed free entry with that identity
  EXPECT_EQ(got.file_path(6), "-");
  EXPECT_EQ(got.folder_path(7), "Loop");
  EXPECT_EQ(got.folder_path(8), "-");
  EXPECT_EQ(got.folder_path(9), "-");
  EXPECT_EQ(got.file_path(21), "Loop/in.txt");
  EXPECT_EQ(got.file_path(20), "-");
}

TEST(Sha256File, HashesRegularFilesOnly) {
  TempTree tree;
  std::string big(200'000, '\0');
  // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, all 256 byte
  // values occur, including zero bytes that would cut short any handling as a C string.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const fs::path file = tree.file("big.bin", big);
  EXPECT_EQ(sha256_file(file).value(), platform::sha256_hex(big));
  EXPECT_EQ(sha256_file(tree.file("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ASSERT_EQ(mkfifo((tree.root() / "fifo").c_str(), 0644), 0);
  fs::create_symlink(file, tree.root() / "link");
  tree.dir("folder");
  for (const char* name : {"fifo", "link", "folder", "missing"}) {
    // Opening a FIFO for reading normally waits for a writer, and there is none here.
    EXPECT_FALSE(sha256_file(tree.root() / name).has_value()) << name;  // and the FIFO does not block
  }
  // The link's target is a regular file that was hashed above, so this refusal comes from the link
  // itself, and it has its own error kind.
  EXPECT_EQ(sha256_file(tree.root() / "link").error().kind, platform::ErrorKind::kSymbolicLink);
}

TEST(LocalChanged, SizeTimeAndContent) {
  TempTree tree;
  tree.file("f.txt", "content");
  ScanFindings findings;
  const LocalScan scan = walk_sync_folder(tree.root(), findings).value();
  const LocalEntry& e = scan.entries.at(0);
  const std::string digest = platform::sha256_hex("content");

  const std::string other_bytes(64, '0');
  const std::string here = entry_identity(e);
  const std::string elsewhere = identity_text(e.device, e.inode + 1);
  const std::optional<std::int64_t> earlier =
      e.birth_ns ? std::optional<std::int64_t>(*e.birth_ns - 1'000'000'000) : std::nullopt;

  struct Case {
    std::string label;
    std::uint64_t size;
    std::int64_t mtime_ms;
    std::optional<std::string> sha256;
    bool changed;
    std::int64_t saved_mtime_after;
    // The saved identity, before and after.
    std::optional<std::string> fid = std::nullopt;
    std::optional<std::int64_t> birth_ns = std::nullopt;
    std::optional<std::string> fid_after = std::nullopt;
  };
  std::vector<Case> cases = {
      {"same size and time", e.size, e.mtime_ms, std::nullopt, false, e.mtime_ms},
      {"other size", e.size + 1, e.mtime_ms, digest, true, e.mtime_ms},
      {"other time, no digest", e.size, e.mtime_ms - 5, std::nullopt, true, e.mtime_ms - 5},
      {"only touched", e.size, e.mtime_ms - 5, digest, false, e.mtime_ms, std::nullopt, std::nullopt, here},
      {"other bytes", e.size, e.mtime_ms - 5, other_bytes, true, e.mtime_ms - 5},
      // Unread: the saved digest would not match.
      {"same size, time and identity", e.size, e.mtime_ms, other_bytes, false, e.mtime_ms, here, e.birth_ns, here},
      // Another file under the saved size and time: moved here, or swapped with this one.
      {"another identity, other bytes", e.size, e.mtime_ms, other_bytes, true, e.mtime_ms, elsewhere, e.birth_ns,
       elsewhere},
      {"another identity, no digest", e.size, e.mtime_ms, std::nullopt, true, e.mtime_ms, elsewhere, e.birth_ns,
       elsewhere},
      {"another identity, the same bytes", e.size, e.mtime_ms, digest, false, e.mtime_ms, elsewhere, e.birth_ns,
       here},
  };
  if (e.birth_ns) {
    cases.push_back({"born again, other bytes", e.size, e.mtime_ms, other_bytes, true, e.mtime_ms, here, earlier,
                     here});
    cases.push_back({"born again, the same bytes", e.size, e.mtime_ms, digest, false, e.mtime_ms, here, earlier,
                     here});
  }
  for (const Case& c : cases) {
    RunContext ctx;
    SyncState state;
    state.files[1] = FileState{std::nullopt, "f.txt", "f.txt", 1, c.size, c.mtime_ms, c.sha256, c.fid, c.birth_ns};
    ctx.root = tree.root();
    ctx.state = &state;
    EXPECT_EQ(local_changed(ctx, e, 1, state.files[1]), c.changed) << c.label;
    EXPECT_EQ(state.files[1].mtime_ms, c.saved_mtime_after) << c.label;
    EXPECT_EQ(state.files[1].fid, c.fid_after) << c.label;
  }
}

// The key table grows as a walk without a saved state adds its entries one by one; every key must
// stay found through each growth, with the index it was given, and a key comes in once.
TEST(KeyIndexTest, KeysStayFoundThroughGrowthAndComeInOnce) {
  KeyIndex index;
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("folder " + std::to_string(i % 7) + "/file " + std::to_string(i));
  keys.push_back("");
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(index.try_emplace(keys[i], i)) << keys[i];
  EXPECT_FALSE(index.try_emplace("folder 3/file 3", 99));
  EXPECT_EQ(index.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(index.contains(keys[i])) << keys[i];
    EXPECT_EQ(index.find(keys[i])->second, i);
    EXPECT_EQ(index.at(keys[i]), i);
  }
  for (const std::string absent : {"folder 3/file 4", "folder 3", "folder 3/file 30000", "x"}) {
    EXPECT_EQ(index.find(absent), index.end()) << absent;
  }
  EXPECT_THROW((void)index.at("x"), std::out_of_range);

  const KeyIndex empty;
  EXPECT_FALSE(empty.contains(""));
  EXPECT_TRUE(empty.empty());
}

// The same for the id tables of the path index, with ids that share their low bits and negative
// ones: each keeps its value through every growth, comes in once, and the pairs list in the order
// added.
TEST(KeyIndexTest, IdTablesKeepEveryPairThroughGrowth) {
  IdTable<std::int64_t, std::size_t> table;
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < 3000; ++i) ids.push_back((i % 2 == 0 ? i : -i) * (std::int64_t{1} << 20));
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(table.emplace(ids[i], i)) << ids[i];
  EXPECT_FALSE(table.emplace(ids[7], 99));
  ASSERT_EQ(table.size(), ids.size());
  std::size_t at = 0;
  for (const auto& [id, value] : table) {
    EXPECT_EQ(id, ids[at]);
    EXPECT_EQ(value, at);
    EXPECT_EQ(table.at(id), at);
    ++at;
  }
  EXPECT_FALSE(table.contains(1));
  EXPECT_EQ(table.find(std::int64_t{3} << 20), table.end());
  EXPECT_THROW((void)table.at(5), std::out_of_range);
}

// Keys that lie side by side in the table's one buffer are told apart by all their bytes: keys that
// begin one another, differ only in their last byte, hold a NUL, or are far longer than a name.
TEST(KeyIndexTest, KeysAreToldApartByAllTheirBytes) {
  const std::string long_key(70'000, 'k');
  const std::vector<std::string> keys{"ab", "abc", "a", "abd", std::string("a\0b", 3), std::string("a\0c", 3),
                                      std::string(1, '\0'), long_key, long_key + "k", "ab/c"};
  KeyIndex index;
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(index.try_emplace(keys[i], i)) << i;
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(index.at(keys[i]), i) << i;
  for (const std::string& absent : {std::string("abe"), std::string("a\0", 2), std::string("b"),
                                    std::string(69'999, 'k'), std::string("ab/")}) {
    EXPECT_FALSE(index.contains(absent)) << absent.size();
  }
}

}  // namespace
}  // namespace file_sync
