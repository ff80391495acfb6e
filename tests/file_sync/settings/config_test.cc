/*
 * Tests how the account list is read from and written to file-sync.json. Parsing is strict and
 * reports errors, while the start-up loader turns any failure into an empty list. Saving writes to
 * a temporary name and renames it over the real file, so a failed save leaves the previous content
 * in place. The tests use real temporary folders and compare the exact text written as well as the
 * values read back.
 */
#include "file_sync/settings/config.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace file_sync {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Gives every optional field a value other than its default, and includes negative ids and quotes
// that need escaping, so a field lost or altered on a round trip shows up.
Account full_account() {
  return Account{7,     "https://api.korvi.example/api", -12,  "Team \"A\"", 34,
                 "Ann", "/home/ann/Korvi/Team",          true, {5, -6},      "Ann's"};
}

TEST(ParseConfigTest, FormsAndDefaults) {
  // Holds the defaults for the fields that may be left off: not paused, nothing excluded and no
  // conflict label.
  Account minimal{1, "https://a.example", 2, "W", 3, "U", "/r", false, {}, std::nullopt};
  // Objects go by field name and arrays by position, and the two may be mixed. In the case
  // starting with three brackets, the outermost array is the config, the next its account list and
  // the third one account. Unknown names such as "other" are skipped, and trailing array fields
  // may be missing.
  const struct {
    const char* text;
    std::vector<Account> accounts;
  } cases[] = {
      {"{}", {}},
      {"[]", {}},  // the array form, its one field left off
      {" \n\t{\"accounts\":[]}\r\n", {}},
      {R"({"accounts":[{"device_id":1,"api_base":"https://a.example","workspace_id":2,
          "workspace_name":"W","user_id":3,"user_name":"U","root":"/r"}]})",
       {minimal}},
      {R"({"other":{"x":[1]},"accounts":[[1,"https://a.example",2,"W",3,"U","/r"]]})", {minimal}},
      {R"([[[7,"https://api.korvi.example/api",-12,"Team \"A\"",34,"Ann","/home/ann/Korvi/Team",
          true,[5,-6],"Ann's"]]])",
       {full_account()}},
      {R"({"accounts":[{"device_id":1,"api_base":"https://a.example","workspace_id":2,
          "workspace_name":"W","user_id":3,"user_name":"U","root":"/r","conflict_label":null}]})",
       {minimal}},
  };
  for (const auto& c : cases) {
    auto config = parse_config(c.text);
    ASSERT_TRUE(config) << c.text << ": " << config.error();
    EXPECT_EQ(config->accounts, c.accounts) << c.text;
  }
}

TEST(ParseConfigTest, Refusals) {
  // Null is accepted for the conflict label but not for a list. 1.0 is not taken as an integer,
  // nor 0 as a boolean. A repeated field and an eleventh array element are refused, and
  // 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const char* cases[] = {
      "",
      "{} x",
      "null",
      R"({"accounts":null})",
      R"({"accounts":[{"device_id":1,"api_base":"a","workspace_id":2,"workspace_name":"W",
          "user_id":3,"user_name":"U"}]})",  // no root
      R"({"accounts":[{"device_id":1.0,"api_base":"a","workspace_id":2,"workspace_name":"W",
          "user_id":3,"user_name":"U","root":"/r"}]})",
      R"({"accounts":[{"device_id":1,"api_base":"a","workspace_id":2,"workspace_name":"W",
          "user_id":3,"user_name":"U","root":"/r","excluded":null}]})",
      R"({"accounts":[{"device_id":1,"api_base":"a","workspace_id":2,"workspace_name":"W",
          "user_id":3,"user_name":"U","root":"/r","paused":0}]})",
      R"({"accounts":[{"device_id":1,"device_id":1,"api_base":"a","workspace_id":2,
          "workspace_name":"W","user_id":3,"user_name":"U","root":"/r"}]})",
      R"({"accounts":[[1,"a",2,"W",3,"U","/r",false,[],null,"extra"]]})",
      R"({"accounts":[{"device_id":9223372036854775808,"api_base":"a","workspace_id":2,
          "workspace_name":"W","user_id":3,"user_name":"U","root":"/r"}]})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_config(text)) << text;
}

