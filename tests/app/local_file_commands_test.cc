// The six local-file commands as the page calls them, from a document handed over to the written-
// back file, with the failure texts of each check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "local_files/commands.h"
#include "local_files/store.h"
#include "platform/unicode.h"
#include "support/command_shell.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using local_files::PendingFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;



// A document passes through these tests in stages: hand_over gives it a token, bind ties that
// token to a file id, and write sends bytes under that id. The members are initialised in
// declaration order, so `home` must stay ahead of `docs` and `store`, which are built from its
// path.
class LocalFileCommandsTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::CommandShell app;
  fs::path docs = home.path() / "docs";
  fs::path store = home.path() / ".local/share/com.korvi.chat/local-files.json";

  // Hands `names` (in docs/) over and returns their tokens.
  std::vector<std::string> hand_over(const std::vector<std::string>& names) {
    std::vector<fs::path> paths;
    for (const auto& name : names) {
      // A file already in place is left alone, so a test can put a large file or a link there
      // first. write_text also has to create docs/, because most tests never do.
      if (!fs::exists(docs / name)) test_support::write_text(docs / name, "original " + name);
      paths.push_back(docs / name);
    }
    local_files::open_local_documents(*app.shell, paths);
    std::vector<std::string> tokens;
    // `pending` is shared with the commands and read under its mutex. The result covers every
    // document still pending, including those from earlier hand-overs, not just `names`.
    std::lock_guard lock(app.local->mu);
    for (const PendingFile& file : app.local->pending) tokens.push_back(file.token);
    return tokens;
  }

  std::string bind(const std::string& token, std::uint64_t id) {
    // The token goes into the JSON without escaping, so pass only text free of quotes and
    // backslashes.
    return app.call("local_file_bind", R"({"token":")" + token + R"(","fileId":)" + std::to_string(id) + "}");
  }

  std::string write(std::optional<std::string> header, std::vector<std::uint8_t> bytes) {
    shell::fake::CallOptions options;
    // std::nullopt sends no header at all, while an empty string sends a header with an empty
    // value; the header checks need both cases.
    if (header) options.headers.push_back({"x-korvi-file-id", *header});
    return app.call_bytes("local_file_write", std::move(bytes), options);
  }
};

TEST_F(LocalFileCommandsTest, PendingListsTheSameDocumentsUntilBoundOrDropped) {
  auto tokens = hand_over({"a.docx", "b.odt", "c.xlsx"});
  ASSERT_EQ(tokens.size(), 3u);
  const std::string listed = app.call("local_pending", "{}");
  // Listing does not consume the entries: a second call gives the same text, tokens included.
  EXPECT_EQ(app.call("local_pending", "{}"), listed);
  EXPECT_THAT(listed, StartsWith(R"(ok [{"token":")" + tokens[0] + R"(","name":"a.docx","file_id":null,)"
                                 R"("synced_workspace":null},)"));
  EXPECT_EQ(bind(tokens[0], 11), "ok null");
  // Binding and dropping both take a document off the list, which leaves only b.odt. hand_over
  // wrote "original " plus the name, so the dropped c.xlsx holds 9 + 6 = 15 bytes, the size the
  // final read reports.
  EXPECT_EQ(app.call("local_file_drop", R"({"token":")" + tokens[2] + R"("})"), "ok null");
  EXPECT_EQ(app.call("local_pending", "{}"),
            R"(ok [{"token":")" + tokens[1] + R"(","name":"b.odt","file_id":null,"synced_workspace":null}])");
  // A dropped document can still be read.
  EXPECT_EQ(app.call("local_file_read", R"({"token":")" + tokens[2] + R"("})"), "bytes 15");
}

TEST_F(LocalFileCommandsTest, ReadStopsAtFiftyMebibytes) {
  test_support::write_text(docs / "big.docx", "");
  // Resizing gives the file its exact length without writing the content: 50 * 1024 * 1024 =
  // 52428800 bytes, the largest size still accepted.
  fs::resize_file(docs / "big.docx", local_files::kMaxReadBytes);
  auto tokens = hand_over({"big.docx"});
  const std::string read = R"({"token":")" + tokens[0] + R"("})";
  EXPECT_EQ(app.call("local_file_read", read), "bytes 52428800");
  // The token stays the same while the file grows by one byte, so the limit has to be applied to
  // the size at the time of the read, not at the hand-over.
  fs::resize_file(docs / "big.docx", local_files::kMaxReadBytes + 1);
  EXPECT_EQ(app.call("local_file_read", read), "error The file is larger than 50 MB.");
  fs::remove(docs / "big.docx");
  // The token is still known here, so the failure is the system's own text; a token that was never
  // handed out gets "unknown file" instead.
  EXPECT_EQ(app.call("local_file_read", read), "error No such file or directory (os error 2)");
  EXPECT_EQ(app.call("local_file_read", R"({"token":"never"})"), "error unknown file");
}

