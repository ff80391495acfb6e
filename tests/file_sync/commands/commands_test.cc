// The eight file-sync commands beside file_sync_enable, as the page calls them: which account a page
// reaches, the status report, turning off, pausing, excluded folders, answers to held deletions,
// opening and revealing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_sync/commands/commands.h"
#include "file_sync/commands/commands_fixture.h"
#include "file_sync/settings/state_file.h"
#include "file_sync/settings/token_store.h"

// Designated initializers and short case rows leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace file_sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A command without a result answers with the JSON text null, so this is compared with the raw
// answer of run(), not with error_of().
const std::string kOk = "null";
const std::string kNotOn = "File sync is not on for this workspace.";
const std::string kNotInFolder = "Not a path in the synced folder.";

// Starts the shell with four accounts whose order the tests rely on: index 0 is workspace 7 of the
// page's origin, 1 is workspace 7 of another service, 2 is workspace 8 on a sibling host, and 3 is
// the paused workspace 9.
class FileSyncCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    Account paused = account_of(std::string(kApiBase), 9, korvi() / "Nine", 900);
    paused.paused = true;
    paused.excluded = {5};
    start({
        account_of(std::string(kApiBase), 7, korvi() / "Docs", 100),
        // The same workspace id on another service, and a sibling host of the page's: neither is
        // the page's.
        account_of("https://other.test/api", 7, korvi() / "Other", 200),
        account_of("https://api.korvi.test/api", 8, korvi() / "Sibling", 300),
        paused,
    });
  }
};

// Workspace 8 exists on another host and workspace 5 nowhere, yet a page gets the same answer for
// both, so it cannot learn which ids other origins use. Disable answers null instead of an error,
// since the account it was asked to remove is already absent for that page.
TEST_F(FileSyncCommandsTest, APageReachesOnlyTheAccountsOfItsOrigin) {
  const auto before = shared_accounts();
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
  };
  const Case cases[] = {
      {"file_sync_pause", R"({"workspaceId":8,"paused":true})", "! \"" + kNotOn + "\""},
      {"file_sync_pause", R"({"workspaceId":5,"paused":true})", "! \"" + kNotOn + "\""},
      {"file_sync_open_folder", R"({"workspaceId":8})", "! \"" + kNotOn + "\""},
      {"file_sync_set_excluded", R"({"workspaceId":8,"folderIds":[1]})", "! \"" + kNotOn + "\""},
      {"file_sync_decide", R"({"workspaceId":8,"key":"k","keep":true})", "! \"" + kNotOn + "\""},
      {"file_sync_reveal", R"({"workspaceId":8,"path":"a"})", "! \"" + kNotOn + "\""},
      {"file_sync_disable", R"({"workspaceId":8})", "null"},
      {"file_sync_disable", R"({"workspaceId":5})", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(run(c.command, c.args), c.answer);
  }
  // From a page of the other service, workspace 7 is that service's account.
  EXPECT_EQ(run("file_sync_pause", R"({"workspaceId":7,"paused":true})", "https://other.test/x"), kOk);
  auto after = shared_accounts();
  EXPECT_TRUE(after[1].paused);
  // Undoing the one permitted change lets the whole list be compared at once, which also shows
  // that the page's own workspace 7 was not paused by mistake.
  after[1].paused = false;
  EXPECT_EQ(after, before);
  EXPECT_TRUE(opener_->opened().empty());
}

