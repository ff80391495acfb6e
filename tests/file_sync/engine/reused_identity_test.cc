// Whole runs where a new local item got the device and inode number of a synced item that was
// deleted (file systems hand freed numbers out again at once). The saved item must read as deleted
// and the new one as new: the service's item is deleted (restorable there), never renamed to the
// new name and overwritten. A genuine rename goes up as exactly one PATCH: by the birth time, which
// the new item does not share, whatever else changed; on a file system that keeps no birth time,
// while it keeps the identity, the size and the time.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "file_sync/engine/run_account.h"
#include "file_sync/settings/state_file.h"
#include "platform/fs.h"

namespace file_sync {
namespace {

using testing::EngineWorld;
using testing::kSaved;
using testing::kService;

// What the file system of the running case reports as birth times (see BirthTimes).
platform::SimulatedBirthTime births_reported = platform::SimulatedBirthTime::kReal;

struct stat status_of(const EngineWorld& world, const std::string& rel) {
  struct stat st {};
  EXPECT_EQ(::lstat(world.at(rel).c_str(), &st), 0) << rel;
  return st;
}

// Gives a saved record the identity of the local item at `rel`: with its birth time when `same`
// (the item renamed), else with an earlier one (a deleted item whose numbers the new one got). On a
// file system that reports one time for every item, the deleted item had that time too.
template <typename Saved>
void takes_identity_of(const EngineWorld& world, Saved& saved, const std::string& rel, bool same) {
  const ItemIdentity identity = item_identity(world.at(rel));
  saved.fid = identity.fid;
  saved.birth_ns = identity.birth_ns;
  if (saved.birth_ns && !same && births_reported == platform::SimulatedBirthTime::kReal) {
    *saved.birth_ns -= 1'000'000'000;
  }
}

// Makes saved file `id` look, by identity, like the local file at `rel`; `same_size` and
// `same_time` say whether it also keeps that file's size and time (a rename keeps both, and the
// birth time).
void saved_file_takes_identity_of(EngineWorld& world, std::int64_t id, const std::string& rel, bool same_size,
                                  bool same_time) {
  const struct stat st = status_of(world, rel);
  FileState& saved = world.state.files.at(id);
  takes_identity_of(world, saved, rel, same_size && same_time);
  saved.size = static_cast<std::uint64_t>(st.st_size) + (same_size ? 0 : 1);
  saved.mtime_ms = time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) - (same_time ? 0 : 1000);
}

// Saved folder `id` takes the identity of the local folder at `rel`; `renamed`: with its birth time.
void saved_folder_takes_identity_of(EngineWorld& world, std::int64_t id, const std::string& rel, bool renamed) {
  takes_identity_of(world, world.state.folders.at(id), rel, renamed);
}

// Runs a case with birth times, and again as on file systems that report none, or one time for
// every item that no real birth has (0, or one after the item's last change): those tell nothing,
// and the cases go as without birth times.
class BirthTimes : public ::testing::TestWithParam<platform::SimulatedBirthTime> {
 protected:
  void SetUp() override {
    births_reported = GetParam();
    platform::simulate_birth_time(GetParam());
  }
  void TearDown() override {
    births_reported = platform::SimulatedBirthTime::kReal;
    platform::simulate_birth_time(platform::SimulatedBirthTime::kReal);
  }
  bool births() const { return GetParam() == platform::SimulatedBirthTime::kReal; }
};
INSTANTIATE_TEST_SUITE_P(FileSystems, BirthTimes,
                         ::testing::Values(platform::SimulatedBirthTime::kReal, platform::SimulatedBirthTime::kNone,
                                           platform::SimulatedBirthTime::kZero,
                                           platform::SimulatedBirthTime::kFarAhead),
                         [](const auto& info) {
                           switch (info.param) {
                             case platform::SimulatedBirthTime::kReal: return "WithBirthTimes";
                             case platform::SimulatedBirthTime::kNone: return "WithoutBirthTimes";
                             case platform::SimulatedBirthTime::kZero: return "WithBirthTimesOfZero";
                             case platform::SimulatedBirthTime::kFarAhead: return "WithBirthTimesAfterTheChange";
                           }
                           return "";
                         });

TEST_P(BirthTimes, ANewItemOnAFreedInodeIsNewAndTheOldOneDeleted) {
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
         saved_folder_takes_identity_of(w, 7, "NF810a", false);
       },
       {"create folder NF810a in top"},
       {"delete folder 7"}},
      {"folder with a new file where an empty folder was",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService);
         w.disk_file("NF810a/n.txt", "n");
         saved_folder_takes_identity_of(w, 7, "NF810a", false);
       },
       {"create folder NF810a in top", "create file n.txt in 1000"},
       {"delete folder 7"}},
      {"folder with none of the saved folder's children",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).file(8, 7, "c.txt", "c", kSaved | kService);
         w.state.files.at(8).fid = "Inode { device_id: 0, inode_number: 1 }";
         w.disk_file("NF810a/c.txt", "c");
         saved_folder_takes_identity_of(w, 7, "NF810a", false);
       },
       {"create folder NF810a in top", "create file c.txt in 1000"},
       {"delete folder 7"}},
      {"folder with a new file on the identity of the saved folder's file",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).file(8, 7, "c.txt", "c", kSaved | kService);
         w.disk_file("NF810a/n.txt", "new");
         saved_folder_takes_identity_of(w, 7, "NF810a", false);
         saved_file_takes_identity_of(w, 8, "NF810a/n.txt", false, true);
       },
       {"create folder NF810a in top", "create file n.txt in 1000"},
       {"delete folder 7"}},
      {"folder whose subfolder holds a new file, all on freed identities",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).folder(9, 7, "Sub", kSaved | kService);
         w.file(8, 9, "c.txt", "c", kSaved | kService);
         w.disk_file("NF810a/S/n.txt", "new");
         saved_folder_takes_identity_of(w, 7, "NF810a", false);
         saved_folder_takes_identity_of(w, 9, "NF810a/S", false);
         saved_file_takes_identity_of(w, 8, "NF810a/S/n.txt", false, true);
       },
       {"create folder NF810a in top", "create folder S in 1000", "create file n.txt in 1001"},
       {"delete folder 7"}},
      {"folder renamed with a subfolder and its file",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).folder(9, 7, "Sub", kSaved | kService);
         w.file(8, 9, "c.txt", "c", kSaved | kService);
         w.disk_file("NF810a/Sub/c.txt", "c");
         saved_folder_takes_identity_of(w, 7, "NF810a", true);
         saved_folder_takes_identity_of(w, 9, "NF810a/Sub", true);
         saved_file_takes_identity_of(w, 8, "NF810a/Sub/c.txt", true, true);
       },
       {"patch folder 7 NF810a in top"},
       {}},
      {"empty folder renamed",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService);
         w.disk_folder("NF810a");
         saved_folder_takes_identity_of(w, 7, "NF810a", true);
       },
       {"patch folder 7 NF810a in top"},
       {}},
      {"folder renamed with its file",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old", kSaved | kService).file(8, 7, "c.txt", "c", kSaved | kService);
         w.disk_file("NF810a/c.txt", "c");
         saved_folder_takes_identity_of(w, 7, "NF810a", true);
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

// Gives the local file at `rel` the modification time `ms` (since 1970).
void set_mtime(const EngineWorld& world, const std::string& rel, std::int64_t ms) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, world.at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
}

