// Handing documents to the page: which paths qualify, the tokens, synced and remembered documents,
// and the store local-files.json.
#include "local_files/local_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "file_sync/scan/local_scan.h"
#include "file_sync/settings/shared.h"
#include "file_sync/settings/state_file.h"
#include "local_files/commands.h"
#include "local_files/store.h"
#include "support/command_shell.h"
#include "support/temp_home.h"

namespace local_files {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;


// The token is the time in nanoseconds, the process number and the counter written with nothing
// between: 1 s and 5 ns give 1000000005, then come 42 and 7. A clock before 1970, here -1 s,
// counts as 0.
TEST(TokenTest, NanosecondsProcessAndCounterRunTogether) {
  EXPECT_EQ(format_token(1, 5, 42, 7), "1000000005427");
  EXPECT_EQ(format_token(-1, 0, 42, 0), "0420");
  // Past 2262 the nanoseconds no longer fit 64 bits.
  EXPECT_EQ(format_token(20'000'000'000, 1, 9, 3), "2000000000000000000193");
}

TEST(TokenTest, TwoTokensDifferInTheirCounter) {
  const std::string a = make_token();
  const std::string b = make_token();
  EXPECT_NE(a, b);
}

// Base for the tests that hand paths to open_local_documents and then look at the waiting list and
// the recorded window calls. docs takes its path from home, so home has to stay declared above it.
class OpenDocumentsTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::CommandShell app;
  fs::path docs = home.path() / "docs";

  // Returns a copy taken under the lock, so a test can compare the list without holding mu, which
  // guards token_paths as well. Fetch it again after a step that changes the list.
  std::vector<PendingFile> pending() {
    std::lock_guard lock(app.local->mu);
    return app.local->pending;
  }
};

// Eight paths go in and two come out. ".docx" is dropped because a leading dot makes it a bare
// name with no extension. The extension check ignores case, and a link counts by its own name:
// link.xlsx stays although it leads to sheet.ods.
TEST_F(OpenDocumentsTest, KeepsOnlyExistingOfficeFiles) {
  test_support::write_text(docs / "report.DOCX", "x");
  test_support::write_text(docs / ".docx", "x");
  test_support::write_text(docs / "notes", "x");
  test_support::write_text(docs / "paper.pdf", "x");
  fs::create_directories(docs / "folder.docx");
  test_support::write_text(docs / "sheet.ods", "x");
  fs::create_symlink(docs / "sheet.ods", docs / "link.xlsx");

  // The system would see "notes" alone, a file the extension check never looked at.
  const fs::path with_nul = docs / std::string("notes\0.docx", 11);
  // The length 11 above counts notes, the zero byte and .docx (5 + 1 + 5); without it the string
  // would end at the zero byte and merely repeat the notes case.
  open_local_documents(*app.shell, {docs / "folder.docx", docs / "missing.docx", docs / "notes", docs / ".docx",
                                    docs / "paper.pdf", docs / "report.DOCX", docs / "link.xlsx", with_nul});
  const auto files = pending();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "report.DOCX");
  EXPECT_EQ(files[1].name, "link.xlsx");
  EXPECT_NE(files[0].token, files[1].token);
  EXPECT_EQ(files[0].file_id, std::nullopt);
  EXPECT_EQ(files[0].synced_workspace, std::nullopt);
  {
    std::lock_guard lock(app.local->mu);
    EXPECT_EQ(app.local->token_paths.at(files[1].token), docs / "link.xlsx");
  }
  // A batch gives one round of four calls, not one per file. The script looks for the function
  // before calling it, so a page that has not defined it yet raises no error.
  EXPECT_THAT(app.window->calls(), ElementsAre("show", "unminimize", "set_focus",
                                               "eval window.__korviLocalPending && window.__korviLocalPending()"));
}

// One path fails on its type, the other because it is absent. With nothing left to hand over, the
// window must not come to the front.
TEST_F(OpenDocumentsTest, OnlyUnsupportedFilesLeaveTheWindowAlone) {
  test_support::write_text(docs / "paper.pdf", "x");
  testing::internal::CaptureStderr();
  open_local_documents(*app.shell, {docs / "paper.pdf", docs / "gone.docx"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(pending(), IsEmpty());
  EXPECT_THAT(app.window->calls(), IsEmpty());
}

TEST_F(OpenDocumentsTest, LogsTheCountAndReachesTheWindowFromAnotherThread) {
  test_support::write_text(docs / "a.docx", "x");
  test_support::write_text(docs / "b.xlsx", "x");
  testing::internal::CaptureStderr();
  // Logging and the pending list are done on the calling thread, so both can be checked right
  // after the join; only the window calls wait until drain() runs them.
  std::thread([&] { open_local_documents(*app.shell, {docs / "a.docx", docs / "b.xlsx"}); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[local-files] 2 file(s) to bring into Korvi\n");
  EXPECT_EQ(pending().size(), 2u);
  EXPECT_THAT(app.window->calls(), IsEmpty());  // posted to the main thread
  app.shell->drain();
  EXPECT_EQ(app.window->calls().size(), 4u);
}

TEST_F(OpenDocumentsTest, RememberedPathGivesItsFileId) {
  test_support::write_text(docs / "a.docx", "x");
  // The shell already exists when the store is written, so the store has to be read when documents
  // are opened. The second entry spells its path with an extra "." and must still match a.docx,
  // giving 9 and not the 5 of the other file.
  test_support::write_text(home.path() / ".local/share/com.korvi.chat/local-files.json",
             R"({"files":[{"path":")" + (docs / "other.docx").string() + R"(","file_id":5},{"path":")" +
                 (docs / "." / "a.docx").string() + R"(","file_id":9}]})");
  open_local_documents(*app.shell, {docs / "a.docx"});
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].file_id, 9u);
  EXPECT_EQ(pending()[0].synced_workspace, std::nullopt);
}

