// file_sync_enable as the page calls it: the page and key checks, the folder choice, the token
// store, the accounts file and the shared list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_sync/commands/enable.h"
#include "file_sync/settings/token_store.h"
#include "file_sync/commands/commands_fixture.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace file_sync::testing {
namespace {

using ::testing::ElementsAre;

// A command without a result value answers JSON null, so success compares with this text. run()
// puts "! " before an error, so a failed call can never equal it.
const std::string kOk = "null";

// Each test starts with no accounts and a managed SyncShared. If an ASSERT inside start() fails,
// it returns from start() alone, but googletest then skips the test body because the fatal failure
// happened in SetUp.
class EnableTest : public CommandsTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(EnableTest, TurnsSyncOnForTheWorkspace) {
  EXPECT_EQ(enable({}), kOk);

  // Relies on account_of and EnableArgs having the same defaults (device 100, user 1 "U",
  // workspace name "Docs"); changing one set means changing the other.
  Account expected = account_of(std::string(kApiBase), 7, korvi() / "Docs");
  EXPECT_THAT(shared_accounts(), ElementsAre(expected));
  EXPECT_EQ(load_accounts(data_dir()), shared_accounts());
  EXPECT_TRUE(std::filesystem::is_directory(korvi() / "Docs"));
  EXPECT_EQ(keychain_->items().at({"com.korvi.file-sync", "app.korvi.test#100"}), sync_key());
  EXPECT_EQ(shared_->status.copy().at(7).state, AccountState::kIdle);
  EXPECT_TRUE(woken());
  // The key goes nowhere else.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / kTokenFileName));
  // The search covers the whole file text, so a key written under any member name would be found.
  EXPECT_EQ(read_text(data_dir() / kConfigFileName).find(sync_key()), std::string::npos);
}

TEST_F(EnableTest, ChecksTheKeyForm) {
  struct Case {
    std::string token;
    bool accepted;
  };
  const std::string prefix(sync_key_prefix());
  std::string upper = prefix;
  // Shifts a lower-case ASCII letter to upper case, for example 'k' to 'K'; it needs the prefix to
  // begin with such a letter. The resulting case shows that the prefix is compared with case.
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  // The lengths include the prefix: the prefix alone is accepted, 200 bytes is the longest
  // accepted key and 201 is refused. The last two cases have the prefix inside the key, but not at
  // its start.
  const Case cases[] = {
      {prefix, true},
      {sync_key(200), true},
      {sync_key(201), false},
      {upper + "abcdef", false},
      {prefix.substr(0, 3), false},
      {"", false},
      {"x" + sync_key(30), false},
      {" " + sync_key(30), false},
  };
  // A fresh workspace id per case gives each accepted key an account of its own, so the final
  // count of 2 equals the number of accepted cases.
  std::int64_t workspace = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string answer = error_of("file_sync_enable", EnableArgs{.token = c.token, .workspace_id = workspace++}.json());
    EXPECT_EQ(answer, c.accepted ? "" : "Not a file sync key.");
  }
  EXPECT_EQ(shared_accounts().size(), 2u);
}

