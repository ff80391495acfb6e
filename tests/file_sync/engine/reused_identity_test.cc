// Whole runs where a new local item got the device and inode number of a synced item that was
// deleted (file systems hand freed numbers out again at once). The saved item must read as deleted
// and the new one as new: the service's item is deleted (restorable there), never renamed to the
// new name and overwritten. A genuine rename keeps the identity, the size and the time, and still
// goes up as exactly one PATCH.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "file_sync/engine/run_account.h"

namespace file_sync {
namespace {

using testing::EngineWorld;
using testing::kSaved;
using testing::kService;

struct stat status_of(const EngineWorld& world, const std::string& rel) {
  struct stat st {};
  EXPECT_EQ(::lstat(world.at(rel).c_str(), &st), 0) << rel;
  return st;
}

// Makes saved file `id` look, by identity, like the local file at `rel`; `same_size` and
// `same_time` say whether it also keeps that file's size and time (a rename keeps both).
void saved_file_takes_identity_of(EngineWorld& world, std::int64_t id, const std::string& rel, bool same_size,
                                  bool same_time) {
  const struct stat st = status_of(world, rel);
  FileState& saved = world.state.files.at(id);
  saved.fid = file_identity(world.at(rel));
  saved.size = static_cast<std::uint64_t>(st.st_size) + (same_size ? 0 : 1);
  saved.mtime_ms = time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) - (same_time ? 0 : 1000);
}

TEST(ReusedIdentity, ANewItemOnAFreedInodeIsNewAndTheOldOneDeleted) {
  struct Case {
    std::string label;
    // Declares the saved items (not on disk), the new local items, and gives the saved one an identity.
    std::function<void(EngineWorld&)> set_up;
    std::vector<std::string> first_run;   // changes sent by the run that meets the new item
    std::vector<std::string> second_run;  // and by the run after the grace period
  };
  // Folders 5 "A" and 6 "B" are in step everywhere.
  // Saved file 2 A/old0.txt is gone; the new B/new0.txt got its identity, with its size and time or not.
  const auto new_file_on_old_identity = [](bool same_size, bool same_time) {
    return [=](EngineWorld& w) {
      w.file(2, 5, "old0.txt", "old bytes", kSaved | kService);
      w.disk_file("B/new0.txt", "new bytes");
      saved_file_takes_identity_of(w, 2, "B/new0.txt", same_size, same_time);
    };
  };
  const std::vector<Case> cases = {
      {"file of another size", new_file_on_old_identity(false, true), {"create file new0.txt in 6"}, {"delete file 2"}},
      {"file of the same size with another time", new_file_on_old_identity(true, false), {"create file new0.txt in 6"},
       {"delete file 2"}},
      {"file moved and renamed", new_file_on_old_identity(true, true), {"patch file 2 new0.txt in 6"}, {}},
      {"empty folder where a folder with a file was",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).file(8, 7, "c.txt", "c", kSaved | kService);
         w.state.files.at(8).fid = "Inode { device_id: 0, inode_number: 1 }";
         w.disk_folder("NF810a");
         w.state.folders.at(7).fid = file_identity(w.at("NF810a"));
       },
       {"create folder NF810a in top"},
       {"delete folder 7"}},
      {"folder with a new file where an empty folder was",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService);
         w.disk_file("NF810a/n.txt", "n");
         w.state.folders.at(7).fid = file_identity(w.at("NF810a"));
       },
       {"create folder NF810a in top", "create file n.txt in 1000"},
       {"delete folder 7"}},
      {"folder with none of the saved folder's children",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).file(8, 7, "c.txt", "c", kSaved | kService);
         w.state.files.at(8).fid = "Inode { device_id: 0, inode_number: 1 }";
         w.disk_file("NF810a/c.txt", "c");
         w.state.folders.at(7).fid = file_identity(w.at("NF810a"));
       },
       {"create folder NF810a in top", "create file c.txt in 1000"},
       {"delete folder 7"}},
      {"folder with a new file on the identity of the saved folder's file",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).file(8, 7, "c.txt", "c", kSaved | kService);
         w.disk_file("NF810a/n.txt", "new");
         w.state.folders.at(7).fid = file_identity(w.at("NF810a"));
         saved_file_takes_identity_of(w, 8, "NF810a/n.txt", false, true);
       },
       {"create folder NF810a in top", "create file n.txt in 1000"},
       {"delete folder 7"}},
      {"folder whose subfolder holds a new file, all on freed identities",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).folder(9, 7, "Sub", kSaved | kService);
         w.file(8, 9, "c.txt", "c", kSaved | kService);
         w.disk_file("NF810a/S/n.txt", "new");
         w.state.folders.at(7).fid = file_identity(w.at("NF810a"));
         w.state.folders.at(9).fid = file_identity(w.at("NF810a/S"));
         saved_file_takes_identity_of(w, 8, "NF810a/S/n.txt", false, true);
       },
       {"create folder NF810a in top", "create folder S in 1000", "create file n.txt in 1001"},
       {"delete folder 7"}},
      {"folder renamed with a subfolder and its file",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).folder(9, 7, "Sub", kSaved | kService);
         w.file(8, 9, "c.txt", "c", kSaved | kService);
         w.disk_file("NF810a/Sub/c.txt", "c");
         w.state.folders.at(7).fid = file_identity(w.at("NF810a"));
         w.state.folders.at(9).fid = file_identity(w.at("NF810a/Sub"));
         saved_file_takes_identity_of(w, 8, "NF810a/Sub/c.txt", true, true);
       },
       {"patch folder 7 NF810a in top"},
       {}},
      {"empty folder renamed",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService);
         w.disk_folder("NF810a");
         w.state.folders.at(7).fid = file_identity(w.at("NF810a"));
       },
       {"patch folder 7 NF810a in top"},
       {}},
      {"folder renamed with its file",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).file(8, 7, "c.txt", "c", kSaved | kService);
         w.disk_file("NF810a/c.txt", "c");
         w.state.folders.at(7).fid = file_identity(w.at("NF810a"));
         saved_file_takes_identity_of(w, 8, "NF810a/c.txt", true, true);
       },
       {"patch folder 7 NF810a in top"},
       {}},
  };
  for (const Case& c : cases) {
    EngineWorld world;
    world.folder(5, {}, "A").folder(6, {}, "B");
    c.set_up(world);

    ASSERT_TRUE(run_account(world.context())) << c.label;
    EXPECT_EQ(world.api.changes(), c.first_run) << c.label;
    world.api.clear_calls();
    world.clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(run_account(world.context())) << c.label;
    EXPECT_EQ(world.api.changes(), c.second_run) << c.label;

  }
}

}  // namespace
}  // namespace file_sync