// The messages are compared in full because the page sees this exact text. A wrong type is not
// converted: 1 is no boolean and "7" is no integer.
TEST_F(FileSyncCommandsTest, ArgumentAndStateErrorsComeFirst) {
  EXPECT_EQ(error_of("file_sync_pause", R"({"paused":true})"),
            "invalid args `workspaceId` for command `file_sync_pause`: command file_sync_pause missing required key "
            "workspaceId");
  EXPECT_EQ(error_of("file_sync_pause", R"({"workspaceId":7,"paused":1})"),
            "invalid args `paused` for command `file_sync_pause`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of("file_sync_decide", R"({"workspaceId":"7","key":"k","keep":true})"),
            "invalid args `workspaceId` for command `file_sync_decide`: invalid type: string \"7\", expected i64");
  // A call with a bytes payload has no keys to look up, so it fails on its first argument with a
  // message of its own.
  auto raw = shell_->invoke_bytes("file_sync_disable", {1, 2});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->json, R"("invalid args `workspaceId` for command `file_sync_disable`: command file_sync_disable )"
                       R"(expected a value for key workspaceId but the IPC call used a bytes payload")");
  // A page that has not loaded cannot be told apart from a page of another origin.
  EXPECT_NE(error_of("file_sync_info", "{}", ""), "");
  EXPECT_FALSE(shared_accounts()[0].paused);
}

TEST_F(CommandsTest, WithoutTheSyncStateEveryCommandSaysSo) {
  // This test uses the plain fixture because FileSyncCommandsTest would already have started a
  // shell with the state registered. The disable call below also lacks its workspaceId, and the
  // answer still names the state, so the state is looked up before the arguments.
  start({}, /*manage_sync=*/false);
  EXPECT_EQ(error_of("file_sync_now"), "state `sync` is not registered for command `file_sync_now`");
  EXPECT_EQ(error_of("file_sync_disable", "{}"), "state `sync` is not registered for command `file_sync_disable`");
}

TEST_F(CommandsTest, NowWakesTheWorkerWithoutAnyAccount) {
  start();
  // The page's origin matches no account, and there is none to match: waking concerns the worker
  // as a whole, so this command does not look for an account.
  EXPECT_EQ(run("file_sync_now", "{}", "https://anywhere.test/"), kOk);
  EXPECT_TRUE(woken());
}