TEST_F(EnableTest, OnlyAPageOfTheApiBasesOriginMayTurnSyncOn) {
  struct Case {
    std::string api_base;
    std::string page;
    bool accepted;
  };
  // Origins are compared as scheme, host and port after normalising: an explicit :443 equals the
  // https default, and the host's case does not matter. The path plays no part, as the page's path
  // differs from /api in the accepted cases too.
  const Case cases[] = {
      {"https://app.korvi.test:443/api", std::string(kPage), true},
      {"https://APP.korvi.test/api", std::string(kPage), true},
      {"https://api.korvi.test/api", std::string(kPage), false},  // a sibling host is not the origin
      {"http://app.korvi.test/api", std::string(kPage), false},
      {"https://app.korvi.test:8443/api", std::string(kPage), false},
      {"not a url", std::string(kPage), false},
      {"", std::string(kPage), false},
      {"https://app.korvi.test/api", "https://other.test/home", false},
      // Opaque origins serialize alike but are never the same origin.
      {"data:text/plain,x", "data:text/html,<p>", false},
  };
  std::int64_t workspace = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api_base + " from " + c.page);
    // A key of the wrong form: the origin is answered before the key is looked at.
    const std::string wrong_key = error_of(
        "file_sync_enable", EnableArgs{.token = "nope", .api_base = c.api_base, .workspace_id = workspace}.json(), c.page);
    EXPECT_EQ(wrong_key, c.accepted ? "Not a file sync key." : "This page cannot turn on file sync.");
    // The id advances here and not in the call before, which is refused in either case and so
    // leaves no account behind. Both calls of a case therefore use the same workspace.
    const std::string good_key = error_of(
        "file_sync_enable", EnableArgs{.api_base = c.api_base, .workspace_id = workspace++}.json(), c.page);
    EXPECT_EQ(good_key, c.accepted ? "" : "This page cannot turn on file sync.");
  }
  EXPECT_EQ(shared_accounts().size(), 2u);
  EXPECT_TRUE(keychain_->items().size() == 1);  // both accepted ones share the key app.korvi.test#100
}

TEST_F(EnableTest, StoresTheApiBaseWithoutTrailingSlashes) {
  EXPECT_EQ(enable({.api_base = "https://app.korvi.test/api///"}), kOk);
  EXPECT_EQ(enable({.api_base = "https://app.korvi.test/"}), kOk);  // the same workspace again
  ASSERT_EQ(shared_accounts().size(), 1u);
  EXPECT_EQ(shared_accounts()[0].api_base, "https://app.korvi.test");
}

TEST_F(EnableTest, ArgumentErrorsAreTheDispatchersTexts) {
  const std::string prefix = "invalid args `config` for command `file_sync_enable`: ";
  // Starts from a complete, valid config and takes one member out, so that the missing member is
  // the sole cause of the error.
  auto without = [](std::string_view member) {
    auto config = nlohmann::json::parse(EnableArgs{}.json())["config"];
    config.erase(std::string(member));
    return nlohmann::json{{"config", config}}.dump();
  };
  struct Case {
    std::string args;
    std::string error;
  };
  // Written as raw text because a JSON object built in code cannot hold a member twice. In the
  // array form the position decides the field: 1.5 and 9223372036854775808 stand third, at
  // device_id, and the latter is 2^63, one more than a signed 64-bit integer holds. Six elements
  // end before user_name, so that array is too short.
  const Case cases[] = {
      {"{}", prefix + "command file_sync_enable missing required key config"},
      {without("token"), prefix + "missing field `token`"},
      {without("user_name"), prefix + "missing field `user_name`"},
      {R"({"config":{"token":"a","token":"b"}})", prefix + "duplicate field `token`"},
      {R"({"config":5})", prefix + "invalid type: integer `5`, expected struct EnableConfig"},
      {R"({"config":null})", prefix + "invalid type: null, expected struct EnableConfig"},
      {R"({"config":["kds_x","https://app.korvi.test",1.5,7,"Docs",1,"U"]})",
       prefix + "invalid type: floating point `1.5`, expected i64"},
      {R"({"config":["kds_x","https://app.korvi.test",9223372036854775808,7,"Docs",1,"U"]})",
       prefix + "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"config":["kds_x","https://app.korvi.test",1,7,"Docs",1]})",
       prefix + "invalid length 6, expected struct EnableConfig with 8 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(error_of("file_sync_enable", c.args), c.error);
  }
  EXPECT_TRUE(shared_accounts().empty());
  // The arguments are decoded in full before the secret store is touched, so a bad call leaves no
  // call recorded there.
  EXPECT_TRUE(keychain_->calls().empty());
}

TEST_F(EnableTest, AcceptsTheArrayFormAndAbsentOrNullLabel) {
  const std::string key = sync_key();
  // Seven elements are enough: the eighth, the conflict label, may be left off the end. The device
  // id is signed, and -5 is taken as it is.
  EXPECT_EQ(run("file_sync_enable",
                R"({"config":[")" + key + R"(","https://app.korvi.test/api",-5,3,"Docs",1,"U"]})"),
            kOk);
  // The object form does not depend on member order, and the unknown member "extra" is skipped,
  // nested values included.
  EXPECT_EQ(run("file_sync_enable", R"({"config":{"user_name":"U","user_id":1,"workspace_name":"Two","workspace_id":4,)"
                                    R"("device_id":-5,"api_base":"https://app.korvi.test/api","token":")" +
                                        key + R"(","extra":[1,{"x":2}],"conflict_label":null}})"),
            kOk);
  ASSERT_EQ(shared_accounts().size(), 2u);
  EXPECT_EQ(shared_accounts()[0].device_id, -5);
  EXPECT_EQ(shared_accounts()[1].root, korvi() / "Two");
  EXPECT_EQ(shared_accounts()[1].conflict_label, std::nullopt);
  EXPECT_TRUE(keychain_->items().contains({"com.korvi.file-sync", "app.korvi.test#-5"}));
}