TEST(LoadAccountsTest, ForgivingStartUpRead) {
  TempDir dir;
  EXPECT_TRUE(load_accounts(dir.path()).empty()) << "missing file";
  write_text(dir.path() / "file-sync.json", "{\"accounts\":[{\"device_id\":1}]}");
  EXPECT_TRUE(load_accounts(dir.path()).empty()) << "one bad account drops the whole file";
  write_text(dir.path() / "file-sync.json", "{\"accounts\":[\"\xff\"]}");
  EXPECT_TRUE(load_accounts(dir.path()).empty()) << "not UTF-8";
  // Saving replaces the unreadable file left by the step before, and loading then gives back an
  // equal account.
  ASSERT_TRUE(save_config(dir.path(), {full_account()}));
  EXPECT_EQ(load_accounts(dir.path()), std::vector<Account>{full_account()});
}

TEST(SaveConfigTest, ExactPrettyText) {
  TempDir dir;
  // Neither "new" nor "data" exists yet, so saving has to create the whole chain of folders.
  ASSERT_TRUE(save_config(dir.path() / "new" / "data", {}));
  EXPECT_EQ(read_text(dir.path() / "new/data/file-sync.json"), "{\n  \"accounts\": []\n}");

  Account plain = full_account();
  plain.excluded.clear();
  plain.conflict_label.reset();
  plain.paused = false;
  ASSERT_TRUE(save_config(dir.path(), {full_account(), plain}));
  // The text has no final newline, an empty list stays on one line as [], and a missing label is
  // written as null instead of being left out.
  EXPECT_EQ(read_text(dir.path() / "file-sync.json"),
            R"({
  "accounts": [
    {
      "device_id": 7,
      "api_base": "https://api.korvi.example/api",
      "workspace_id": -12,
      "workspace_name": "Team \"A\"",
      "user_id": 34,
      "user_name": "Ann",
      "root": "/home/ann/Korvi/Team",
      "paused": true,
      "excluded": [
        5,
        -6
      ],
      "conflict_label": "Ann's"
    },
    {
      "device_id": 7,
      "api_base": "https://api.korvi.example/api",
      "workspace_id": -12,
      "workspace_name": "Team \"A\"",
      "user_id": 34,
      "user_name": "Ann",
      "root": "/home/ann/Korvi/Team",
      "paused": false,
      "excluded": [],
      "conflict_label": null
    }
  ]
})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "file-sync.json.tmp"));
}

TEST(SaveConfigTest, FailuresKeepTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(save_config(dir.path(), {full_account()}));
  const std::string old_text = read_text(dir.path() / "file-sync.json");

  Account bad = full_account();
  // JSON text must be valid UTF-8, so this path cannot be written. The save has to fail before the
  // existing file is replaced.
  bad.root = "/home/\xff";
  auto invalid = save_config(dir.path(), {bad});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_text(dir.path() / "file-sync.json"), old_text);

  // A folder in the way of the rename, which fails whatever the user's rights.
  TempDir blocked;
  // A file cannot be renamed over a directory, and the "x" inside shows that the obstacle was not
  // cleared away to make room.
  std::filesystem::create_directories(blocked.path() / "file-sync.json" / "x");
  EXPECT_FALSE(save_config(blocked.path(), {full_account()}));
  EXPECT_TRUE(std::filesystem::is_directory(blocked.path() / "file-sync.json" / "x"));

  // A file where the data folder should be.
  write_text(dir.path() / "plain", "x");
  EXPECT_FALSE(save_config(dir.path() / "plain" / "data", {}));
}

// Opening the temporary name for writing in the ordinary way would go through the link and
// overwrite "outside". The save must succeed and still leave that file's content alone.
TEST(SaveConfigTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  write_text(dir.path() / "outside", "precious");
  std::filesystem::create_symlink(dir.path() / "outside", dir.path() / "file-sync.json.tmp");
  ASSERT_TRUE(save_config(dir.path(), {}));
  EXPECT_EQ(read_text(dir.path() / "outside"), "precious");
  EXPECT_EQ(read_text(dir.path() / "file-sync.json"), "{\n  \"accounts\": []\n}");
}

}  // namespace
}  // namespace file_sync
