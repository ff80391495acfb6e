// The first half of an attempt against the fake documents-sync service and a fake key store: the
// key, the client, the decisions, the tree with its stamp, the account check and the rename.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "file_sync/settings/config.h"
#include "file_sync/settings/state_file.h"
#include "file_sync/settings/token_store.h"
#include "file_sync/worker/prepare.h"
#include "support/fake_sync_service.h"
#include "worker_fixture.h"

namespace file_sync::testing {
namespace {

using ::testing::ElementsAre;
using test_support::Fault;
using test_support::FakeSyncService;

// A world in which prepare() succeeds as it stands: the account has a root folder and its key is
// in the key store. Tests then break one part. The order of the members matters, since acct is
// built from service and from the base's homes, so both must exist before it.
struct PrepareWorld : WorkerWorld {
  FakeSyncService service;
  Account acct = make_account();
  AccountRuntime runtime;
  WorkerDeps worker_deps = deps();

  PrepareWorld() {
    set_accounts({acct});
    keychain.set_password(kKeychainService, token_key(acct), service.token());
    runtime.state_path = state_file_path(data.path(), acct);
  }
  Account make_account() {
    Account a = service_account(service.api_base(), homes.path() / "Workspace");
    fs::create_directories(a.root);
    return a;
  }
  // Uses the same runtime on each call, so a second prepare() in a test sees the tree, state and
  // marks the first one left.
  std::optional<PreparedAttempt> prepare() { return prepare_attempt(*shared, acct, runtime, worker_deps); }
  // Replaces whatever is queued for the workspace. The tests that push to entry 1 directly reach
  // the same list, as the account's workspace id is 1.
  void queue(std::vector<Decision> decisions) { (*shared->decisions.lock())[acct.workspace_id] = std::move(decisions); }
  std::vector<Decision> queued() {
    auto map = shared->decisions.lock();
    auto it = map->find(acct.workspace_id);
    return it == map->end() ? std::vector<Decision>{} : it->second;
  }
  // Keeps the query in the text, so a test can tell a request with a stamp from one without.
  std::vector<std::string> tree_calls() {
    std::vector<std::string> out;
    for (const std::string& call : service.api_calls()) {
      if (call.starts_with("GET tree")) out.push_back(call);
    }
    return out;
  }
};

Tree stamped(std::string stamp) {
  Tree tree;
  tree.stamp = std::move(stamp);
  return tree;
}

platform::KeychainError store_failure() {
  return platform::KeychainError{platform::KeychainError::Kind::kNoStorageAccess, "no session bus", ""};
}

// Unlike read_token, read_account_token prefers the key store and turns to the file when the store
// has no entry or fails. A failure is reported just when the file has no token either.
TEST(ReadAccountToken, TheKeyStoreWinsAndTheFileServesWhenItHasNothingOrFails) {
  enum class Store { kPassword, kNoEntry, kFails };
  struct Case {
    const char* name;
    Store store;
    std::optional<std::string> file;
    // Three outcomes: a token, an empty optional when the store answered and neither place has the
    // key, and the store's error text when it failed and the file could not help.
    std::expected<std::optional<std::string>, std::string> expected;
  };
  const std::string failure = store_failure().to_string();
  const std::vector<Case> cases = {
      {"both: the store's", Store::kPassword, "from-file", std::optional<std::string>("from-store")},
      {"store only", Store::kPassword, std::nullopt, std::optional<std::string>("from-store")},
      {"no entry: the file's", Store::kNoEntry, "from-file", std::optional<std::string>("from-file")},
      {"an empty file token is a key", Store::kNoEntry, "", std::optional<std::string>("")},
      {"neither", Store::kNoEntry, std::nullopt, std::optional<std::string>()},
      {"store fails: the file's", Store::kFails, "from-file", std::optional<std::string>("from-file")},
      {"store fails, no file token", Store::kFails, std::nullopt, std::unexpected(failure)},
  };
  for (const Case& c : cases) {
    WorkerWorld world;
    const Account account = world.account(1, 11);
    const std::string key = token_key(account);
    if (c.store == Store::kPassword) world.keychain.set_password(kKeychainService, key, "from-store");
    if (c.store == Store::kFails) world.keychain.refuse(store_failure());
    // The unrelated entry makes "no file token" mean a readable file without this key, not a
    // missing file.
    TokenMap tokens{{"other#1", "x"}};
    if (c.file) tokens[key] = *c.file;
    ASSERT_TRUE(write_token_file(world.data.path(), tokens));
    EXPECT_EQ(read_account_token(world.data.path(), world.keychain, account), c.expected) << c.name;
    // The store is asked every time, also when the file holds the key.
    const auto calls = world.keychain.calls();
    ASSERT_FALSE(calls.empty()) << c.name;
    EXPECT_EQ(calls.back(), (platform::FakeKeychain::Call{"get", std::string(kKeychainService), key})) << c.name;
  }
}

TEST(PrepareAttempt, NoKeyRevokesWithoutTouchingTheRestOfTheStatus) {
  PrepareWorld world;
  world.keychain.delete_password(kKeychainService, token_key(world.acct));
  AccountStatus before;
  before.problems = {Problem{"a.txt", "too_large", "big"}};
  before.current = "a.txt";
  world.shared->status.lock()->emplace(1, before);
  // A missing key changes the state and nothing else: the problem and the current file set above
  // have to survive. The wrong account case further down clears the current file instead.
  EXPECT_FALSE(world.prepare());
  AccountStatus expected = before;
  expected.state = AccountState::kRevoked;
  EXPECT_EQ(world.status(1), expected);
  EXPECT_TRUE(world.runtime.revoked_mark);
  EXPECT_TRUE(world.service.api_calls().empty());
}

TEST(PrepareAttempt, AnUnreadableKeyStoreWaitsSixtySeconds) {
  PrepareWorld world;
  world.keychain.refuse(store_failure());
  EXPECT_FALSE(world.prepare());
  const AccountStatus status = world.status(1);
  EXPECT_EQ(status.state, AccountState::kError);
  ASSERT_EQ(status.problems.size(), 1u);
  EXPECT_EQ(status.problems[0].code, "local");
  EXPECT_EQ(status.problems[0].message, "The key store could not be read: " + store_failure().to_string());
  // A store that fails says nothing about whether the key exists, so the account is put off for a
  // minute and not marked revoked. The exact comparison works because the clock is a fake one that
  // the test controls.
  EXPECT_EQ(world.runtime.next_attempt, world.clock.monotonic_now() + std::chrono::seconds(60));
  EXPECT_FALSE(world.runtime.revoked_mark);
}

TEST(BuildSyncClient, DropsEveryTrailingSlash) {
  WorkerWorld world;
  const WorkerDeps deps = world.deps();
  // A base made of slashes alone ends up empty, and the client is still built.
  for (const auto& [base, expected] : std::vector<std::pair<std::string, std::string>>{
           {"https://korvi.chat//", "https://korvi.chat"}, {"https://korvi.chat", "https://korvi.chat"}, {"///", ""}}) {
    Account account = world.account(1, 11);
    account.api_base = base;
    auto client = build_sync_client(account, "t", deps);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->base(), expected);
  }
}

// Errors that would hit the next request too end the attempt: no connection, a lost key, no
// access, a stop, 429 and server errors. A local error, 404, 409 and 507 let it go on; 507 is the
// exception among the 5xx codes.
TEST(EndsAttempt, TellsTheErrorsThatComeBackFromThoseThatDoNot) {
  const auto api = [](std::uint16_t status) { return SyncError{Api{"x", "y", {}, status}}; };
  for (const SyncError& e : {SyncError{Offline{"down"}}, SyncError{Revoked{}}, SyncError{NoAccess{}},
                             SyncError{Stopped{}}, api(429), api(500), api(503)}) {
    EXPECT_TRUE(ends_attempt(e)) << error_code(e);
  }
  for (const SyncError& e : {SyncError{Local{"disk"}}, api(404), api(409), api(507)}) {
    EXPECT_FALSE(ends_attempt(e)) << error_code(e);
  }
}

// A SyncApi over the client whose restore lets the user queue one more decision meanwhile.
class QueueingApi final : public SyncApi {
 public:
  // Holds the inner api by reference, so the client has to outlive this object.
  QueueingApi(SyncApi& inner, std::function<void()> meanwhile) : inner_(inner), meanwhile_(std::move(meanwhile)) {}
  std::expected<RestoreBody, SyncError> restore(const std::vector<std::int64_t>& files,
                                                const std::vector<std::int64_t>& folders) override {
    // The callback is taken out before it runs, so it fires on the first restore and not on later
    // ones. It runs before the request goes out, when apply_decisions has already taken up its
    // list.
    if (meanwhile_) std::exchange(meanwhile_, nullptr)();
    return inner_.restore(files, folders);
  }
  std::expected<std::string, SyncError> download(const RemoteFile&, ByteSink&) override { return unused(); }
  std::expected<FileAndDigest, SyncError> create_file(const fs::path&, const std::string&, std::uint64_t,
                                                      std::optional<std::int64_t>, const LocalFileIdentity&) override {
    return unused();
  }
  std::expected<FileAndDigest, SyncError> new_version(const fs::path&, const std::string&, std::uint64_t, std::int64_t,
                                                      std::int64_t, const LocalFileIdentity&) override {
    return unused();
  }
  std::expected<RemoteFile, SyncError> patch_file(std::int64_t, const std::string&, std::optional<std::int64_t>) override {
    return unused();
  }
  std::expected<void, SyncError> delete_file(std::int64_t, std::int64_t) override { return unused(); }
  std::expected<RemoteFolder, SyncError> create_folder(const std::string&, std::optional<std::int64_t>) override {
    return unused();
  }
  std::expected<RemoteFolder, SyncError> patch_folder(std::int64_t, const std::string&,
                                                      std::optional<std::int64_t>) override {
    return unused();
  }
  std::expected<void, SyncError> delete_folder(std::int64_t) override { return unused(); }