TEST_F(EnableTest, AnotherUsersWorkspaceIsRefusedAndNothingChanges) {
  ASSERT_EQ(enable({.user_name = "Alice"}), kOk);
  const auto before = shared_accounts();
  const auto store_before = keychain_->items();
  // The first call has set the flag; without this reset the check at the end could not tell
  // whether the refused call woke anything.
  clear_wake();

  // The refusal quotes the name stored with the existing account, not the caller's. It comes
  // before any key is stored, so nothing appears for device 200.
  EXPECT_EQ(error_of("file_sync_enable", EnableArgs{.device_id = 200, .user_id = 2, .user_name = "Bob"}.json()),
            "Alice already syncs this workspace on this computer.");
  EXPECT_EQ(shared_accounts(), before);
  EXPECT_EQ(load_accounts(data_dir()), before);
  EXPECT_EQ(keychain_->items(), store_before);
  EXPECT_FALSE(woken());
}

TEST_F(EnableTest, EnablingAgainKeepsFolderAndExclusionsAndResumes) {
  // Workspace 7 sits between two others, so that reading index 1 later shows the account being
  // updated in place rather than removed and appended.
  ASSERT_EQ(enable({.workspace_id = 1, .workspace_name = "First"}), kOk);
  ASSERT_EQ(enable({.workspace_id = 7}), kOk);
  ASSERT_EQ(enable({.workspace_id = 9, .workspace_name = "Last"}), kOk);
  // These commands take camelCase argument names, unlike the snake_case members of the enable
  // config. The ids are passed as 4, 2 and read back below as 2, 4, in ascending order.
  ASSERT_EQ(run("file_sync_set_excluded", R"({"workspaceId":7,"folderIds":[4,2]})"), kOk);
  ASSERT_EQ(run("file_sync_pause", R"({"workspaceId":7,"paused":true})"), kOk);

  // Again, renamed, with a label, under a new device id, and the old device's key in both stores.
  TokenMap tokens = {{"app.korvi.test#100", "kds_old"}, {"other.test#1", "kds_keep"}};
  ASSERT_TRUE(write_token_file(data_dir(), tokens));
  EXPECT_EQ(enable({.device_id = 300, .workspace_id = 7, .workspace_name = "Renamed", .conflict_label = "copy"}), kOk);

  const auto accounts = shared_accounts();
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[1].workspace_name, "Renamed");
  // The folder is chosen when the account is first made: a new workspace name changes the stored
  // name, but neither moves the root nor creates a folder "Renamed".
  EXPECT_EQ(accounts[1].root, korvi() / "Docs");
  EXPECT_THAT(accounts[1].excluded, ElementsAre(2, 4));
  EXPECT_FALSE(accounts[1].paused);
  EXPECT_EQ(accounts[1].device_id, 300);
  EXPECT_EQ(accounts[1].conflict_label, "copy");
  EXPECT_EQ(load_accounts(data_dir()), accounts);
  EXPECT_FALSE(std::filesystem::exists(korvi() / "Renamed"));

  // Moving from device 100 to 300 removes the old key from the secret store and from the token
  // file. The file's entry for another host has to survive that.
  const auto items = keychain_->items();
  EXPECT_FALSE(items.contains({"com.korvi.file-sync", "app.korvi.test#100"}));
  EXPECT_TRUE(items.contains({"com.korvi.file-sync", "app.korvi.test#300"}));
  EXPECT_EQ(load_token_file(data_dir()), (TokenMap{{"other.test#1", "kds_keep"}}));

  // The same call once more succeeds again and leaves one account for the workspace.
  EXPECT_EQ(enable({.device_id = 300, .workspace_id = 7, .workspace_name = "Renamed", .conflict_label = "copy"}), kOk);
  EXPECT_EQ(shared_accounts(), accounts);
}

