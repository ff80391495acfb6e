/*
 * Gathers what one engine run needs and starts it on the calling thread. build_run_context indexes
 * the tree by id, lets prune_ignored_items take out what sync leaves alone, and connects the
 * callbacks through which the engine reports, saves and asks whether to go on. The context points
 * into the account, the record, the client and the settings instead of owning them, so all of
 * these must outlive the run. should_stop reads the shared accounts anew at each call, which is
 * how a pause or a removal reaches a run under way.
 */
#include "file_sync/worker/run_engine.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "file_sync/engine/run_account.h"
#include "file_sync/names/names.h"
#include "file_sync/settings/save_state.h"

namespace file_sync {

namespace {

constexpr std::size_t kMaxChainIds = 257;

bool left_alone(const std::string& service_name) {
  if (is_ignored_name(service_name)) return true;
  // A service name may turn into an ignored one only in its local form. A name that is its own
  // local form was already judged above.
  return !is_own_local_name(service_name) && is_ignored_name(local_name_for(service_name));
}

}  // namespace

EngineSettings engine_settings(const Account& account, const WorkerDeps& deps) {
  EngineSettings settings;
  // The default serves only when no label is set.
  settings.conflict_label = account.conflict_label.value_or(std::string(kDefaultConflictLabel));
  settings.computer_name = deps.computer_name();
  settings.missing_grace = std::chrono::seconds(3);
  settings.settle_time = std::chrono::seconds(2);
  settings.trash = trash_function(*deps.trash);
  settings.clock = deps.clock;
  return settings;
}

std::map<std::int64_t, RemoteFolder> remote_folder_map(const Tree& tree) {
  std::map<std::int64_t, RemoteFolder> map;
  // Items that come in ascending id order go in at the end without a search.
  for (const RemoteFolder& folder : tree.folders) map.insert_or_assign(map.end(), folder.id, folder);
  return map;
}

std::map<std::int64_t, RemoteFile> remote_file_map(const Tree& tree) {
  std::map<std::int64_t, RemoteFile> map;
  // The end position is only a hint: an id out of order still lands in its place, and a repeated
  // id overwrites the earlier record.
  for (const RemoteFile& file : tree.files) map.insert_or_assign(map.end(), file.id, file);
  return map;
}

std::optional<std::vector<std::int64_t>> remote_folder_chain(const std::map<std::int64_t, RemoteFolder>& folders,
                                                             std::int64_t id) {
  std::vector<std::int64_t> chain;
  std::optional<std::int64_t> next = id;
  while (next) {
    const auto it = folders.find(*next);
    if (it == folders.end()) return std::nullopt;
    // Parent links can form a loop: with 5 inside 7 and 7 inside 5, the second 5 ends the walk
    // here instead of going round forever.
    if (std::find(chain.begin(), chain.end(), *next) != chain.end()) return std::nullopt;
    // A chain of exactly 257 ids is still returned if the last one has no parent; needing a 258th
    // gives none.
    if (chain.size() == kMaxChainIds) return std::nullopt;
    chain.push_back(*next);
    next = it->second.parent_id;
  }
  // The walk goes upward: folder 9 in 4 in 1 is collected as 9, 4, 1 and returned as 1, 4, 9.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void prune_ignored_items(std::map<std::int64_t, RemoteFolder>& folders, std::map<std::int64_t, RemoteFile>& files,
                         std::vector<std::optional<std::int64_t>>& ignored_parents) {
  // The name filter is asked once per folder; the chains then only look the answers up.
  std::unordered_set<std::int64_t> named_alone;
  for (const auto& [id, folder] : folders) {
    if (left_alone(folder.name)) named_alone.insert(id);
  }
  std::unordered_set<std::int64_t> ignored_folders;
  const auto is_named_alone = [&](std::int64_t link) { return named_alone.contains(link); };
  // Without an ignored folder name no chain can hold one, so the walk for each folder is spared.
  if (!named_alone.empty()) {
    for (const auto& [id, folder] : folders) {
      const auto chain = remote_folder_chain(folders, id);
      // The chain includes the folder itself, so one test covers its own name and those of the
      // folders above it.
      if (chain && std::any_of(chain->begin(), chain->end(), is_named_alone)) ignored_folders.insert(id);
    }
  }
  for (std::int64_t id : ignored_folders) {
    // Lookups by `at` hold here because the ids came from this map and nothing has been erased
    // from it yet.
    const std::optional<std::int64_t>& parent = folders.at(id).parent_id;
    if (!parent) {
      ignored_parents.push_back(std::nullopt);
    } else if (!ignored_folders.contains(*parent)) {
      // Only the topmost left-out folder reports its parent: with 2 left out inside 1, and 3
      // inside 2, just 1 is added. Two such folders in the same parent add it twice.
      ignored_parents.push_back(*parent);
    }
  }
  for (auto it = files.begin(); it != files.end();) {
    const RemoteFile& file = it->second;
    const bool in_ignored_folder = file.folder_id && ignored_folders.contains(*file.folder_id);
    if (!in_ignored_folder && !left_alone(file.name)) {
      ++it;
      continue;
    }
    // Has to come before the erase, which destroys the record that `file` refers to.
    if (!in_ignored_folder) ignored_parents.push_back(file.folder_id);
    it = files.erase(it);
  }
  // Done last, since the loop over the left-out folders still reads their parent ids from this
  // map.
  std::erase_if(folders, [&](const auto& entry) { return ignored_folders.contains(entry.first); });
}

bool should_stop(SyncShared& shared, const Account& account) {
  auto accounts = shared.accounts.lock();
  // An empty list also means stop. The api_base must match too, so an account with the same device
  // id but another base does not keep this run going.
  return std::none_of(accounts->begin(), accounts->end(), [&](const Account& a) {
    return a.device_id == account.device_id && a.api_base == account.api_base && !a.paused;
  });
}

void report_progress(SyncShared& shared, std::int64_t workspace_id, std::optional<std::string> name) {
  auto status = shared.status.lock();
  (*status)[workspace_id].current = std::move(name);
}

RunContext build_run_context(SyncShared& shared, const Account& account, AccountRuntime& runtime, SyncApi& api,
                             const Tree& tree, const EngineSettings& settings) {
  RunContext ctx;
  ctx.root = account.root;
  ctx.api = &api;
  ctx.state = &runtime.state;
  ctx.excluded.insert(account.excluded.begin(), account.excluded.end());
  ctx.settings = &settings;
  ctx.memory = &runtime.memory;
  // Holds references to the shared data and the account, not copies, so the callback must not be
  // called after either is gone.
  ctx.should_stop = [&shared, &account] { return should_stop(shared, account); };
  ctx.report_progress = [&shared, workspace_id = account.workspace_id](std::optional<std::string> name) {
    report_progress(shared, workspace_id, std::move(name));
  };
  ctx.save_state = [&shared, &account, &runtime] {
    save_sync_state(shared, account, runtime.state, runtime.state_path);
  };
  ctx.remote_folders = remote_folder_map(tree);
  ctx.remote_files = remote_file_map(tree);
  // Needs both maps filled: files are judged by the folders that hold them as well as by their own
  // names.
  prune_ignored_items(ctx.remote_folders, ctx.remote_files, ctx.hidden_parents);
  return ctx;
}

std::expected<RunOutcome, SyncError> run_engine(SyncShared& shared, const Account& account, AccountRuntime& runtime,
                                                HttpSyncApi& api, const Tree& tree, const WorkerDeps& deps) {
  // A local that lives until run_account returns, as the context keeps only its address.
  const EngineSettings settings = engine_settings(account, deps);
  return run_account(build_run_context(shared, account, runtime, api, tree, settings));
}

}  // namespace file_sync