TEST_F(FileSyncCommandsTest, InfoReportsTheAccountsOfThePagesOriginWithTheirStatus) {
  {
    // The lock lives until the closing brace. It must be released before file_sync_info runs,
    // because the command reads the same status.
    auto status = shared_->status.lock();
    // Status is kept by workspace id, and indexing creates the entry that the worker would
    // otherwise have made.
    AccountStatus& docs = (*status)[7];
    docs.state = AccountState::kSyncing;
    docs.current = "report.pdf";
    docs.last_synced_at = 1700000000000;
    docs.synced_files = 12;
    docs.problems = {{"a/b.txt", "too_large", "Too big"}};
    docs.top_folders = {{5, "Kept"}, {6, "Out"}};
    // The report turns this hold into its counts, paths, side and key. The two items in the middle
    // stay internal; they are what a later decision carries.
    docs.holds = {{{"x/1", "x/2"}, "hold-1", {{true, 3}, {false, 4}}, "korvi", 1, 1}};
    for (int i = 0; i < 250; ++i) docs.recent.push_back({i, "added", "computer", "f" + std::to_string(i), i % 2 == 0});
    (*status)[9].state = AccountState::kSyncing;  // a paused account shows "paused" whatever its entry says
  }
  // Folder 6 is now excluded, so the report must show it with included false although the status
  // entry itself says nothing about that.
  shared_->accounts.lock()->at(0).excluded = {6};

  // The ordered type keeps the keys as they were sent; the plain json type would sort them and
  // hide a change of order.
  const auto info = nlohmann::ordered_json::parse(run("file_sync_info"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("device_name", "platform", "accounts"));
  EXPECT_FALSE(info["device_name"].get<std::string>().empty());
  EXPECT_EQ(info["platform"], "linux");
  // Of the four accounts, workspaces 7 and 9 belong to this page's origin. The check is fatal
  // because the lines below index into the array.
  ASSERT_EQ(info["accounts"].size(), 2u);

  const auto& docs = info["accounts"][0];
  keys.clear();
  for (const auto& [key, value] : docs.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("workspace_id", "workspace_name", "user_id", "user_name", "device_id", "root", "paused",
                                "state", "activity", "last_synced_at", "synced_files", "problems", "top_folders",
                                "holds", "recent"));
  EXPECT_EQ(docs["workspace_id"], 7);
  EXPECT_EQ(docs["device_id"], 100);
  EXPECT_EQ(docs["root"], (korvi() / "Docs").string());
  EXPECT_EQ(docs["state"], "syncing");
  EXPECT_EQ(docs["activity"], "report.pdf");
  EXPECT_EQ(docs["last_synced_at"], 1700000000000);
  EXPECT_EQ(docs["synced_files"], 12);
  EXPECT_EQ(docs["problems"].dump(), R"([{"path":"a/b.txt","code":"too_large","message":"Too big"}])");
  EXPECT_EQ(docs["top_folders"].dump(),
            R"([{"id":5,"name":"Kept","included":true},{"id":6,"name":"Out","included":false}])");
  EXPECT_EQ(docs["holds"].dump(), R"([{"side":"korvi","files":1,"folders":1,"paths":["x/1","x/2"],"key":"hold-1"}])");
  // The 250 entries were added with times 0 to 249. The report holds the newest 100, newest first,
  // so it runs from 249 down to 249 - 99 = 150.
  ASSERT_EQ(docs["recent"].size(), 100u);
  EXPECT_EQ(docs["recent"][0].dump(), R"({"at":249,"kind":"added","side":"computer","path":"f249","folder":false})");
  EXPECT_EQ(docs["recent"][99]["at"], 150);

  const auto& paused = info["accounts"][1];
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["state"], "paused");
  EXPECT_EQ(paused["top_folders"], nlohmann::json::array());

  // Another origin's page sees none of them; an account without an entry shows the defaults.
  EXPECT_EQ(nlohmann::json::parse(run("file_sync_info", "{}", "https://elsewhere.test/"))["accounts"],
            nlohmann::json::array());
  const auto other = nlohmann::ordered_json::parse(run("file_sync_info", "{}", "https://api.korvi.test/home"));
  ASSERT_EQ(other["accounts"].size(), 1u);
  // Comparing the whole text fixes the defaults too: idle, null for the activity and the last
  // sync, zero files and empty lists instead of absent keys.
  EXPECT_EQ(other["accounts"][0].dump(),
            R"({"workspace_id":8,"workspace_name":"Docs","user_id":1,"user_name":"U","device_id":300,)"
            R"("root":")" + (korvi() / "Sibling").string() +
                R"(","paused":false,"state":"idle","activity":null,"last_synced_at":null,"synced_files":0,)"
                R"("problems":[],"top_folders":[],"holds":[],"recent":[]})");
  // Nothing was created by reading.
  EXPECT_FALSE(shared_->status.copy().contains(8));
}

TEST_F(FileSyncCommandsTest, InfoShowsARootThatIsNotUtf8WithReplacementCharacters) {
  // The byte e9 announces a longer UTF-8 sequence that never follows. JSON text must be valid
  // UTF-8, so the report replaces the byte with U+FFFD, whose bytes are ef bf bd.
  shared_->accounts.lock()->at(0).root = std::filesystem::path("/tmp/caf\xe9");
  const auto info = nlohmann::json::parse(run("file_sync_info"));
  EXPECT_EQ(info["accounts"][0]["root"], "/tmp/caf\xef\xbf\xbd");
}

