/*
 * Runs the local file operations against real files on disk, mostly to show that they act on the
 * item the scan saw and on nothing else. The rename and move tests build a world, scan it, and
 * then hand a scan entry to the operation, checking the disk as well as the result. Where
 * staleness is the point, the disk changes after scan_local and before the operation; a change
 * made earlier would simply be part of the entry. The emptiness test needs no scan and asks about
 * a folder directly.
 */
#include "file_sync/engine/local_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace file_sync {
namespace {

using testing::EngineWorld;
using testing::kAll;
namespace fs = std::filesystem;

// The entry the scan made for `path`.
std::size_t entry_of(const LocalScan& scan, const std::string& path) { return scan.by_key.at(relative_key(path)); }

TEST(RenameScannedItem, NeverReplacesWhatAppearedSinceTheScan) {
  EngineWorld world;
  world.disk_file("a.txt", "mine").disk_folder("Dir");
  RunContext ctx = world.context();
  auto scan = scan_local(ctx);
  ASSERT_TRUE(scan);
  world.disk_file("b.txt", "made just now");
  world.disk_file("Dir2/keep.txt");
  // A plain POSIX rename silently replaces an existing file but refuses a non-empty folder, so the
  // two pairs would fail differently. Both must come back as kAlreadyExists, with source and
  // target untouched.
  for (const auto& [from, to] : {std::pair{"a.txt", "b.txt"}, std::pair{"Dir", "Dir2"}}) {
    const auto renamed = rename_scanned_item(world.root(), scan->entries[entry_of(*scan, from)], to);
    ASSERT_FALSE(renamed) << from;
    EXPECT_EQ(renamed.error().kind, platform::ErrorKind::kAlreadyExists) << from;
    EXPECT_TRUE(world.exists(from)) << from;
  }
  EXPECT_EQ(EngineWorld::read_text(world.at("b.txt")), "made just now");
  EXPECT_TRUE(world.exists("Dir2/keep.txt"));
}

TEST(RenameScannedItem, RefusesAnItemSwappedSinceTheScan) {
  struct Case {
    std::string label;
    std::string path;
    // `outside` is the root of a second world, so whatever a swap links to lies beyond the sync
    // folder.
    std::function<void(EngineWorld&, const fs::path& outside)> swap;
    std::string left_at;  // what stays where it was
  };
  const std::vector<Case> cases = {
      {"another file", "a.txt",
       [](EngineWorld& w, const fs::path&) {
         // Writing the new file under another name first means both files exist at once and cannot
         // share an inode.
         w.disk_file("new.tmp", "other");
         fs::rename(w.at("new.tmp"), w.at("a.txt"));
       },
       "a.txt"},
      {"a link", "a.txt",
       [](EngineWorld& w, const fs::path& outside) {
         EngineWorld::write_text(outside / "t.txt", "x");
         fs::remove(w.at("a.txt"));
         fs::create_symlink(outside / "t.txt", w.at("a.txt"));
       },
       "a.txt"},
      {"a folder instead of a file", "a.txt",
       [](EngineWorld& w, const fs::path&) {
         fs::remove(w.at("a.txt"));
         fs::create_directory(w.at("a.txt"));
       },
       "a.txt"},
      {"its folder moved out and linked back", "Dir/x.txt",
       [](EngineWorld& w, const fs::path& outside) {
         // "Dir/x.txt" still leads to the very same file, with its old inode, size and time. Only
         // the way there has changed, so a check of the file alone would not notice.
         fs::rename(w.at("Dir"), outside / "Dir");
         fs::create_directory_symlink(outside / "Dir", w.at("Dir"));
       },
       "Dir/x.txt"},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    EngineWorld elsewhere;
    world.disk_file("a.txt", "mine").disk_file("Dir/x.txt");
    RunContext ctx = world.context();
    auto scan = scan_local(ctx);
    ASSERT_TRUE(scan);
    const LocalEntry entry = scan->entries[entry_of(*scan, c.path)];
    c.swap(world, elsewhere.root());
    EXPECT_FALSE(rename_scanned_item(world.root(), entry, "renamed.txt")) << c.label;
    EXPECT_FALSE(world.exists("renamed.txt")) << c.label;
    EXPECT_TRUE(world.exists(c.left_at)) << c.label;
  }
}

// The link is there before the scan, so nothing is stale here. "Out/a.txt" reads like a path
// inside the sync folder, but following it would carry the file out.
TEST(RenameScannedItem, TargetFolderMustLieInsideTheSyncFolder) {
  EngineWorld world;
  EngineWorld elsewhere;
  world.disk_file("a.txt");
  fs::create_directory_symlink(elsewhere.root(), world.at("Out"));
  RunContext ctx = world.context();
  auto scan = scan_local(ctx);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(rename_scanned_item(world.root(), scan->entries[entry_of(*scan, "a.txt")], "Out/a.txt"));
  EXPECT_TRUE(world.exists("a.txt"));
  EXPECT_TRUE(fs::is_empty(elsewhere.root()));
}

TEST(MoveLocal, SwappedItemBecomesALocalProblem) {
  EngineWorld world;
  world.file(1, {}, "a.txt", "hello");
  world.api.files[1].name = "b.txt";
  RunContext ctx = world.context();
  auto scan = scan_local(ctx);
  ASSERT_TRUE(scan);
  // Built before the swap, so the index entry for file 1 still describes the old "a.txt".
  const PathIndex index = build_path_index(ctx, *scan);
  world.disk_file("new.tmp", "the user's newer file");
  fs::rename(world.at("new.tmp"), world.at("a.txt"));
  EXPECT_EQ(move_local(ctx, *scan, index, index.file_entries.at(1), std::nullopt, "b.txt", {}), std::nullopt);
  // The refused rename is recorded against the path the file still has, and more_work asks for
  // another run.
  ASSERT_EQ(ctx.problems.size(), 1u);
  EXPECT_EQ(ctx.problems[0].path, "a.txt");
  EXPECT_EQ(ctx.problems[0].code, "local");
  EXPECT_TRUE(ctx.more_work);
  EXPECT_EQ(EngineWorld::read_text(world.at("a.txt")), "the user's newer file");
  EXPECT_FALSE(world.exists("b.txt"));
  EXPECT_TRUE(world.state.activity.empty());
}

TEST(FolderHoldsUserItems, OnlyIgnoredNamesCountAsEmpty) {
  struct Case {
    std::vector<std::string> names;
    bool holds;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{".DS_Store", "Icon\r", "Thumbs.db"}, false},
      {{".DS_Store", "a.txt"}, true},
      {{"not utf8 \xff"}, true},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    world.disk_folder("F");
    for (const std::string& n : c.names) world.disk_file("F/" + n);
    const auto holds = folder_holds_user_items(world.at("F"));
    // This checks only that the folder could be listed; the answer itself is the inner bool,
    // compared below.
    ASSERT_TRUE(holds);
    // The rows hold 0, 3, 2 and 1 names, so the count printed on failure tells which row it was.
    EXPECT_EQ(*holds, c.holds) << c.names.size();
  }
  EngineWorld world;
  EngineWorld elsewhere;
  fs::create_directory_symlink(elsewhere.root(), world.at("Link"));
  // False here means that no answer was given, not that the folder is empty. Reading it as empty
  // would be wrong for a caller.
  EXPECT_FALSE(folder_holds_user_items(world.at("Link")));  // a link is never listed as the folder
}

}  // namespace
}  // namespace file_sync