TEST_F(LocalFileCommandsTest, ReadRefusesWhatIsNotARegularFile) {
  // Both names start as regular files, since hand_over creates them that way. A token stands for a
  // path, and what lies at that path can change before the read.
  auto tokens = hand_over({"pipe.docx", "folder.docx"});
  ASSERT_EQ(tokens.size(), 2u);
  // Swapped after the hand-over: a FIFO without a writer would block a plain open() for good.
  fs::remove(docs / "pipe.docx");
  ASSERT_EQ(::mkfifo((docs / "pipe.docx").c_str(), 0600), 0);
  fs::remove(docs / "folder.docx");
  fs::create_directories(docs / "folder.docx");
  for (const std::string& token : tokens) {
    EXPECT_EQ(app.call("local_file_read", R"({"token":")" + token + R"("})"), "error not a regular file");
  }
}

TEST_F(LocalFileCommandsTest, ArgumentAndStateErrorsAreTheDispatchers) {
  EXPECT_EQ(app.call("local_file_read", "{}"),
            "error invalid args `token` for command `local_file_read`: command local_file_read missing required key "
            "token");
  // The token "t" was never handed out, yet the answer is about `fileId`: the arguments are
  // decoded before the command looks the token up.
  EXPECT_EQ(app.call("local_file_bind", R"({"token":"t","fileId":-1})"),
            "error invalid args `fileId` for command `local_file_bind`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(app.call("local_file_known", R"({"fileId":1.5})"),
            "error invalid args `fileId` for command `local_file_known`: invalid type: floating point `1.5`, expected "
            "u64");
  // Passing false leaves the local-file state unregistered, so the command is refused before its
  // own code can use that state.
  test_support::CommandShell without_state(false);
  EXPECT_EQ(without_state.call("local_pending", "{}"),
            "error state `local` is not registered for command `local_pending`");
}

TEST_F(LocalFileCommandsTest, BindTwiceWithOnePathKeepsTheLastIdOnDiskAndBothInMemory) {
  auto first = hand_over({"a.docx"});
  EXPECT_EQ(bind(first[0], 41), "ok null");
  // The first bind took the document off the pending list, but its token still leads to the path
  // and can be bound again.
  EXPECT_EQ(bind(first[0], 42), "ok null");
  // The store keeps one entry per path, so 42 replaces 41. In memory the ids are the keys, so both
  // go on leading to a.docx and a write under the older id still lands.
  EXPECT_THAT(local_files::parse_local_files_store(test_support::read_text(store)),
              ElementsAre(local_files::Remembered{docs / "a.docx", 42}));
  EXPECT_EQ(app.call("local_file_known", R"({"fileId":41})"), "ok true");
  EXPECT_EQ(app.call("local_file_known", R"({"fileId":42})"), "ok true");
  EXPECT_EQ(app.call("local_file_known", R"({"fileId":43})"), "ok false");
  EXPECT_EQ(write("41", {'o', 'n', 'e'}), "ok null");
  EXPECT_EQ(test_support::read_text(docs / "a.docx"), "one");

  // Opened again later, the document comes with its remembered id.
  local_files::open_local_documents(*app.shell, {docs / "a.docx"});
  // The id comes from the remembered entry for this path, which is the last one bound, 42 and not
  // 41.
  EXPECT_THAT(app.call("local_pending", "{}"), HasSubstr(R"("file_id":42)"));
}

TEST_F(LocalFileCommandsTest, DriveShortcutIsRememberedButNeverBound) {
  auto tokens = hand_over({"deck.gslides"});
  // The bind succeeds, takes the shortcut off the pending list and records it in the store, but
  // adds no id that can be written to. The write below therefore gets the same answer as an
  // unknown id, and the file keeps its content.
  EXPECT_EQ(bind(tokens[0], 7), "ok null");
  EXPECT_EQ(app.call("local_pending", "{}"), "ok []");
  EXPECT_THAT(local_files::parse_local_files_store(test_support::read_text(store)),
              ElementsAre(local_files::Remembered{docs / "deck.gslides", 7}));
  EXPECT_EQ(app.call("local_file_known", R"({"fileId":7})"), "ok false");
  EXPECT_EQ(write("7", {1}), "error not a file opened from this computer");
  EXPECT_EQ(test_support::read_text(docs / "deck.gslides"), "original deck.gslides");
}