TEST_F(FileSyncCommandsTest, DisableRemovesTheAccountWithEverythingButItsFolder) {
  // Copied before the call, because the account is gone afterwards while its root and state file
  // path are still needed for the checks.
  const Account docs = shared_accounts()[0];
  std::filesystem::create_directories(docs.root);
  write_text(docs.root / "kept.txt", "mine");
  const std::filesystem::path state_file = state_file_path(data_dir(), docs);
  std::filesystem::create_directories(state_file.parent_path());
  write_text(state_file, "{}");
  // The token is put in both places it may be kept, the keychain and the token file, under the
  // service's host and the device id. Disabling has to clear both, and the entry of device 900 has
  // to survive.
  ASSERT_TRUE(keychain_->set_password("com.korvi.file-sync", "app.korvi.test#100", "kds_secret"));
  ASSERT_TRUE(write_token_file(data_dir(), {{"app.korvi.test#100", "kds_secret"}, {"app.korvi.test#900", "kds_n"}}));
  (*shared_->status.lock())[7].state = AccountState::kError;
  (*shared_->decisions.lock())[7].push_back(Decision{{{false, 1}}, "computer", true});
  (*shared_->decisions.lock())[9].push_back(Decision{{{false, 2}}, "korvi", false});

  // The answer is the device id of the removed account, not its workspace id.
  EXPECT_EQ(run("file_sync_disable", R"({"workspaceId":7})"), "100");

  const auto accounts = shared_accounts();
  ASSERT_EQ(accounts.size(), 3u);
  // The other service's account has the same workspace id 7 and now comes first, which shows that
  // the origin was part of the match.
  EXPECT_EQ(accounts[0].api_base, "https://other.test/api");
  EXPECT_EQ(load_accounts(data_dir()), accounts);
  EXPECT_FALSE(std::filesystem::exists(state_file));
  EXPECT_FALSE(keychain_->items().contains({"com.korvi.file-sync", "app.korvi.test#100"}));
  EXPECT_EQ(load_token_file(data_dir()), (TokenMap{{"app.korvi.test#900", "kds_n"}}));
  EXPECT_FALSE(shared_->status.copy().contains(7));
  EXPECT_FALSE(shared_->decisions.copy().contains(7));
  // Decisions waiting for workspace 9 stay queued; just the entry of the disabled workspace is
  // dropped.
  EXPECT_TRUE(shared_->decisions.copy().contains(9));
  EXPECT_EQ(read_text(docs.root / "kept.txt"), "mine");
  EXPECT_TRUE(woken());

  // Gone now: null, as for any workspace without an account of this origin.
  EXPECT_EQ(run("file_sync_disable", R"({"workspaceId":7})"), kOk);
}

TEST_F(FileSyncCommandsTest, PauseAndResume) {
  EXPECT_EQ(run("file_sync_pause", R"({"workspaceId":7,"paused":true})"), kOk);
  EXPECT_TRUE(shared_accounts()[0].paused);
  // Memory and the accounts file must agree, or the pause would be lost at the next start.
  EXPECT_TRUE(load_accounts(data_dir())[0].paused);
  EXPECT_TRUE(woken());
  // The state comes from the account's own flag, so the page sees the pause at once, even though
  // there is no status entry for workspace 7 yet.
  EXPECT_EQ(nlohmann::json::parse(run("file_sync_info"))["accounts"][0]["state"], "paused");
  EXPECT_FALSE(shared_->status.copy().contains(7));  // the worker shows it at its next cycle

  EXPECT_EQ(run("file_sync_pause", R"({"workspaceId":9,"paused":false})"), kOk);
  EXPECT_FALSE(shared_accounts()[3].paused);
}

