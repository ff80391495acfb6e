/*
 * Pins down the saved sync state: its exact JSON text, the forms the parser takes or refuses,
 * loading from disk, the path built for an account, and the helpers that walk or prune the folder
 * tree. Writing and parsing are checked as inverses, and the strict parser is set against the
 * loader, which turns a missing file or refused text into an empty state. Folders and files point
 * to their parent by id, with nullopt for the top, so the tree helpers must cope with absent
 * parents and with loops. Tests that touch the disk each make their own temporary directory.
 */
#include "file_sync/settings/state_file.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace file_sync {
namespace {

using testing::TempDir;
using testing::write_text;

SyncState sample_state() {
  SyncState s;
  // The birth time lies above 2^53, so a reader that passed it through a double would round it and
  // fail the round trip. The chain of parents is 10, then -3, then 2, while id order is -3, 2, 10:
  // folder -3 is thus written before its parent, and parsing must not expect a parent to come
  // first.
  s.folders[10] = FolderState{std::nullopt, "Docs", "Docs", "1:2", 1700000000123456789};
  s.folders[-3] = FolderState{10, "Sub \"q\"", "Sub \"q\"", std::nullopt};
  s.folders[2] = FolderState{-3, "Deep", "Deep", std::nullopt};
  // The size is the largest unsigned 64-bit value, which a signed 64-bit integer cannot hold; the
  // modification and birth times are negative, which must be kept as well.
  s.files[5] =
      FileState{2, "a.txt", "a.txt", 3, 18446744073709551615u, -1, std::string(64, 'a'), "9:9", -5};
  // Here the name and the local name differ, and the absent hash, file id and birth time must come
  // back as absent, not as empty or 0.
  s.files[-1] = FileState{std::nullopt, "b\n", "b_", 1, 0, 0, std::nullopt, std::nullopt};
  s.skipped["Docs/big.bin"] = Skipped{"too_large", "File is too large", 5, 6};
  s.last_synced_at = 1700000000000;
  s.activity = {Activity{1, "added", "computer", "Docs/a.txt", false},
                Activity{2, "deleted", "korvi", "Docs", true}};
  return s;
}

// Ids sort as numbers, giving -3, 2, 10 although 10 is inserted first; sorted as text, "10" would
// come before "2". Absent optional values are written as null instead of dropping their key, and
// the text has no spaces or line breaks between elements. Since the whole string is compared, any
// change of key order or escaping fails here.
TEST(StateFileTest, CompactTextInKeyAndIdOrder) {
  SyncState s;
  s.folders[10] = FolderState{std::nullopt, "c", "c", std::nullopt};
  s.folders[-3] = FolderState{std::nullopt, "a", "a", std::nullopt};
  s.folders[2] = FolderState{-3, "b\t\x01", "b", "7", 1700000000123456789};
  s.files[4] = FileState{2, "f", "f", 1, 2, 3, std::nullopt, "8", -1};
  s.activity = {Activity{5, "moved", "korvi", "x/y", false}};
  EXPECT_EQ(sync_state_text(s),
            R"({"folders":{"-3":{"parent_id":null,"name":"a","local_name":"a","fid":null,"birth_ns":null},)"
            R"("2":{"parent_id":-3,"name":"b\t\u0001","local_name":"b","fid":"7","birth_ns":1700000000123456789},)"
            R"("10":{"parent_id":null,"name":"c","local_name":"c","fid":null,"birth_ns":null}},)"
            R"("files":{"4":{"folder_id":2,"name":"f","local_name":"f","version":1,"size":2,"mtime_ms":3,)"
            R"("sha256":null,"fid":"8","birth_ns":-1}},"skipped":{},"last_synced_at":null,)"
            R"("activity":[{"at":5,"kind":"moved","side":"korvi","path":"x/y","folder":false}]})");
  // An empty state still writes each key, with empty containers and a null time.
  EXPECT_EQ(sync_state_text(SyncState{}),
            R"({"folders":{},"files":{},"skipped":{},"last_synced_at":null,"activity":[]})");
}

TEST(StateFileTest, RoundTrip) {
  const SyncState s = sample_state();
  auto back = parse_sync_state(sync_state_text(s));
  // Stops the test on a parse error, since the result is dereferenced next and holds a value only
  // on success.
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

// Each record may be an object with named keys or an array with its values in fixed positions, and
// so may the state itself: the array form lists folders, files, skipped, last_synced_at and
// activity in that order. Optional keys may be missing, unknown keys are skipped even when they
// hold nested values, and both "{}" and "[]" give the empty state.
TEST(StateFileTest, AcceptedForms) {
  SyncState folder12;
  folder12.folders[12] = FolderState{std::nullopt, "n", "n", std::nullopt};
  SyncState file_defaults;
  file_defaults.files[4] = FileState{std::nullopt, "f", "f", 1, 2, 3, std::nullopt, std::nullopt};
  SyncState activity_default;
  // Kind and side are kept as they stand, without a check against known words, and a missing
  // folder flag reads as false.
  activity_default.activity = {Activity{1, "weird", "elsewhere", "p", false}};
  SyncState arrays;
  arrays.folders[1] = FolderState{std::nullopt, "n", "l", std::nullopt};
  arrays.files[2] = FileState{1, "f", "g", 1, 2, 3, "h", std::nullopt};
  arrays.skipped["p"] = Skipped{"type_blocked", "m", 1, 2};
  arrays.activity = {Activity{1, "added", "korvi", "p", true}};
  arrays.last_synced_at = 9;
  // Written by a program that saves birth times; one that does not skips the key as unknown.
  SyncState births;
  births.folders[1] = FolderState{std::nullopt, "n", "l", "7", -9};
  births.files[2] = FileState{1, "f", "g", 1, 2, 3, "h", "8", 9};
  // A birth time of 0, taken for granted by an earlier program from a file system that reports it
  // for every item, tells nothing: it reads as unknown.
  SyncState zero_births = births;
  zero_births.folders[1].birth_ns.reset();
  zero_births.files[2].birth_ns.reset();

  const struct {
    const char* text;
    SyncState state;
  } cases[] = {
      {"{}", SyncState{}},
      {"[]", SyncState{}},
      {R"({"folders":{"12":{"name":"n","local_name":"n"}}})", folder12},
      {R"({"files":{"4":{"name":"f","local_name":"f","version":1,"size":2,"mtime_ms":3}}})",
       file_defaults},
      {R"({"activity":[{"at":1,"kind":"weird","side":"elsewhere","path":"p"}]})", activity_default},
      {R"([{"1":[null,"n","l"]},{"2":[1,"f","g",1,2,3,"h"]},{"p":["type_blocked","m",1,2]},9,)"
       R"([[1,"added","korvi","p",true]]])",
       arrays},
      {R"({"unknown":[{"x":1}],"folders":{"12":{"name":"n","local_name":"n","extra":{"a":[]}}}})",
       folder12},
      {" \r\n\t{}\n", SyncState{}},
      {R"({"folders":{"1":[null,"n","l","7",-9]},"files":{"2":[1,"f","g",1,2,3,"h","8",9]}})", births},
      {R"({"folders":{"1":[null,"n","l","7",0]},"files":{"2":[1,"f","g",1,2,3,"h","8",0]}})", zero_births},
  };
  for (const auto& c : cases) {
    auto state = parse_sync_state(c.text);
    ASSERT_TRUE(state) << c.text << ": " << state.error().to_string();
    EXPECT_EQ(*state, c.state) << c.text;
  }
}

// Ids used as keys must be plain decimal integers within the signed 64-bit range: a leading zero,
// a space or a fraction is refused, as is 9223372036854775808, one above the maximum. Null may
// stand for an optional value but not for a container. Arrays may end early only where optional
// values remain, and may not run past five elements for a folder or nine for a file. A repeated
// key is refused at the top level and inside a record.
TEST(StateFileTest, RefusedTexts) {
  const char* cases[] = {
      "",
      " ",
      "{}x",
      "null",
      R"({"folders":{"x":{"name":"n","local_name":"n"}}})",
      R"({"folders":{"12.0":{"name":"n","local_name":"n"}}})",
      R"({"folders":{"012":{"name":"n","local_name":"n"}}})",
      R"({"folders":{" 12":{"name":"n","local_name":"n"}}})",
      R"({"folders":{"9223372036854775808":{"name":"n","local_name":"n"}}})",
      R"({"folders":null})",
      R"({"activity":null})",
      R"({"files":{"4":{"name":"f","local_name":"f","version":1,"mtime_ms":3}}})",  // no size
      R"({"files":{"4":{"name":"f","local_name":"f","version":1,"size":-1,"mtime_ms":3}}})",
      R"({"files":{"4":{"name":"f","local_name":"f","version":1.5,"size":1,"mtime_ms":3}}})",
      R"({"folders":{"1":["n","l"]}})",  // the array form needs the parent element
      R"({"folders":{"1":[null,"n","l",null,1,2]}})",
      R"({"folders":{"1":{"name":"n","local_name":"l","birth_ns":"1"}}})",
      R"({"files":{"2":[1,"f","g",1,2,3,"h",null,1,2]}})",
      R"({"skipped":{"p":["c","m",1]}})",
      R"({"activity":[{"at":1,"kind":"k","side":"s","path":"p","folder":1}]})",
      R"({"folders":{},"folders":{}})",
      R"({"folders":{"1":{"name":"n","name":"n","local_name":"n"}}})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_sync_state(text)) << text;
}

TEST(LoadSyncStateTest, EverythingUnreadableIsTheEmptyState) {
  TempDir dir;
  const auto path = dir.path() / "s.json";
  EXPECT_EQ(load_sync_state(path), SyncState{}) << "missing";
  for (const char* text : {"", "  \n", "{}", "{} x", "{\"skipped\":{\"\xff\":1}}"}) {
    write_text(path, text);
    EXPECT_EQ(load_sync_state(path), SyncState{}) << text;
  }
  // Good text at the same path shows that the empty results above come from the content and not
  // from a loader that never reads.
  write_text(path, sync_state_text(sample_state()));
  EXPECT_EQ(load_sync_state(path), sample_state());
}

// One bad name does not cost the whole state, only the entries that depend on it. Folder 1 goes
// for "..", and with it folder 6, file 7 and, two levels down, file 8; files 3 and 4 go for their
// own names. Folder 2 and file 5 remain.
TEST(LoadSyncStateTest, EntriesWithUnsafeLocalNamesAreLeftOut) {
  TempDir dir;
  const auto path = dir.path() / "s.json";
  write_text(
      path, R"({"folders":{"1":{"name":"a","local_name":".."},"2":{"name":"b","local_name":"b"},)"
            R"("6":{"parent_id":1,"name":"f","local_name":"f"}},)"
            R"("files":{"3":{"name":"c","local_name":"../../x","version":1,"size":1,"mtime_ms":1},)"
            R"("4":{"name":"d","local_name":"","version":1,"size":1,"mtime_ms":1},)"
            R"("5":{"name":"e","local_name":"e","version":1,"size":1,"mtime_ms":1},)"
            R"("7":{"folder_id":1,"name":"g","local_name":"g","version":1,"size":1,"mtime_ms":1},)"
            R"("8":{"folder_id":6,"name":"h","local_name":"h","version":1,"size":1,"mtime_ms":1}}})");
  // What lies below an unusable folder goes with it: kept, it would be placed at the top.
  const SyncState state = load_sync_state(path);
  EXPECT_EQ(state.folders.size(), 1u);
  EXPECT_TRUE(state.folders.contains(2));
  EXPECT_EQ(state.files.size(), 1u);
  EXPECT_TRUE(state.files.contains(5));
}

// The name is made of host, workspace id and user id. A port is added after an underscore unless
// it is 443, the https default. Text that does not parse as a URL is used whole, with slash and
// colon replaced by underscores. In "--1--2" the first dash of each pair is the separator and the
// second the minus sign.
TEST(StateFilePathTest, SlugFromTheServiceHost) {
  auto account = [](std::string api_base, std::int64_t workspace, std::int64_t user) {
    Account a;
    a.api_base = std::move(api_base);
    a.workspace_id = workspace;
    a.user_id = user;
    // Set to show that the device id has no part in the file name.
    a.device_id = 99;
    return a;
  };
  const struct {
    Account account;
    const char* name;
  } cases[] = {
      {account("https://api.korvi.example/api", 12, 34), "api.korvi.example-12-34.json"},
      {account("https://api.korvi.example:8443/api", 12, 34), "api.korvi.example_8443-12-34.json"},
      {account("https://api.korvi.example:443/api", 12, 34), "api.korvi.example-12-34.json"},
      {account("https://api.korvi.example", -1, -2), "api.korvi.example--1--2.json"},
      {account("not a/url:x", 1, 2), "not a_url_x-1-2.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_file_path("/data", c.account),
              std::filesystem::path("/data/file-sync") / c.name);
  }
}

// The function writes a key and its array into an object that the caller has opened and must
// close. An empty list still writes its key.
TEST(SerializeActivityListTest, KeyAndArrayInsideAnOpenObject) {
  platform::json::Writer writer;
  writer.begin_object();
  serialize_activity_list(writer, "recent", {});
  serialize_activity_list(writer, "more", {Activity{1, "conflict", "computer", "a \"b\"", false}});
  writer.end_object();
  EXPECT_EQ(
      writer.text(),
      R"({"recent":[],"more":[{"at":1,"kind":"conflict","side":"computer","path":"a \"b\"","folder":false}]})");
}

