/*
 * Takes an account from its stored token to a ready client and a current tree, with an early
 * return at the first step that ends the attempt. prepare_attempt drives the steps, and their
 * order matters: decisions are carried out before the tree is fetched, so that the tree can
 * already show what a restore brought back. AccountRuntime carries the state, the cached tree, the
 * approvals and the revoked mark from step to step. ensure_sync_folder stands apart from that path
 * and comes before it.
 */
#include "file_sync/worker/prepare.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "file_sync/settings/save_state.h"
#include "file_sync/settings/token_store.h"
#include "platform/fs.h"

namespace file_sync {

std::expected<std::optional<std::string>, std::string> read_account_token(const std::filesystem::path& data_dir,
                                                                         platform::Keychain& store,
                                                                         const Account& account) {
  const std::string key = token_key(account);
  std::optional<std::string> file_token;
  TokenMap tokens = load_token_file(data_dir);
  if (auto it = tokens.find(key); it != tokens.end()) file_token = std::move(it->second);

  // Kept rather than returned at once, because the file's token may still serve.
  std::optional<platform::KeychainError> failure;
  if (auto entry = keychain_entry(store, key); !entry) {
    failure = std::move(entry.error());
  } else if (auto secret = entry->get_password()) {
    return std::optional<std::string>(std::move(*secret));
  } else if (secret.error().kind != platform::KeychainError::Kind::kNoEntry) {
    // A missing entry is no failure: with no file token either, it leads to the empty optional and
    // not to an error.
    failure = std::move(secret.error());
  }
  // With a file token and a failed store the token is returned; with neither token nor failure, an
  // empty optional; only a failure without a file token reaches the error below.
  if (file_token || !failure) return file_token;
  return std::unexpected(failure->to_string());
}

std::expected<std::unique_ptr<HttpSyncApi>, std::string> build_sync_client(const Account& account, std::string token,
                                                                           const WorkerDeps& deps) {
  std::shared_ptr<platform::http::Client> http = deps.http_client();
  if (!http) return std::unexpected(std::string("The HTTP client could not be made"));
  return std::make_unique<HttpSyncApi>(account.api_base, std::move(token), std::move(http), *deps.clock);
}

bool ends_attempt(const SyncError& error) {
  // 429 and 503 end the attempt; 404 and 507 do not, so the remaining decisions still get their
  // turn.
  if (const Api* api = as_api(error)) return api->status == 429 || (api->status >= 500 && api->status != 507);
  return !std::holds_alternative<Local>(error);
}

namespace {

// A save outside a run. Whether or not it works, the next save after a run compares the state
// anew: a failed write here leaves the file that save took for the current state.
void save_state_now(SyncShared& shared, const Account& account, AccountRuntime& runtime) {
  runtime.written.reset();
  save_sync_state(shared, account, runtime.state, runtime.state_path);
}

void forget_missing(SyncState& state, const RestoreBody& missing) {
  for (std::int64_t id : missing.folders) forget_folder_subtree(state, id);
  for (std::int64_t id : missing.files) forget_file(state, id);
}

}  // namespace

std::expected<void, SyncError> ensure_sync_folder(SyncShared& shared, const Account& account, AccountRuntime& runtime) {
  // Opened as the folder's lock and the scan open it: what opens here is a folder they can have.
  if (platform::UniqueFd(::open(account.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))) return {};
  // Copied at once, since building the message below could overwrite errno.
  const int code = errno;
  if (code != ENOENT) {
    const platform::Error error = platform::error_from_errno(code, "open " + account.root.string());
    return std::unexpected(SyncError(Local{error.to_string()}));
  }
  if (auto made = platform::create_dir_all(account.root); !made) {
    return std::unexpected(SyncError(Local{made.error().to_string()}));
  }
  // Reached only once the folder has been made, so a failed creation leaves the state as it was.
  runtime.state.folders.clear();
  runtime.state.files.clear();
  runtime.state.skipped.clear();
  save_state_now(shared, account, runtime);
  return {};
}

std::expected<bool, SyncError> apply_decisions(SyncShared& shared, const Account& account, AccountRuntime& runtime,
                                               SyncApi& api) {
  std::vector<Decision> queue;
  {
    auto decisions = shared.decisions.lock();
    // Takes the whole queue out in one step, so the lock is free while the service is asked.
    // Decisions queued meanwhile start a new entry.
    if (auto node = decisions->extract(account.workspace_id)) queue = std::move(node.mapped());
  }
  bool state_changed = false;
  for (std::size_t at = 0; at < queue.size(); ++at) {
    const Decision& decision = queue[at];
    if (!decision.keep) {
      for (const HoldItem& item : decision.items) {
        // Side, kind and id together make the key, so a file and a folder with the same id are
        // approved separately.
        runtime.memory.approved.insert(SideItemId{decision.side, item.is_folder, item.id});
      }
      state_changed = true;
    } else if (decision.side == "computer") {
      // This side needs no call to the service: dropping the items from the state is all that is
      // done.
      for (const HoldItem& item : decision.items) {
        if (item.is_folder) {
          forget_folder_subtree(runtime.state, item.id);
        } else {
          forget_file(runtime.state, item.id);
        }
      }
      state_changed = true;
    } else {
      std::vector<std::int64_t> file_ids;
      std::vector<std::int64_t> folder_ids;
      for (const HoldItem& item : decision.items) (item.is_folder ? folder_ids : file_ids).push_back(item.id);
      auto restored = api.restore(file_ids, folder_ids);
      if (restored) {
        forget_missing(runtime.state, *restored);
        // The restore changed the workspace, so the cached tree is out of date. Without it
        // fetch_current_tree sends no stamp and cannot fall back on the old tree.
        runtime.tree.reset();
        state_changed = true;
      } else if (ends_attempt(restored.error())) {
        {
          auto decisions = shared.decisions.lock();
          std::vector<Decision>& entry = (*decisions)[account.workspace_id];
          // The decision that failed goes back too: of three with a failure at index 1, those at 1
          // and 2 return, ahead of any queued since. Decisions already carried out are not
          // repeated.
          entry.insert(entry.begin(), std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(at)),
                       std::make_move_iterator(queue.end()));
        }
        // Runs after the block above has released the decisions lock, because save_sync_state
        // takes locks of its own.
        if (state_changed) save_state_now(shared, account, runtime);
        return std::unexpected(std::move(restored.error()));
      } else {
        // The decision is not queued again; its error is shown and the loop goes on to the next
        // one.
        set_status_from_error(shared, account.workspace_id, restored.error());
      }
    }
  }
  if (state_changed) save_state_now(shared, account, runtime);
  // Also true when the decisions ended in errors that let the attempt go on.
  return !queue.empty();
}