TEST_F(FileSyncCommandsTest, SetExcludedStoresTheIdsSortedOnce) {
  struct Case {
    std::string ids;
    std::vector<std::int64_t> stored;
    bool argument_error;
  };
  // The rows depend on their order: the empty list clears what was stored before, and the refused
  // rows after it expect to find it still empty. The list [9,3,9,-1] is stored as -1, 3, 9. One
  // bad element, such as 2.5, refuses the whole list, and both ends of the i64 range are kept
  // exactly.
  const Case cases[] = {
      {"[9,3,9,-1]", {-1, 3, 9}, false},
      {"[-9223372036854775808,9223372036854775807]", {INT64_MIN, INT64_MAX}, false},
      {"[]", {}, false},
      {"[4,2.5]", {}, true},
      {"[9223372036854775808]", {}, true},
      {"null", {}, true},
      {R"("1,2")", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    const std::string error = error_of("file_sync_set_excluded", R"({"workspaceId":9,"folderIds":)" + c.ids + "}");
    if (c.argument_error) {
      EXPECT_THAT(error, ::testing::StartsWith("invalid args `folderIds` for command `file_sync_set_excluded`: "));
      EXPECT_THAT(shared_accounts()[3].excluded, IsEmpty());  // from the last successful call
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(shared_accounts()[3].excluded, c.stored);
      EXPECT_EQ(load_accounts(data_dir())[3].excluded, c.stored);
    }
  }
}

TEST_F(FileSyncCommandsTest, AFailedWriteOfTheAccountsFileChangesNothing) {
  const auto before = shared_accounts();
  // A directory under the temporary file's name makes creating that file fail, with error 17,
  // before the real accounts file is touched.
  std::filesystem::create_directories(data_dir() / "file-sync.json.tmp");
  const std::pair<std::string, std::string> calls[] = {
      {"file_sync_pause", R"({"workspaceId":7,"paused":true})"},
      {"file_sync_set_excluded", R"({"workspaceId":7,"folderIds":[1]})"},
      {"file_sync_disable", R"({"workspaceId":7})"},
  };
  (*shared_->status.lock())[7].state = AccountState::kError;
  ASSERT_TRUE(keychain_->set_password("com.korvi.file-sync", "app.korvi.test#100", "kds_secret"));
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    // Cleared for each call, so that a wake seen below can come from this call alone.
    clear_wake();
    // The system's text for the error, without the data folder's path.
    EXPECT_EQ(error_of(command, args), "File exists (os error 17)");
    EXPECT_EQ(shared_accounts(), before);
    EXPECT_FALSE(woken());
  }
  // The fixture hands its accounts over in memory and saves nothing, so a file here could come
  // just from one of the failed calls.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / kConfigFileName));
  // Disable has to save the accounts before it removes anything else. After a failed save the
  // account still exists, and it still needs its status and its token.
  EXPECT_TRUE(shared_->status.copy().contains(7));
  EXPECT_EQ(keychain_->items().size(), 1u);
}

TEST_F(FileSyncCommandsTest, DecideTakesTheHoldOutOnceAndQueuesTheAnswer) {
  // The fields are the paths, the key the page answers with, the held items, the side, and the
  // counts of files and folders.
  const Hold first{{"gone/a"}, "hold-1", {{true, 3}, {false, 4}}, "computer", 1, 1};
  const Hold second{{"gone/b"}, "hold-2", {{false, 5}}, "korvi", 1, 0};
  (*shared_->status.lock())[7].holds = {first, second};

  EXPECT_EQ(error_of("file_sync_decide", R"({"workspaceId":7,"key":"hold-9","keep":true})"), "changed");
  EXPECT_EQ(error_of("file_sync_decide", R"({"workspaceId":9,"key":"hold-1","keep":true})"), "changed");  // no entry
  EXPECT_EQ(run("file_sync_decide", R"({"workspaceId":7,"key":"hold-1","keep":true})"), kOk);
  EXPECT_TRUE(woken());
  // The first answer took the hold out, so the same key is now unknown. A second click with the
  // opposite choice cannot queue a contradicting decision.
  EXPECT_EQ(error_of("file_sync_decide", R"({"workspaceId":7,"key":"hold-1","keep":false})"), "changed");
  EXPECT_EQ(run("file_sync_decide", R"({"workspaceId":7,"key":"hold-2","keep":false})"), kOk);

  EXPECT_THAT(shared_->status.copy().at(7).holds, IsEmpty());
  // Decisions wait in the order they were given and carry the hold's items and side with the
  // choice. The key is not needed once the hold has been found.
  EXPECT_THAT(shared_->decisions.copy().at(7),
              ElementsAre(Decision{first.items, "computer", true}, Decision{second.items, "korvi", false}));
}