// Saves `content` over the local file at `rel` the way many editors do: a new file, renamed over it.
void save_by_rename_over(const EngineWorld& world, const std::string& rel, const std::string& content) {
  EngineWorld::write_text(world.at(rel + ".new"), content);
  std::filesystem::rename(world.at(rel + ".new"), world.at(rel));
}

// Genuine renames whose item no longer looks like the saved one: where birth times are kept, each
// is one PATCH (and a new version where the content changed); where they are not, they go up as a
// deletion and a new item, as before.
TEST_P(BirthTimes, RenamesOfChangedItemsKeepTheirServiceItems) {
  struct Case {
    std::string label;
    std::function<void(EngineWorld&)> start;  // the synced point (a first run follows)
    std::function<void(EngineWorld&)> change;  // what the user does before the next runs
    std::vector<std::string> with_births;      // the changes of the next two runs
    std::vector<std::string> without_births;
  };
  const std::vector<Case> cases = {
      {"a file edited, then renamed",
       [](EngineWorld& w) { w.folder(5, {}, "A").file(2, 5, "draft.txt", "draft"); },
       [](EngineWorld& w) {
         EngineWorld::write_text(w.at("A/draft.txt"), "the final text");
         std::filesystem::rename(w.at("A/draft.txt"), w.at("A/final.txt"));
       },
       {"patch file 2 final.txt in 5", "new version of file 2"},
       {"create file final.txt in 5", "delete file 2"}},
      {"a folder made here and renamed before its file went up",
       [](EngineWorld& w) {
         w.disk_file("L/l1.txt", "l1");
         // Still being written at the first run, which makes the folder at the service only.
         set_mtime(w, "L/l1.txt", w.clock.unix_millis());
       },
       [](EngineWorld& w) { std::filesystem::rename(w.at("L"), w.at("lmedia")); },
       {"patch folder 1000 lmedia in top", "create file l1.txt in 1000"},
       {"create folder lmedia in top", "create file l1.txt in 1001", "delete folder 1000"}},
      {"a folder renamed, then each of its files saved anew",
       [](EngineWorld& w) {
         w.folder(7, {}, "Old").file(8, 7, "a.txt", "a").file(9, 7, "b.txt", "bb");
         w.file(10, {}, "web.txt", "from the web", kService);
       },
       [](EngineWorld& w) {
         std::filesystem::rename(w.at("Old"), w.at("New"));
         save_by_rename_over(w, "New/a.txt", "a edited");
         save_by_rename_over(w, "New/b.txt", "bb");  // the same bytes again
       },
       {"patch folder 7 New in top", "new version of file 8"},
       {"create folder New in top", "create file a.txt in 1000", "create file b.txt in 1000", "delete folder 7"}},
      {"a folder renamed, then its file saved anew with its bytes and time",
       [](EngineWorld& w) { w.folder(7, {}, "Old").file(9, 7, "b.txt", "bb"); },
       [](EngineWorld& w) {
         std::filesystem::rename(w.at("Old"), w.at("New"));
         save_by_rename_over(w, "New/b.txt", "bb");
         set_mtime(w, "New/b.txt", w.state.files.at(9).mtime_ms);  // within the same millisecond
       },
       {"patch folder 7 New in top"},
       {"create folder New in top", "create file b.txt in 1000", "delete folder 7"}},
  };
  // Who saved the state file after the synced point: this program; a program of before birth
  // times, which leaves them out; or one that took the birth times of 0 a file system gave for
  // granted, read back as the worker reads the file. After the other two, a run of this one, at
  // once and so with nothing changed, comes before the user's change.
  enum class SavedBy { kThisProgram, kOlderProgram, kProgramTakingZero };
  for (const SavedBy saved_by : {SavedBy::kThisProgram, SavedBy::kOlderProgram, SavedBy::kProgramTakingZero}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(saved_by == SavedBy::kOlderProgram        ? "state saved by an older program"
                 : saved_by == SavedBy::kProgramTakingZero ? "state saved with birth times of 0"
                                                           : "");
    EngineWorld world;
    c.start(world);
    ASSERT_TRUE(run_account(world.context())) << c.label;
    if (saved_by != SavedBy::kThisProgram) {
      const std::optional<std::int64_t> saved_birth =
          saved_by == SavedBy::kOlderProgram ? std::nullopt : std::optional<std::int64_t>(0);
      for (auto& [id, folder] : world.state.folders) folder.birth_ns = saved_birth;
      for (auto& [id, file] : world.state.files) file.birth_ns = saved_birth;
      auto read_back = parse_sync_state(sync_state_text(world.state));
      ASSERT_TRUE(read_back) << c.label;
      world.state = std::move(*read_back);
      ASSERT_TRUE(run_account(world.context())) << c.label;
    }
    world.api.clear_calls();
    c.change(world);
    world.clock.advance(std::chrono::seconds(5));
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(run_account(world.context())) << c.label;
      world.clock.advance(std::chrono::seconds(5));
    }
    // Uploads run side by side, so two new files reach the service in either order.
    EXPECT_THAT(world.api.changes(),
                ::testing::UnorderedElementsAreArray(births() ? c.with_births : c.without_births))
        << c.label;
    // Whatever the runs saved (made, uploaded, downloaded, moved) carries its birth time.
    for (const auto& [id, folder] : world.state.folders) {
      const ItemIdentity on_disk = item_identity(world.at(folder_path(world.state, id)));
      EXPECT_EQ(folder.birth_ns, on_disk.birth_ns) << c.label << " " << id;
    }
    for (const auto& [id, file] : world.state.files) {
      EXPECT_EQ(file.birth_ns, item_identity(world.at(file_path(world.state, id))).birth_ns) << c.label << " " << id;
      EXPECT_EQ(file.birth_ns.has_value(), births()) << c.label << " " << id;
    }
  }
  }
}

}  // namespace
}  // namespace file_sync