std::expected<std::shared_ptr<const Tree>, SyncError> fetch_current_tree(const AccountRuntime& runtime,
                                                                         HttpSyncApi& api) {
  std::optional<std::string> stamp;
  if (runtime.tree) stamp = runtime.tree->stamp;
  auto answer = api.fetch_tree(stamp);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->unchanged) {
    if (runtime.tree) return runtime.tree.shared();
    // With nothing cached there is no tree for "unchanged" to stand for, so this asks for a full
    // one.
    answer = api.fetch_tree(std::nullopt);
    if (!answer) return std::unexpected(std::move(answer.error()));
  }
  return std::make_shared<const Tree>(std::move(*answer));
}

bool check_tree_account(const Account& account, const Tree& tree) {
  // Only an id that is present and different fails the check. A tree without a workspace, a user
  // or their ids passes.
  if (tree.workspace && tree.workspace->id && *tree.workspace->id != account.workspace_id) return false;
  if (tree.user && tree.user->id && *tree.user->id != account.user_id) return false;
  return true;
}

void rename_workspace(SyncShared& shared, const Account& account, const std::string& new_name) {
  auto accounts = shared.accounts.lock();
  std::vector<Account> changed = *accounts;
  auto it = std::find_if(changed.begin(), changed.end(),
                         [&](const Account& a) { return a.device_id == account.device_id; });
  // The account may no longer be in the shared list; then nothing is saved.
  if (it == changed.end()) return;
  it->workspace_name = new_name;
  if (save_config(shared.data_dir, changed)) *accounts = std::move(changed);
}

std::optional<PreparedAttempt> prepare_attempt(SyncShared& shared, const Account& account, AccountRuntime& runtime,
                                               const WorkerDeps& deps) {
  auto token = read_account_token(shared.data_dir, *deps.keychain, account);
  if (!token) {
    // Monotonic time keeps the pause at 60 seconds even if the wall clock is set anew.
    runtime.next_attempt = deps.clock->monotonic_now() + kKeyStorePause;
    set_status_from_error(shared, account.workspace_id,
                          Local{"The key store could not be read: " + token.error()});
    return std::nullopt;
  }
  // The outer value says that the reading worked, the inner one whether a token was found. No
  // token anywhere is shown as revoked, not as an error.
  if (!*token) {
    {
      auto status = shared.status.lock();
      (*status)[account.workspace_id].state = AccountState::kRevoked;
    }
    runtime.revoked_mark = true;
    return std::nullopt;
  }

  auto api = build_sync_client(account, std::move(**token), deps);
  if (!api) {
    set_status_from_error(shared, account.workspace_id, Local{api.error()});
    return std::nullopt;
  }

  {
    // The block ends the lock before the service is asked, and before apply_decisions, which may
    // take the status lock itself through set_status_from_error.
    auto status = shared.status.lock();
    (*status)[account.workspace_id].state = AccountState::kSyncing;
  }

  auto applied = apply_decisions(shared, account, runtime, **api);
  if (!applied) {
    record_attempt_error(shared, account, runtime, applied.error(), deps.clock->monotonic_now());
    return std::nullopt;
  }

  auto tree = fetch_current_tree(runtime, **api);
  if (!tree) {
    record_attempt_error(shared, account, runtime, tree.error(), deps.clock->monotonic_now());
    return std::nullopt;
  }

  // Checked before the tree is cached below, so a tree with another account's ids does not become
  // the one whose stamp is sent next time.
  if (!check_tree_account(account, **tree)) {
    runtime.revoked_mark = true;
    auto status = shared.status.lock();
    AccountStatus& entry = (*status)[account.workspace_id];
    entry.state = AccountState::kRevoked;
    entry.current.reset();
    entry.problems.assign(1, Problem{"", std::string(kWrongAccountCode), std::string(kWrongAccountMessage)});
    return std::nullopt;
  }

  // An "unchanged" answer hands back the cached tree itself; any other is a tree of its own.
  const bool unchanged = *tree == runtime.tree.shared();
  // Has to follow the comparison above, which would otherwise find the two pointers equal every
  // time.
  runtime.tree = *tree;
  const Tree& current = **tree;
  // An empty name from the service does not replace the saved one.
  if (current.workspace && !current.workspace->name.empty() && current.workspace->name != account.workspace_name) {
    rename_workspace(shared, account, current.workspace->name);
  }
  return PreparedAttempt{std::move(*api), std::move(*tree), unchanged, *applied};
}

}  // namespace file_sync