TEST_F(FileSyncCommandsTest, OpenFolderMakesTheFolderAndOpensIt) {
  const std::filesystem::path root = korvi() / "Docs";
  // The root does not exist yet at this point, so the command has to create it before the opener
  // is called.
  EXPECT_EQ(run("file_sync_open_folder", R"({"workspaceId":7})"), kOk);
  EXPECT_TRUE(std::filesystem::is_directory(root));
  EXPECT_THAT(opener_->opened(), ElementsAre(root.string()));

  opener_->fail_with("no application for folders");
  EXPECT_EQ(error_of("file_sync_open_folder", R"({"workspaceId":7})"), "no application for folders");

  opener_->fail_with(std::nullopt);
  std::filesystem::create_directories(korvi());
  write_text(korvi() / "Nine", "a file in the way");
  EXPECT_EQ(error_of("file_sync_open_folder", R"({"workspaceId":9})"), "File exists (os error 17)");
  // The opener was reached twice, counting the attempt it refused. The file in the way stopped the
  // third call before it got there.
  EXPECT_EQ(opener_->opened().size(), 2u);
}

// The path is checked as text first, then the command climbs from the named item to the nearest
// one that exists. If that climb ends at the root, the root is opened instead of being revealed in
// its parent.
TEST_F(FileSyncCommandsTest, RevealShowsTheNearestExistingItem) {
  const std::filesystem::path root = korvi() / "Docs";
  std::filesystem::create_directories(root / "Sub" / "Deep");
  write_text(root / "Sub" / "file.txt", "x");
  std::filesystem::create_directory_symlink(root / "Sub" / "Deep", root / "Link");

  struct Case {
    std::string path;
    std::string answer;                    // the error text, or "" for success
    std::optional<std::string> revealed;   // below the root
    bool opened_root = false;
  };
  // For Sub/Deep/a/b/c the names c, b and a are missing, so Sub/Deep is shown. Trailing slashes
  // are dropped, but empty, "." and ".." parts and a leading slash are refused even where the
  // result would exist. The explicit length 13 keeps the zero byte inside the name; without it the
  // string would end at Sub.
  const Case cases[] = {
      {"Sub/file.txt", "", "Sub/file.txt"},
      {"Sub/file.txt/", "", "Sub/file.txt"},
      {"Sub/file.txt///", "", "Sub/file.txt"},
      {"Sub", "", "Sub"},
      {"Sub/missing.txt", "", "Sub"},
      {"Sub/Deep/a/b/c", "", "Sub/Deep"},
      {"Link", "", "Sub/Deep"},  // resolved before it is shown
      {"Missing/x.txt", "", std::nullopt, true},
      {std::string("Sub\0/file.txt", 13), "", std::nullopt, true},  // not the folder Sub
      {"", kNotInFolder},
      {"/", kNotInFolder},
      {"/Sub", kNotInFolder},
      {"Sub//file.txt", kNotInFolder},
      {"Sub/../Sub", kNotInFolder},
      {"./Sub", kNotInFolder},
      {"Sub/.", kNotInFolder},
      {"..", kNotInFolder},
  };
  // Revealed paths come back with symbolic links resolved, so they are compared below the resolved
  // root. Opening passes the root as the account stores it.
  const std::filesystem::path resolved_root = std::filesystem::canonical(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The fake opener keeps its calls across rows, so each row compares against the counts taken
    // just before it.
    const auto opened = opener_->opened().size();
    const auto revealed = opener_->revealed().size();
    // Building the arguments with the JSON library escapes the zero byte in one of the paths,
    // which pasted text would not do.
    EXPECT_EQ(error_of("file_sync_reveal", nlohmann::json{{"workspaceId", 7}, {"path", c.path}}.dump()), c.answer);
    if (c.revealed) {
      ASSERT_EQ(opener_->revealed().size(), revealed + 1);
      EXPECT_EQ(opener_->revealed().back(), resolved_root / *c.revealed);
    } else {
      EXPECT_EQ(opener_->revealed().size(), revealed);
    }
    ASSERT_EQ(opener_->opened().size(), opened + (c.opened_root ? 1 : 0));
    if (c.opened_root) {
      EXPECT_EQ(opener_->opened().back(), root.string());
    }
  }

  // The page gets the file manager's own error text, as it does when opening a folder fails.
  opener_->fail_with("no file manager");
  EXPECT_EQ(error_of("file_sync_reveal", R"({"workspaceId":7,"path":"Sub"})"), "no file manager");
}

}  // namespace
}  // namespace file_sync::testing
