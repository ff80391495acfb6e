// The first half of an account's attempt: the per-device key, the service client, the state
// "syncing", the user's queued decisions on held deletions, the workspace's tree, the check that
// the key is still this account's, and a workspace name changed in the web application.
//
// Runs on the worker thread. Takes one lock of SyncShared at a time (status, decisions, or accounts
// for a rename, which keeps it through save_config); none while the key store, the token file or
// the service is asked.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "file_sync/api/http_sync_api.h"
#include "file_sync/api/records.h"
#include "file_sync/api/sync_api.h"
#include "file_sync/api/sync_error.h"
#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "file_sync/worker/account_runtime.h"
#include "file_sync/worker/worker_deps.h"
#include "platform/keychain.h"

namespace file_sync {

inline constexpr auto kKeyStorePause = std::chrono::seconds(60);
inline constexpr std::string_view kWrongAccountCode = "wrong_account";
inline constexpr std::string_view kWrongAccountMessage =
    "This computer's key belongs to another account. Turn file sync on again.";

// What an attempt that got through its preparation goes on with.
struct PreparedAttempt {
  const Tree& tree() const { return *shared_tree; }

  std::unique_ptr<HttpSyncApi> api;
  std::shared_ptr<const Tree> shared_tree;  // the current tree, never null; the record's cache holds it too
  bool tree_unchanged = false;  // the service answered "unchanged" to the cached tree's stamp
  bool decided = false;         // queued decisions were taken in this attempt
};

// Before the lock of the account's sync folder is taken, ahead of any attempt there: a sync folder
// that does not exist is made with all missing parents (0777 before the file-creation mask) and
// starts from nothing. Its saved folders, files and skipped files go, and the state is saved at
// once, so that no deletion is found anywhere because of it and every item is matched again by
// name. Only "does not exist" counts as gone: any other failure (a passing I/O error, a drive that
// went away, a file in the way) keeps the saved state, or the next run would fetch or send
// everything again. The error (Local) is the folder's that cannot be opened, or made.
std::expected<void, SyncError> ensure_sync_folder(SyncShared& shared, const Account& account, AccountRuntime& runtime);

// The steps in order. None when a step ended the attempt; it has set the account's status (and
// the record's marks) itself.
std::optional<PreparedAttempt> prepare_attempt(SyncShared& shared, const Account& account, AccountRuntime& runtime,
                                               const WorkerDeps& deps);

// The token file and the key store are both read; the store's password wins, the file's token
// serves when the store has no entry or fails. None: no key anywhere. The error, the store's
// description of its failure, when it failed and the file lacks the key.
std::expected<std::optional<std::string>, std::string> read_account_token(const std::filesystem::path& data_dir,
                                                                         platform::Keychain& store,
                                                                         const Account& account);

// A new client for the attempt: base without trailing "/", a new HTTP client. The error is the
// HTTP layer's text.
std::expected<std::unique_ptr<HttpSyncApi>, std::string> build_sync_client(const Account& account, std::string token,
                                                                           const WorkerDeps& deps);

// True for the restore errors that end the attempt: Offline, Revoked, NoAccess, Stopped, and Api
// answers 429 and 500 or more except 507.
bool ends_attempt(const SyncError& error);

// Carries out the account's queued decisions in order; true when there were any. Returns the error
// that ends the attempt, after the unfinished decisions went back to the front of the queue and a
// changed state was saved; record_attempt_error is the caller's.
std::expected<bool, SyncError> apply_decisions(SyncShared& shared, const Account& account, AccountRuntime& runtime,
                                               SyncApi& api);

// The tree, sent with the cached tree's stamp; an "unchanged" answer stands for the cached tree
// (shared, not copied: neither is changed), or, with nothing cached, is asked again once without a
// stamp. The cached tree stood in when the answer is the record's own shared tree.
std::expected<std::shared_ptr<const Tree>, SyncError> fetch_current_tree(const AccountRuntime& runtime,
                                                                         HttpSyncApi& api);

// False when the tree's workspace or user carries an id other than the account's.
bool check_tree_account(const Account& account, const Tree& tree);

// Puts `new_name` into the first account of the shared list with this account's device id and
// saves the list, all under the accounts lock; the shared list changes only when the save worked.
void rename_workspace(SyncShared& shared, const Account& account, const std::string& new_name);

}  // namespace file_sync
