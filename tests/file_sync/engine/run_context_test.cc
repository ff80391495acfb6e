/*
 * Checks the helpers a sync run leans on: which errors end it and which are only noted, how saved
 * and service folders form paths, and how local times and map lookups come out. Most tests fill a
 * RunContext or SyncState by hand, call one helper and compare what it returned with what it left
 * in that state. Helpers that take a context reach the saved state and the clock through its
 * pointers, so a test sets those first. The path and record tests start from one shared small
 * tree, which some of them extend or damage before the call.
 */
#include "file_sync/engine/run_context.h"
#include "file_sync/settings/state_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace file_sync {
namespace {

TEST(RecordProblem, ErrorPolicy) {
  struct Case {
    std::string label;
    SyncError error;
    bool ends_run;
    std::string code;
  };
  // The status alone doesn't decide: 500 and 502 end the run, while 507 with code "storage_full"
  // is noted against the one path and the run goes on. An Api error keeps its own code in the
  // problem; a Local one gets "local".
  const std::vector<Case> cases = {
      {"offline", Offline{"no route"}, true, ""},
      {"revoked", Revoked{}, true, ""},
      {"no access", NoAccess{}, true, ""},
      {"stopped", Stopped{}, true, ""},
      {"server error", Api{"server", "Korvi answered 500", nullptr, 500}, true, ""},
      {"bad gateway", Api{"server", "Korvi answered 502", nullptr, 502}, true, ""},
      {"storage full", Api{"storage_full", "full", nullptr, 507}, false, "storage_full"},
      {"not found", Api{"not_found", "gone", nullptr, 404}, false, "not_found"},
      {"too large", Api{"too_large", "big", nullptr, 413}, false, "too_large"},
      {"no status", Api{"bad_answer", "odd", nullptr, 0}, false, "bad_answer"},
      {"local", Local{"disk on fire"}, false, "local"},
  };
  for (const Case& c : cases) {
    RunContext ctx;
    const auto result = record_problem(ctx, "Docs/a.txt", c.error);
    // A result with a value means the run may go on; an error in it means stop.
    EXPECT_EQ(!result.has_value(), c.ends_run) << c.label;
    EXPECT_FALSE(ctx.more_work) << c.label;
    if (c.ends_run) {
      // index() compares only which kind of error came back, not its text.
      EXPECT_EQ(result.error().index(), c.error.index()) << c.label;
      EXPECT_TRUE(ctx.problems.empty()) << c.label;
    } else {
      // ASSERT rather than EXPECT, since the next check reads problems[0], which must exist.
      ASSERT_EQ(ctx.problems.size(), 1u) << c.label;
      EXPECT_EQ(ctx.problems[0], (Problem{"Docs/a.txt", c.code, error_message(c.error)})) << c.label;
    }
  }
}

TEST(RecordLocalProblem, RecordsTextAndAsksForAnotherRun) {
  RunContext ctx;
  record_local_problem(ctx, "a.txt", platform::error_from_errno(EACCES, "rename a.txt"));
  ASSERT_EQ(ctx.problems.size(), 1u);
  EXPECT_EQ(ctx.problems[0].code, "local");
  EXPECT_EQ(ctx.problems[0].message, "rename a.txt: Permission denied");
  // Unlike record_problem with a Local error, which leaves more_work false, this helper sets it.
  EXPECT_TRUE(ctx.more_work);
}

TEST(PushActivity, SkipsEmptyPathsAndKeepsTheNewest200) {
  SyncState state;
  push_activity(state, 1, "added", "korvi", "", false);
  EXPECT_TRUE(state.activity.empty());
  // The 201 entries are f0 to f200; with room for 200, f0 falls off the front and f200 stays at
  // the back.
  for (int i = 0; i < 201; ++i) push_activity(state, i, "added", "korvi", "f" + std::to_string(i), false);
  ASSERT_EQ(state.activity.size(), 200u);
  EXPECT_EQ(state.activity.front().path, "f1");
  EXPECT_EQ(state.activity.back(), (Activity{200, "added", "korvi", "f200", false}));

  platform::FakeClock clock(1'234'000);
  EngineSettings settings;
  settings.clock = &clock;
  RunContext ctx;
  ctx.state = &state;
  ctx.settings = &settings;
  // This overload takes the time from the settings' clock and appends to the state behind ctx, so
  // both pointers must be set before the call.
  push_activity(ctx, "deleted", "computer", "Docs", true);
  EXPECT_EQ(state.activity.back(), (Activity{1'234'000, "deleted", "computer", "Docs", true}));
}

TEST(UnderUnreadable, Table) {
  struct Case {
    std::vector<std::string> unreadable;
    std::string path;
    bool under;
  };
  // Matching ignores case and goes by whole path components: "docs" covers "docs/a.txt" but not
  // "Docs2/a.txt", and "docs/sub" doesn't cover its parent. An empty entry stands for the root and
  // covers everything. The last row spells the accented letter in two Unicode forms, which must
  // count as equal.
  const std::vector<Case> cases = {
      {{"docs"}, "Docs", true},
      {{"docs"}, "docs/a.txt", true},
      {{"docs"}, "DOCS/Sub/a.txt", true},
      {{"docs"}, "Docs2/a.txt", false},
      {{"docs"}, "doc", false},
      {{"docs/sub"}, "Docs", false},
      {{""}, "anything/at/all", true},
      {{}, "a", false},
      {{"x", "caf\xC3\xA9"}, "Cafe\xCC\x81/b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(under_unreadable(c.unreadable, c.path), c.under) << c.path;
  }
}

SyncState tree_state() {
  // 1 Top / 2 Mid / 3 Low ; 9 is saved with a parent (8) the state does not hold.
  SyncState state;
  state.folders[1] = FolderState{std::nullopt, "Top", "Top", std::nullopt};
  state.folders[2] = FolderState{1, "Mid", "Mid", std::nullopt};
  state.folders[3] = FolderState{2, "Low", "Low", std::nullopt};
  state.folders[9] = FolderState{8, "Orphan", "Orphan", std::nullopt};
  state.files[10] = FileState{3, "a.txt", "a.txt", 1, 1, 1, std::nullopt, std::nullopt};
  state.files[11] = FileState{std::nullopt, "top.txt", "top.txt", 1, 1, 1, std::nullopt, std::nullopt};
  // Folder 77 isn't in the state either, so this file's chain of parents breaks at the first step.
  state.files[12] = FileState{77, "lost.txt", "lost.txt", 1, 1, 1, std::nullopt, std::nullopt};
  return state;
}

TEST(SavedPaths, FolderAndFilePaths) {
  const SyncState state = tree_state();
  EXPECT_EQ(folder_path(state, 3), "Top/Mid/Low");
  // The walk up stops at the missing parent 8 and keeps the names gathered so far; only an unknown
  // starting id gives an empty path.
  EXPECT_EQ(folder_path(state, 9), "Orphan");
  EXPECT_EQ(folder_path(state, 42), "");
  EXPECT_EQ(file_path(state, 10), "Top/Mid/Low/a.txt");
  EXPECT_EQ(file_path(state, 11), "top.txt");
  EXPECT_EQ(file_path(state, 12), "lost.txt");  // its folder is not saved
  EXPECT_EQ(file_path(state, 99), "");
}

TEST(IsExcluded, ThroughServiceFoldersThenSavedOnes) {
  SyncState state = tree_state();
  // Folder 20 exists only in the saved state, under 3.
  state.folders[20] = FolderState{3, "Deep", "Deep", std::nullopt};
  RunContext ctx;
  ctx.state = &state;
  ctx.remote_folders[1] = RemoteFolder{1, std::nullopt, "Top"};
  ctx.remote_folders[2] = RemoteFolder{2, 1, "Mid"};
  ctx.remote_folders[3] = RemoteFolder{3, 2, "Low"};
  ctx.remote_folders[4] = RemoteFolder{4, std::nullopt, "Other"};
  ctx.remote_folders[5] = RemoteFolder{5, 6, "Loop"};
  ctx.remote_folders[6] = RemoteFolder{6, 5, "Loop"};
  ctx.remote_folders[7] = RemoteFolder{7, 100, "UnknownParent"};

  EXPECT_FALSE(is_excluded(ctx, 3));  // nothing excluded
  ctx.excluded = {1, 100};
  EXPECT_TRUE(is_excluded(ctx, 3));    // three levels below
  EXPECT_TRUE(is_excluded(ctx, 1));
  EXPECT_FALSE(is_excluded(ctx, 4));
  EXPECT_TRUE(is_excluded(ctx, 20));   // not at the service: the saved links lead to 1
  EXPECT_TRUE(is_excluded(ctx, 7));    // a parent outside the map is the top
  EXPECT_FALSE(is_excluded(ctx, 5));   // a loop at the service, and not saved: chain [5]
  ctx.excluded = {5};
  EXPECT_TRUE(is_excluded(ctx, 5));
  EXPECT_FALSE(is_excluded(ctx, 42));
}

TEST(DropUnsafeRecords, DropsRecordsThatWouldLeaveTheSyncFolder) {
  SyncState state = tree_state();
  // Each of these three names would break a path: ".." climbs a level, "a/b" adds one, and a NUL
  // byte cuts a C string short. The explicit length 3 below keeps the NUL in the string.
  state.folders[2].local_name = "..";
  state.files[11].local_name = "a/b";
  state.files[12].local_name = std::string("x\0y", 3);
  state.files[13] = FileState{std::nullopt, "ok", "ok", 1, 1, 1, std::nullopt, std::nullopt};
  // 30 and 31 are each other's parents; 30's name is unusable.
  state.folders[30] = FolderState{31, "x", "", std::nullopt};
  state.folders[31] = FolderState{30, "y", "y", std::nullopt};
  state.files[32] = FileState{30, "in-loop", "in-loop", 1, 1, 1, std::nullopt, std::nullopt};
  EXPECT_TRUE(drop_unsafe_records(state));
  // Folder 2 goes with what lies below it, so nothing is placed one level too high.
  EXPECT_EQ(state.folders.size(), 3u);
  EXPECT_TRUE(state.folders.contains(1));
  // A missing parent is no reason to drop a record: 9 stays although 8 is unknown.
  EXPECT_TRUE(state.folders.contains(9));
  EXPECT_TRUE(state.folders.contains(31));
  // File 10 goes with folder 2 by way of 3, 11 and 12 for their own names, and 32 with folder 30.
  EXPECT_EQ(state.files.size(), 1u);
  EXPECT_TRUE(state.files.contains(13));
  // A second pass finds nothing left to drop, so the result is false.
  EXPECT_FALSE(drop_unsafe_records(state));
}

TEST(LocalTime, FixedOffsetAndOutcome) {
  const auto plus_two = fixed_offset_time(std::chrono::minutes(120));
  const LocalTime t = plus_two(1'714'738'020'000);  // 2024-05-03 12:07 UTC
  EXPECT_EQ(conflict_copy_name("Budget.xlsx", "conflict copy", "Studio", t),
            "Budget (conflict copy Studio 2024-05-03 14.07).xlsx");
  // One millisecond before the epoch is 23:59 on the last day of 1969; a division that rounds
  // toward zero would give 1970 instead.
  const LocalTime before_1970 = fixed_offset_time(std::chrono::minutes(0))(-1);
  EXPECT_EQ(before_1970.year, 1969);
  EXPECT_EQ(before_1970.minute, 59);

  // The computer's zone is read again for every name, so a zone change shows in the next one.
  const char* saved_tz = std::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer getenv returned.
  const std::optional<std::string> old_tz = saved_tz ? std::optional<std::string>(saved_tz) : std::nullopt;
  setenv("TZ", "UTC0", 1);
  EXPECT_EQ(system_local_time(1'714'738'020'000).hour, 12);
  // POSIX TZ offsets count westward, so "EET-2" is two hours ahead of UTC and 12 becomes 14.
  setenv("TZ", "EET-2", 1);
  EXPECT_EQ(system_local_time(1'714'738'020'000).hour, 14);
  if (old_tz) setenv("TZ", old_tz->c_str(), 1); else unsetenv("TZ");

  platform::FakeClock clock(1'714'738'020'000);
  EngineSettings settings;
  settings.clock = &clock;
  settings.local_time = plus_two;
  EXPECT_EQ(local_now(settings).hour, 14);

  platform::FakeTrash trash;
  settings.trash = trash_function(trash);
  EXPECT_TRUE(settings.trash("/tmp/x").has_value());
  EXPECT_EQ(trash.requests(), std::vector<std::filesystem::path>{"/tmp/x"});

  RunContext ctx;
  ctx.problems.push_back(Problem{"a", "local", "x"});
  ctx.more_work = true;
  const RunOutcome outcome = take_outcome(ctx);
  EXPECT_EQ(outcome.problems.size(), 1u);
  EXPECT_TRUE(outcome.more_work);
}

// Keys in any order, with entries added between finds, answer as the map's own find does.
TEST(AscendingFinder, AnswersAsFindDoes) {
  std::map<std::int64_t, std::string> map{{2, "b"}, {4, "d"}, {6, "f"}};
  AscendingFinder finder(map);
  const auto found = [&](std::int64_t key) {
    const auto it = finder.find(key);
    // Compares positions, not just values, so a miss must give exactly the map's end().
    EXPECT_EQ(it, map.find(key)) << key;
    return it == map.end() ? std::string("-") : it->second;
  };
  std::string seen;
  // The repeated 2 and the steps back from 7 to 6 and from 6 to 2 check that a remembered position
  // never hides an entry.
  for (const std::int64_t key : {1, 2, 2, 3, 4, 7, 6, 2, 5}) seen += found(key);
  EXPECT_EQ(seen, "-bb-d-fb-");
  // Inserting into a std::map leaves its iterators valid, so no release is needed here. The new 5
  // lands in a gap that the last find reported as a miss.
  map[5] = "e";
  map[1] = "a";
  seen.clear();
  for (const std::int64_t key : {5, 6, 1, 3, 5}) seen += found(key);
  EXPECT_EQ(seen, "efa-e");
}

// The passes that forget saved files erase entries between finds, the one found last included,
// after releasing it: the finder goes on answering as find does.
TEST(AscendingFinder, AnswersAsFindDoesAfterEntriesWereErasedOnRelease) {
  std::map<std::int64_t, std::string> map{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}};
  AscendingFinder finder(map);
  std::string seen;
  for (const std::int64_t key : {1, 2, 3, 4, 5, 6, 7}) {
    const auto it = finder.find(key);
    EXPECT_EQ(it, map.find(key)) << key;
    if (it == map.end()) {
      seen += '-';
      continue;
    }
    seen += it->second;
    if (key == 2 || key == 6) {
      // Must come before the erase, which invalidates any iterator the finder still holds to this
      // entry.
      finder.release();
      map.erase(it);
      // After key 2 this removes 3, so the next find misses; after key 6 there is no 7 and the
      // erase does nothing.
      map.erase(key + 1);
    }
  }
  EXPECT_EQ(seen, "ab-def-");
  map.clear();
  finder.release();
  EXPECT_EQ(finder.find(1), map.end());
}

}  // namespace
}  // namespace file_sync