// The candidates are tried in order: the cleaned name, the name with the user's name in brackets,
// then numbers from 2 upwards. The number goes before an extension, as in "Q3 (2).report", while
// the user's name goes at the very end. A leading or a final dot does not start an extension.
// Outer spaces are trimmed, a blank name becomes "_" and a slash becomes "_".
TEST_F(EnableTest, PicksAFreeFolderForEachNewWorkspace) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;  // for the first, second, ... workspace of that name
  };
  const Case cases[] = {
      {"Docs", {"Docs", "Docs (U)", "Docs (2)", "Docs (3)"}},
      {"Q3.report", {"Q3.report", "Q3.report (U)", "Q3 (2).report"}},
      {".hidden", {".hidden", ".hidden (U)", ".hidden (2)"}},
      {"ends.", {"ends.", "ends. (U)", "ends. (2)"}},
      {"  Padded  ", {"Padded", "Padded (U)"}},
      {"   ", {"_", "_ (U)", "_ (2)"}},
      {"a/b", {"a_b", "a_b (U)"}},
  };
  // Runs on across the cases, because a repeated id would update an existing account and keep its
  // folder instead of choosing a new one.
  std::int64_t workspace = 1;
  for (const Case& c : cases) {
    for (const std::string& folder : c.folders) {
      SCOPED_TRACE(c.name + " -> " + folder);
      ASSERT_EQ(enable({.workspace_id = workspace, .workspace_name = c.name}), kOk);
      EXPECT_EQ(shared_accounts().back().root, korvi() / folder);
      EXPECT_TRUE(std::filesystem::is_directory(korvi() / folder));
      ++workspace;
    }
  }
}

TEST(SyncRootFor, RootsOfEveryOriginAreTakenComparedNameByName) {
  // The stored root has a doubled and a trailing slash, so comparing it as text with
  // /home/u/Korvi/Docs would miss the match. It belongs to another origin, yet its folder still
  // counts as taken. The user name " U " is trimmed before it goes into the brackets.
  const std::vector<Account> accounts = {account_of("https://elsewhere.test", 1, "/home/u/Korvi//Docs/")};
  const EnableConfig config{.workspace_name = "Docs", .user_name = " U "};
  EXPECT_EQ(sync_root_for("/home/u", accounts, config, 42), "/home/u/Korvi/Docs (U)");
}

TEST_F(EnableTest, KeepsOnlyAUsableConflictLabel) {
  struct Case {
    nlohmann::json label;
    std::optional<std::string> stored;
  };
  // An unusable label does not fail the call; it is stored as no label. A usable one keeps its
  // outer spaces. 59 letters are kept and 60 are dropped; the last case is 29 + 2 + 28 = 59 bytes
  // in UTF-8, though 58 characters.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"\u3000", std::nullopt},  // white space beyond ASCII
      {" mine ", " mine "},
      {std::string(59, 'k'), std::string(59, 'k')},
      {std::string(60, 'k'), std::nullopt},
      {std::string(29, 'k') + "\u00e9" + std::string(28, 'k'), std::string(29, 'k') + "\u00e9" + std::string(28, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label.dump());
    // Each round enables the same workspace again, so a case that expects no label also shows that
    // the label of an earlier round is cleared, as when 60 letters follow 59.
    ASSERT_EQ(enable({.conflict_label = c.label}), kOk);
    EXPECT_EQ(shared_accounts().at(0).conflict_label, c.stored);
  }
}