 private:
  // One helper serves all the overrides because std::unexpected converts to an expected of
  // whatever value type they return. A call that should not happen thus shows up as a local error.
  static std::unexpected<SyncError> unused() { return std::unexpected(SyncError{Local{"not used"}}); }
  SyncApi& inner_;
  std::function<void()> meanwhile_;
};

TEST(ApplyDecisions, AnOfflineRestorePutsTheRestBackInFrontAndEndsTheAttempt) {
  PrepareWorld world;
  world.runtime.state.files[5] = FileState{std::nullopt, "a.txt", "a.txt", 1, 1, 0, std::nullopt, std::nullopt};
  // The flag in HoldItem tells a folder (true) from a file. The one in Decision tells undoing a
  // deletion (true) from approving it (false). Undoing one from "computer" forgets the item in the
  // state, while one from "korvi" needs a restore request.
  const Decision put_back{{HoldItem{false, 5}}, "computer", true};
  const Decision restore{{HoldItem{false, 6}}, "korvi", true};
  const Decision approve{{HoldItem{true, 8}}, "korvi", false};
  const Decision later{{HoldItem{false, 9}}, "computer", false};
  world.queue({put_back, restore, approve});
  // Enough closed connections that the restore fails here and again in the prepare() at the end.
  world.service.add_fault({.path = "/api/documents-sync/v1/restore", .times = 10}, Fault::close());

  auto client = build_sync_client(world.acct, world.service.token(), world.worker_deps);
  ASSERT_TRUE(client);
  // The callback locks the decisions, so apply_decisions must not hold that lock during the
  // request, or this test would hang.
  QueueingApi api(**client, [&] { (*world.shared->decisions.lock())[1].push_back(later); });
  auto applied = apply_decisions(*world.shared, world.acct, world.runtime, api);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(std::holds_alternative<Offline>(applied.error()));
  // The finished put_back is gone. The restore that failed goes back with the untouched approve
  // behind it, ahead of the one that came in meanwhile, so the user's order is kept.
  EXPECT_THAT(world.queued(), ElementsAre(restore, approve, later));
  EXPECT_FALSE(world.runtime.state.files.contains(5));
  EXPECT_TRUE(world.runtime.memory.approved.empty());
  EXPECT_EQ(load_sync_state(world.runtime.state_path), world.runtime.state);  // saved after the first

  // Through prepare_attempt: the status says offline and no tree is asked for.
  EXPECT_FALSE(world.prepare());
  EXPECT_EQ(world.status(1).state, AccountState::kOffline);
  EXPECT_TRUE(world.tree_calls().empty());
}

TEST(ApplyDecisions, ARestoreAnswered404IsDroppedAndTheAttemptGoesOn) {
  PrepareWorld world;
  world.queue({Decision{{HoldItem{false, 6}}, "korvi", true}});
  world.service.add_fault({.path = "/api/documents-sync/v1/restore"}, Fault::error(404, "not_found", "No such file"));
  // A 404 does not end the attempt, so the tree is still fetched. The decision is dropped because
  // asking again would meet the same answer, and the user learns of it through the problem in the
  // status.
  auto prepared = world.prepare();
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(world.queued().empty());
  const AccountStatus status = world.status(1);
  EXPECT_EQ(status.state, AccountState::kError);
  EXPECT_THAT(status.problems, ElementsAre(Problem{"", "not_found", "No such file"}));
  EXPECT_THAT(world.tree_calls(), ElementsAre("GET tree"));
  EXPECT_FALSE(fs::exists(world.runtime.state_path));  // nothing changed, nothing saved
}

TEST(ApplyDecisions, ARestoreDropsTheCachedTreeAndForgetsWhatIsMissing) {
  PrepareWorld world;
  const std::int64_t kept = world.service.add_file("kept.txt", "k");
  const std::int64_t gone = world.service.add_file("gone.txt", "g");
  world.service.delete_file(kept);
  world.service.delete_file(gone);
  // After the purge the service no longer knows this file, so the restore can bring back just the
  // kept one.
  world.service.purge(gone);
  world.runtime.state.files[gone] = FileState{std::nullopt, "gone.txt", "gone.txt", 1, 1, 0, std::nullopt, std::nullopt};
  // The cached stamp was current before the restore. If the cache stayed, the next request would
  // carry it and show up as "GET tree?stamp=...".
  world.runtime.tree = stamped(world.service.stamp());
  world.queue({Decision{{HoldItem{false, kept}, HoldItem{false, gone}}, "korvi", true}});
  ASSERT_TRUE(world.prepare());
  EXPECT_THAT(world.tree_calls(), ElementsAre("GET tree"));  // no stamp
  EXPECT_FALSE(world.runtime.state.files.contains(gone));
  EXPECT_EQ(load_sync_state(world.runtime.state_path), world.runtime.state);
  EXPECT_TRUE(world.service.file(kept) && !world.service.file(kept)->deleted);
}

TEST(ApplyDecisions, KeepOnThisComputerForgetsAndApprovalsAreSaved) {
  PrepareWorld world;
  world.runtime.state.folders[3] = FolderState{std::nullopt, "Docs", "Docs", std::nullopt};
  world.runtime.state.folders[4] = FolderState{3, "Sub", "Sub", std::nullopt};
  world.runtime.state.files[5] = FileState{4, "a.txt", "a.txt", 1, 1, 0, std::nullopt, std::nullopt};
  world.runtime.state.files[6] = FileState{std::nullopt, "b.txt", "b.txt", 1, 1, 0, std::nullopt, std::nullopt};
  // Folder 3 holds folder 4, which holds file 5, so forgetting folder 3 has to take all three out
  // of the state. File 6 is approved and stays, which leaves one file.
  world.queue({Decision{{HoldItem{true, 3}}, "computer", true}, Decision{{HoldItem{false, 6}}, "computer", false}});
  ASSERT_TRUE(world.prepare());
  EXPECT_TRUE(world.runtime.state.folders.empty());
  EXPECT_THAT(world.runtime.state.files, ::testing::SizeIs(1));
  EXPECT_TRUE(world.runtime.memory.approved.contains(SideItemId{"computer", false, 6}));
  EXPECT_EQ(load_sync_state(world.runtime.state_path), world.runtime.state);
  EXPECT_TRUE(world.service.api_calls().size() == 1);  // only the tree: nothing is sent for these
}

TEST(FetchCurrentTree, SendsTheStampAndStandsTheCachedTreeInForUnchanged) {
  PrepareWorld world;
  world.service.add_folder("Docs");
  ASSERT_TRUE(world.prepare());
  // A copy, since the second prepare() works on the same runtime and could change the tree there.
  const Tree cached = *world.runtime.tree;
  ASSERT_EQ(cached.folders.size(), 1u);
  auto again = world.prepare();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tree(), cached);
  EXPECT_THAT(world.tree_calls(), ElementsAre("GET tree", "GET tree?stamp=" + cached.stamp));
}