// A document handed over again while the page has not taken it yet waits once; after the page let
// it go, handing it over again brings it back.
TEST_F(OpenDocumentsTest, EachPathWaitsOnceWhileItIsPending) {
  test_support::write_text(docs / "a.docx", "x");
  test_support::write_text(docs / "b.xlsx", "x");
  open_local_documents(*app.shell, {docs / "a.docx", docs / "a.docx"});
  open_local_documents(*app.shell, {docs / "." / "a.docx", docs / "b.xlsx", docs / "a.docx"});
  auto files = pending();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "a.docx");
  EXPECT_EQ(files[1].name, "b.xlsx");
  // The window is still brought forward for a document that was waiting already.
  EXPECT_EQ(app.window->calls().size(), 8u);

  // Dropping the token frees the path. a.docx then joins at the end, behind b.xlsx, which is why
  // it is looked for at index 1.
  local_file_drop(*app.local, files[0].token);
  open_local_documents(*app.shell, {docs / "a.docx"});
  files = pending();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].name, "a.docx");
}

// However many documents arrive, no more than kMaxPending wait, and a burst of them that finds
// the list full says so once.
TEST_F(OpenDocumentsTest, PendingDocumentsAreCappedWithOneLinePerBurst) {
  std::vector<fs::path> many;
  for (std::size_t i = 0; i < kMaxPending + 5; ++i) {
    many.push_back(docs / ("d" + std::to_string(i) + ".docx"));
    test_support::write_text(many.back(), "x");
  }
  const std::string full = "[local-files] 1000 documents are already waiting for the page; further ones are left "
                           "out until it takes some\n";
  testing::internal::CaptureStderr();
  open_local_documents(*app.shell, many);
  // The list is still full from the call above, so these two calls belong to the same burst and
  // log only their count. That count is of qualifying documents, not of those taken in, hence 1005
  // for the first call.
  open_local_documents(*app.shell, {many[kMaxPending + 1]});
  open_local_documents(*app.shell, {many[kMaxPending + 2]});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[local-files] 1005 file(s) to bring into Korvi\n" + full +
                "[local-files] 1 file(s) to bring into Korvi\n[local-files] 1 file(s) to bring into Korvi\n");
  auto files = pending();
  ASSERT_EQ(files.size(), kMaxPending);
  EXPECT_EQ(files.back().name, "d999.docx");

  // Once the page has taken one, the next document that does not fit is a new burst.
  local_file_drop(*app.local, files.front().token);
  testing::internal::CaptureStderr();
  // One place is free: d1000.docx takes it, and d1001.docx finds the list full, which logs the
  // second line again.
  open_local_documents(*app.shell, {many[kMaxPending], many[kMaxPending + 1]});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[local-files] 2 file(s) to bring into Korvi\n" + full);
  files = pending();
  ASSERT_EQ(files.size(), kMaxPending);
  EXPECT_EQ(files.back().name, "d1000.docx");
}

// A synced folder whose saved state knows "Team/Plan.docx" as file 77 of workspace 3.
class SyncedDocumentTest : public OpenDocumentsTest {
 protected:
  fs::path root = home.path() / "Korvi" / "Team space";
  fs::path data_dir = home.path() / ".local/share/com.korvi.chat";
  fs::path document = root / "Team" / "Plan.docx";
  file_sync::Account account;

  void SetUp() override {
    test_support::write_text(document, "version one");
    account.api_base = "https://korvi.test";
    account.workspace_id = 3;
    account.user_id = 8;
    account.root = root;
  }