TEST_F(LocalFileCommandsTest, WriteHeaderAndBodyChecks) {
  auto tokens = hand_over({"a.docx"});
  ASSERT_EQ(bind(tokens[0], 42), "ok null");
  struct Case {
    std::optional<std::string> header;
    std::string expected;
  };
  // The header must be a decimal unsigned 64-bit number, with one leading plus allowed.
  // 18446744073709551616 is 2^64 and does not fit, so it counts as missing; 18446744073709551615
  // is the largest value that fits, so it parses and fails only because no file is bound to it.
  const Case cases[] = {
      {"+42", "ok null"},
      {"42", "ok null"},
      {" 42", "error missing file id"},
      {"-1", "error missing file id"},
      {"42a", "error missing file id"},
      {"+", "error missing file id"},
      {"", "error missing file id"},
      {"18446744073709551616", "error missing file id"},
      {std::nullopt, "error missing file id"},
      {"18446744073709551615", "error not a file opened from this computer"},
      {"43", "error not a file opened from this computer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write(c.header, {'x'}), c.expected) << c.header.value_or("(none)");
  }
  shell::fake::CallOptions options;
  options.headers.push_back({"x-korvi-file-id", "42"});
  // The body may also come as a JSON array of byte values: 80, 75, 3, 4 become "PK\x03\x04".
  EXPECT_EQ(app.call("local_file_write", "[80,75,3,4]", options), "ok null");
  EXPECT_EQ(test_support::read_text(docs / "a.docx"), "PK\x03\x04");
  // 256 does not fit in a byte, and one bad element refuses the whole body. The last check proves
  // that the leading 80 was not written either.
  EXPECT_EQ(app.call("local_file_write", "[80,256]", options), "error expected the file's bytes");
  EXPECT_EQ(app.call("local_file_write", R"({"bytes":[1]})", options), "error expected the file's bytes");
  EXPECT_EQ(test_support::read_text(docs / "a.docx"), "PK\x03\x04");
}

TEST_F(LocalFileCommandsTest, WriteReplacesALinkWithANewFile) {
  test_support::write_text(home.path() / "elsewhere.docx", "target of the link");
  // create_symlink does not create missing parent folders.
  fs::create_directories(docs);
  fs::create_symlink(home.path() / "elsewhere.docx", docs / "a.docx");
  auto tokens = hand_over({"a.docx"});
  ASSERT_EQ(bind(tokens[0], 5), "ok null");
  // A new file normally starts from 0666, and the mask 027 reduces that to 0640, the mode expected
  // below. The mask belongs to the whole process, so it is put back right after the write.
  const mode_t old_mask = ::umask(027);
  EXPECT_EQ(write("5", {'n', 'e', 'w'}), "ok null");
  ::umask(old_mask);
  // The rename puts the new file in place of the link itself; writing through the link would have
  // changed elsewhere.docx.
  EXPECT_FALSE(fs::is_symlink(docs / "a.docx"));
  EXPECT_EQ(test_support::read_text(docs / "a.docx"), "new");
  EXPECT_EQ(test_support::read_text(home.path() / "elsewhere.docx"), "target of the link");
  struct stat st {};
  ASSERT_EQ(::stat((docs / "a.docx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LocalFileCommandsTest, WriteKeepsThePermissionsOfARegularTarget) {
  struct Case {
    mode_t before;
    mode_t mask;
  };
  // Each mode differs from what the mask alone would give: 0666 under 022 is 0644, not 0664, and
  // under 077 it is 0600, not 0640. With 0400 the target itself is not writable, yet replacing it
  // still works.
  const Case cases[] = {{0600, 022}, {0664, 022}, {0640, 077}, {0400, 022}};
  std::uint64_t id = 10;
  for (const Case& c : cases) {
    const std::string name = "private" + std::to_string(id) + ".docx";
    auto tokens = hand_over({name});
    ASSERT_EQ(bind(tokens.back(), id), "ok null");
    // chmod ignores the process mask, so the file has exactly this mode before the write, whatever
    // mode hand_over created it with.
    ASSERT_EQ(::chmod((docs / name).c_str(), c.before), 0);
    const mode_t old_mask = ::umask(c.mask);
    EXPECT_EQ(write(std::to_string(id), {'s'}), "ok null");
    ::umask(old_mask);
    EXPECT_EQ(test_support::read_text(docs / name), "s");
    struct stat st {};
    ASSERT_EQ(::stat((docs / name).c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so a write that added one of them
    // would fail here.
    EXPECT_EQ(st.st_mode & 07777, c.before) << name;
    ++id;
  }
}

TEST_F(LocalFileCommandsTest, LongNamesAreWrittenBack) {
  // 250 bytes, two-byte characters included, as a long document title may be.
  const std::string name = std::string(201, 'n') + std::string(20, 'e') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.docx";
  // 201 + 20 + 24 bytes for twelve two-byte characters + 5 for ".docx" = 250.
  ASSERT_EQ(name.size(), 250u);
  // This name has 255 bytes, the usual limit for a file name on Linux. Anything added to it would
  // be too long, so the temporary name must shorten it.
  const std::string longest = std::string(250, 'x') + ".docx";
  auto tokens = hand_over({name, longest});
  ASSERT_EQ(tokens.size(), 2u);
  ASSERT_EQ(bind(tokens[0], 7), "ok null");
  ASSERT_EQ(bind(tokens[1], 8), "ok null");
  EXPECT_EQ(write("7", {'l'}), "ok null");
  EXPECT_EQ(write("8", {'m'}), "ok null");
  EXPECT_EQ(test_support::read_text(docs / name), "l");
  EXPECT_EQ(test_support::read_text(docs / longest), "m");

  const std::string token = local_files::make_token();
  for (const std::string& file : {name, longest, std::string("short.docx")}) {
    const std::string temp = local_files::write_back_temp_name(file, token);
    EXPECT_LE(temp.size(), 255u) << file;
    EXPECT_TRUE(temp.ends_with(".korvi-" + token)) << temp;
    // Shortening has to stop between characters; a cut inside a two-byte one would leave invalid
    // UTF-8.
    EXPECT_TRUE(platform::is_valid_utf8(temp)) << temp;
    // Taking off the leading dot, the 7 bytes of ".korvi-" and the token must leave a prefix of
    // the file's name. For ".short.docx.korvi-42" that is 20 - 1 - 7 - 2 = 10 bytes, "short.docx".
    EXPECT_TRUE(file.starts_with(temp.substr(1, temp.size() - 1 - 7 - token.size()))) << temp;
  }
  EXPECT_EQ(local_files::write_back_temp_name("short.docx", "42"), ".short.docx.korvi-42");
}

TEST_F(LocalFileCommandsTest, FailedWriteBackLeavesNoTemporaryFile) {
  // A folder in the target's place makes the rename fail.
  fs::create_directories(docs / "a.docx" / "inside");
  EXPECT_EQ(local_files::write_back_file(docs / "a.docx", std::vector<std::uint8_t>{1, 2}).error(),
            "Is a directory (os error 21)");
  EXPECT_EQ(local_files::write_back_file("/", std::vector<std::uint8_t>{1}).error(), "no folder");
  // Temporary names contain ".korvi-", so a leftover beside the target would show up in this
  // listing.
  for (const auto& entry : fs::directory_iterator(docs)) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".korvi-")));
  }
}

TEST_F(LocalFileCommandsTest, UnwritableFolderAnswersTheSystemText) {
  auto tokens = hand_over({"a.docx"});
  ASSERT_EQ(bind(tokens[0], 5), "ok null");
  fs::permissions(docs, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // The other user must be able to pass through the home folder to reach docs/; otherwise the
  // error would come from the path and not from the unwritable folder.
  fs::permissions(home.path(), fs::perms::all);
  const fs::path target = docs / "a.docx";
  // Permission bits do not hold back root, so the write goes through run_unprivileged to get the
  // refusal even when the tests run as root.
  const std::string seen = test_support::run_unprivileged(
      [&] { return local_files::write_back_file(target, std::vector<std::uint8_t>{1}).error(); });
  EXPECT_EQ(seen, "Permission denied (os error 13)");
  EXPECT_EQ(test_support::read_text(target), "original a.docx");
}

TEST_F(LocalFileCommandsTest, BindWithoutWritableDataFolderKeepsTheBinding) {
  auto tokens = hand_over({"a.docx"});
  // A regular file takes the place of the store's folder, so the folder cannot be created and
  // saving fails with error 17.
  test_support::write_text(home.path() / ".local/share/com.korvi.chat", "a file where the folder belongs");
  EXPECT_THAT(bind(tokens[0], 3), StartsWith("error File exists (os error 17)"));
  // The error concerns only the saving: the binding in memory stands, so the document can still be
  // written back in this run.
  EXPECT_EQ(app.call("local_file_known", R"({"fileId":3})"), "ok true");
}

}  // namespace
}  // namespace app