TEST(FetchCurrentTree, UnchangedWithNothingCachedAsksOnceMoreWithoutAStamp) {
  PrepareWorld world;
  world.service.add_folder("Docs");
  // The service claims "unchanged" though no stamp was sent, and there is no cached tree to stand
  // in. The fault answers the first request; the second gets the real tree with its one folder.
  world.service.add_fault({.path = "/api/documents-sync/v1/tree"},
                          Fault::content(R"({"stamp":"zz","unchanged":true,"workspace":null,"user":null})"));
  auto prepared = world.prepare();
  ASSERT_TRUE(prepared);
  EXPECT_THAT(world.tree_calls(), ElementsAre("GET tree", "GET tree"));
  EXPECT_EQ(prepared->tree().folders.size(), 1u);
}

TEST(FetchCurrentTree, AFailedFetchKeepsTheCachedTree) {
  PrepareWorld world;
  world.runtime.tree = stamped("old");
  world.service.add_fault({.path = "/api/documents-sync/v1/tree"}, Fault::content("<html>"));
  EXPECT_FALSE(world.prepare());
  // A body that cannot be parsed must not cost the cached tree, whose stamp can still be sent next
  // time.
  EXPECT_EQ(world.runtime.tree->stamp, "old");
  EXPECT_EQ(world.status(1).state, AccountState::kError);
}