TEST_F(EnableTest, AFailedWriteOfTheAccountsFileChangesNeitherListNorFile) {
  ASSERT_EQ(enable({.workspace_id = 1}), kOk);
  const auto before = shared_accounts();
  const std::filesystem::path file = data_dir() / kConfigFileName;
  const std::string text_before = read_text(file);
  // The page gets the system's text for the error, not the data folder's path.
  const auto try_to_add = [&](std::string_view system_text) {
    // Needed in each attempt, since the successful call at the start of the test has set the flag.
    clear_wake();
    EXPECT_EQ(error_of("file_sync_enable", EnableArgs{.workspace_id = 2, .workspace_name = "New"}.json()),
              system_text);
    EXPECT_EQ(shared_accounts(), before);
    EXPECT_FALSE(shared_->status.copy().contains(2));
    EXPECT_FALSE(woken());
  };

  // A folder where the temporary file goes.
  std::filesystem::create_directory(data_dir() / "file-sync.json.tmp");
  // The temporary file is created exclusively, so any existing entry of that name fails with
  // EEXIST (17). The folder must be removed again before the next attempt, or it would give this
  // same answer there.
  try_to_add("File exists (os error 17)");
  EXPECT_EQ(read_text(file), text_before);
  std::filesystem::remove(data_dir() / "file-sync.json.tmp");

  // A folder in place of the file.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  // Here the temporary file can be written and the failure comes from putting it in place: a file
  // cannot be renamed over a folder, which is EISDIR (21).
  try_to_add("Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(EnableTest, AFolderThatCannotBeMadeIsNamedInTheAnswer) {
  std::filesystem::create_directories(home());
  write_text(korvi(), "a file where the product folder goes");
  // Home/Korvi is a regular file, so making Docs below it fails with ENOTDIR (20). The answer
  // includes the path here, as it is the user's own sync folder. The empty secret store shows that
  // the folder is made before the key is stored.
  EXPECT_EQ(error_of("file_sync_enable", EnableArgs{}.json()),
            (korvi() / "Docs").string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(shared_accounts().empty());
  EXPECT_TRUE(keychain_->items().empty());
}

TEST_F(EnableTest, ATokenThatNoStoreTakesFailsTheCall) {
  // The refusal stays in force to the end of the test, so each call below falls back to the token
  // file.
  keychain_->refuse(platform::KeychainError{platform::KeychainError::Kind::kNoStorageAccess, "locked", ""});
  // The fallback file cannot be written: the page gets the system's text, never the data folder.
  struct Case {
    std::string in_the_way;
    std::string answer;
  };
  const Case cases[] = {
      {kTokenFileName, "Is a directory (os error 21)"},
      {std::string(kTokenFileName) + ".tmp", "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(data_dir() / c.in_the_way);
    EXPECT_EQ(error_of("file_sync_enable", EnableArgs{}.json()), c.answer);
    // The key is stored before the account is recorded, so a key that cannot be kept leaves
    // neither a list entry nor an accounts file.
    EXPECT_TRUE(shared_accounts().empty());
    EXPECT_FALSE(std::filesystem::exists(data_dir() / kConfigFileName));
    std::filesystem::remove(data_dir() / c.in_the_way);
  }

  // With the way clear, the key goes to the fallback file.
  EXPECT_EQ(enable({}), kOk);
  // Exactly one entry: the two failed attempts left nothing behind in the file.
  EXPECT_EQ(load_token_file(data_dir()), (TokenMap{{"app.korvi.test#100", sync_key()}}));
}

}  // namespace
}  // namespace file_sync::testing