// The chain runs from the topmost folder down to the asked id, which is included. An id without an
// entry ends the walk but stays in the result: folder 4 under the absent 50 gives {50, 4}. A loop,
// even of one folder, gives an empty chain.
TEST(FolderChainTest, Table) {
  std::map<std::int64_t, FolderState> folders;
  folders[1] = FolderState{std::nullopt, "a", "a", std::nullopt};
  folders[2] = FolderState{1, "b", "b", std::nullopt};
  folders[3] = FolderState{2, "c", "c", std::nullopt};
  folders[4] = FolderState{50, "orphan", "orphan", std::nullopt};
  folders[5] = FolderState{6, "loop", "loop", std::nullopt};
  folders[6] = FolderState{5, "loop", "loop", std::nullopt};
  folders[7] = FolderState{7, "self", "self", std::nullopt};
  const struct {
    std::int64_t id;
    std::vector<std::int64_t> chain;
  } cases[] = {
      {3, {1, 2, 3}}, {1, {1}}, {4, {50, 4}}, {99, {99}}, {5, {}}, {7, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_chain(folders, c.id), c.chain) << c.id;

  std::map<std::int64_t, FolderState> deep;
  for (std::int64_t i = 1; i <= 258; ++i) deep[i] = FolderState{i - 1, "d", "d", std::nullopt};
  // Without this, folder 1 would point to the absent id 0, which would count as one more link.
  // With it, the chain of folder n has n entries, so 257 is the longest returned and 258 gives an
  // empty one.
  deep[1].parent_id.reset();
  EXPECT_EQ(folder_chain(deep, 257).size(), 257u);
  EXPECT_TRUE(folder_chain(deep, 258).empty());
}

// Folders 1, 2 and 3 go, with files 10 and 11 inside them. The loop of 5 and 6 cannot be reached
// from 1, so it must neither be removed nor keep the search running. The skipped entry "a/x" stays
// although its path lies below folder "a".
TEST(ForgetTest, SubtreeTakesFoldersBelowAndTheirFilesOnly) {
  SyncState s;
  s.folders[1] = FolderState{std::nullopt, "a", "a", std::nullopt};
  s.folders[2] = FolderState{1, "b", "b", std::nullopt};
  s.folders[3] = FolderState{2, "c", "c", std::nullopt};
  s.folders[4] = FolderState{std::nullopt, "other", "other", std::nullopt};
  s.folders[5] = FolderState{6, "loop", "loop", std::nullopt};
  s.folders[6] = FolderState{5, "loop", "loop", std::nullopt};
  auto file_in = [](std::optional<std::int64_t> folder) {
    return FileState{folder, "f", "f", 1, 1, 1, std::nullopt, std::nullopt};
  };
  s.files[10] = file_in(1);
  s.files[11] = file_in(3);
  s.files[12] = file_in(4);
  s.files[13] = file_in(std::nullopt);
  s.skipped["a/x"] = Skipped{"too_large", "m", 1, 1};

  SyncState expected = s;
  expected.folders.erase(1);
  expected.folders.erase(2);
  expected.folders.erase(3);
  expected.files.erase(10);
  expected.files.erase(11);
  forget_folder_subtree(s, 1);
  EXPECT_EQ(s, expected);

  // A folder that is not saved still takes the folders below it.
  SyncState t;
  t.folders[2] = FolderState{1, "b", "b", std::nullopt};
  t.files[3] = file_in(2);
  forget_folder_subtree(t, 1);
  EXPECT_TRUE(t.folders.empty());
  EXPECT_TRUE(t.files.empty());
}

// The removed entry is handed back to the caller; an unknown id gives nullopt and leaves the state
// as it was.
TEST(ForgetTest, FileByIdOnly) {
  SyncState s = sample_state();
  const SyncState before = s;
  EXPECT_EQ(forget_file(s, 12345), std::nullopt);
  EXPECT_EQ(s, before);
  EXPECT_EQ(forget_file(s, 5), before.files.at(5));
  EXPECT_FALSE(s.files.contains(5));
  EXPECT_EQ(s.files.size(), before.files.size() - 1);
}

}  // namespace
}  // namespace file_sync