// An id that is missing in the tree counts as a match, and the names play no part. With account
// ids 1 and 1, workspace 2 or user 2 fails, while names without ids pass.
TEST(CheckTreeAccount, ComparesOnlyTheIdsThatAreThere) {
  struct Case {
    const char* name;
    std::optional<Named> workspace;
    std::optional<Named> user;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"same ids", Named{1, "W"}, Named{1, "U"}, true},
      {"no workspace", std::nullopt, Named{1, "U"}, true},
      {"no ids", Named{std::nullopt, "W"}, Named{std::nullopt, "U"}, true},
      {"another workspace", Named{2, "W"}, Named{1, "U"}, false},
      {"another user", Named{1, "W"}, Named{2, "U"}, false},
  };
  Account account;
  account.workspace_id = 1;
  account.user_id = 1;
  for (const Case& c : cases) {
    Tree tree;
    tree.workspace = c.workspace;
    tree.user = c.user;
    EXPECT_EQ(check_tree_account(account, tree), c.passes) << c.name;
  }
}

TEST(PrepareAttempt, ATreeOfAnotherUserRevokesWithItsProblem) {
  PrepareWorld world;
  world.runtime.tree = stamped("old");
  world.service.set_user(2, "Someone else");
  AccountStatus before;
  before.current = "a.txt";
  world.shared->status.lock()->emplace(1, before);
  EXPECT_FALSE(world.prepare());
  const AccountStatus status = world.status(1);
  EXPECT_EQ(status.state, AccountState::kRevoked);
  EXPECT_FALSE(status.current);
  EXPECT_THAT(status.problems, ElementsAre(Problem{"", "wrong_account",
                                                   "This computer's key belongs to another account. Turn file sync on again."}));
  EXPECT_TRUE(world.runtime.revoked_mark);
  // The other user's tree was fetched but must not replace the cached one.
  EXPECT_EQ(world.runtime.tree->stamp, "old");
}