  // Saves a state that fits the document as it is on disk now, with its real size and modification
  // time; 12 ties the file to the folder entry Team. A test that wants a mismatch has to change
  // the document afterwards.
  void save_state(const file_sync::Account& which) {
    struct stat st {};
    ASSERT_EQ(::stat(document.c_str(), &st), 0);
    file_sync::SyncState state;
    state.folders[12] = file_sync::FolderState{std::nullopt, "Team", "Team", std::nullopt};
    state.files[77] = file_sync::FileState{12, "Plan.docx", "Plan.docx", 1, static_cast<std::uint64_t>(st.st_size),
                                           file_sync::time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), std::nullopt,
                                           std::nullopt};
    test_support::write_text(file_sync::state_file_path(data_dir, which), file_sync::sync_state_text(state));
  }

  void share(std::vector<file_sync::Account> accounts) {
    app.shell->manage(std::make_shared<file_sync::SyncShared>(data_dir, home.path(), "https://korvi.test",
                                                               std::move(accounts)));
  }
};

TEST_F(SyncedDocumentTest, UnchangedSyncedDocumentIsRecognised) {
  save_state(account);
  share({account});
  open_local_documents(*app.shell, {document});
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].file_id, 77u);
  EXPECT_EQ(pending()[0].synced_workspace, 3);
}

TEST_F(SyncedDocumentTest, EditedDocumentIsNotTheSyncedFile) {
  save_state(account);
  share({account});
  // 19 bytes against the 11 in the saved state, so the size alone tells the two apart even if both
  // writes get the same modification time.
  test_support::write_text(document, "version two, longer");
  open_local_documents(*app.shell, {document});
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].file_id, std::nullopt);
  EXPECT_EQ(pending()[0].synced_workspace, std::nullopt);
}

TEST_F(SyncedDocumentTest, PausedOrForeignAccountsAreNotSearched) {
  file_sync::Account paused = account;
  paused.paused = true;
  file_sync::Account foreign = account;
  foreign.api_base = "https://elsewhere.test";
  foreign.workspace_id = 4;
  // Both accounts get a state that fits the document, so only the pause and the other server can
  // be why it is not found.
  save_state(paused);
  save_state(foreign);
  share({paused, foreign});
  open_local_documents(*app.shell, {document});
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].synced_workspace, std::nullopt);
}

// The account's root is a link while the document comes by its real path. Compared as text the two
// do not match, so links have to be resolved first.
TEST_F(SyncedDocumentTest, FoundThroughALinkedRoot) {
  fs::create_directory_symlink(root, home.path() / "Linked");
  file_sync::Account linked = account;
  linked.root = home.path() / "Linked";
  save_state(linked);
  share({linked});
  open_local_documents(*app.shell, {document});
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].file_id, 77u);
}

TEST(StoreTest, ReadsOnlyValidStores) {
  struct Case {
    std::string_view text;
    std::size_t entries;
  };
  // An entry, and the store itself, may also be an array of its fields in order, and unknown keys
  // are passed over. Trailing text, a repeated key, a missing or negative id and empty text give
  // an empty list, not an error.
  const Case cases[] = {
      {R"({"files":[{"path":"/a/b.docx","file_id":4}]})", 1},
      {R"({"files":[["/a/b.docx",4]],"other":true})", 1},
      {R"([[["/a/b.docx",4],{"file_id":5,"path":"/c.odt"}]])", 2},
      {"{}", 0},
      {R"({"files":[]} trailing)", 0},
      {R"({"files":[],"files":[]})", 0},
      {R"({"files":[{"path":"/a"}]})", 0},
      {R"({"files":[{"path":"/a","file_id":-1}]})", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_local_files_store(c.text).size(), c.entries) << c.text;
  }
}

// The layout is compared byte for byte, with path before file_id. The byte 0xff never occurs in
// UTF-8, so such a path gives an error instead of text.
TEST(StoreTest, LayoutIsPrettyWithoutFinalLineFeed) {
  EXPECT_EQ(*local_files_store_text({}), "{\n  \"files\": []\n}");
  EXPECT_EQ(*local_files_store_text({{"/a/b.docx", 4}}),
            "{\n  \"files\": [\n    {\n      \"path\": \"/a/b.docx\",\n      \"file_id\": 4\n    }\n  ]\n}");
  EXPECT_EQ(local_files_store_text({{"/a/\xff.docx", 4}}).error(), "path contains invalid UTF-8 characters");
}

TEST(StoreTest, SaveReplacesTheFileWhole) {
  test_support::TempHome home;
  const fs::path path = home.path() / "data" / "deeper" / "local-files.json";
  ASSERT_TRUE(save_local_files_store(path, {{"/a.docx", 1}}).has_value());
  ASSERT_TRUE(save_local_files_store(path, {{"/b.docx", 2}}).has_value());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(parse_local_files_store(text), ElementsAre(Remembered{"/b.docx", 2}));
  // A single entry in the folder means that neither save left a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace local_files