TEST(RenameWorkspace, TakesOverANameChangedInTheWebApplication) {
  struct Case {
    const char* name;
    std::string service_name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"renamed", "Team Docs", "Team Docs"},
      {"only the case differs", "workspace", "workspace"},
      {"empty name", "", "Workspace"},
      {"same name", "Workspace", "Workspace"},
  };
  for (const Case& c : cases) {
    PrepareWorld world;
    world.service.set_workspace(1, c.service_name);
    ASSERT_TRUE(world.prepare()) << c.name;
    EXPECT_EQ(world.shared->accounts.copy().at(0).workspace_name, c.expected) << c.name;
    // The setup writes no config file, so its existence shows that a rename was saved. An empty
    // name from the service is ignored, while "workspace" for "Workspace" counts as a change.
    const bool saved = fs::exists(world.data.path() / kConfigFileName);
    EXPECT_EQ(saved, c.expected != "Workspace") << c.name;
    if (saved) {
      EXPECT_EQ(load_accounts(world.data.path()).at(0).workspace_name, c.expected) << c.name;
    }
  }
}

TEST(RenameWorkspace, NothingIsSavedForARemovedAccountOrWhenTheSaveFails) {
  PrepareWorld world;
  world.set_accounts({});
  // The attempt still holds its own copy of the account, but the shared list no longer has it.
  // Saving here would write a config for an account the user removed.
  rename_workspace(*world.shared, world.acct, "New");
  EXPECT_FALSE(fs::exists(world.data.path() / kConfigFileName));

  // file-sync.json is a folder that holds something: the rename over it fails.
  world.set_accounts({world.acct});
  fs::create_directories(world.data.path() / kConfigFileName / "x");
  rename_workspace(*world.shared, world.acct, "New");
  // The name in memory changes only if the save worked; otherwise it would differ from the one on
  // disk.
  EXPECT_EQ(world.shared->accounts.copy().at(0).workspace_name, "Workspace");
}

}  // namespace
}  // namespace file_sync::testing
