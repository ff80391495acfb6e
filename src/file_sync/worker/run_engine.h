// The engine step of an attempt: the run's settings, its context with the workspace's folders and
// files less what sync leaves alone by name, the callbacks the run calls, and the run itself.
//
// run_engine runs on the worker thread and holds no lock of SyncShared while the engine runs. The
// callbacks may be called from the worker thread and from the engine's upload threads at once;
// each takes one lock for its own duration (should_stop the accounts lock, report_progress the
// status lock). save_state is called on the worker thread only and takes the locks of
// save_sync_state, one after the other.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file_sync/api/http_sync_api.h"
#include "file_sync/api/records.h"
#include "file_sync/engine/run_context.h"
#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "file_sync/worker/account_runtime.h"
#include "file_sync/worker/worker_deps.h"

namespace file_sync {

inline constexpr std::string_view kDefaultConflictLabel = "conflict copy";

// The settings of one run: the account's conflict label, the computer name asked now, 3 s, 2 s,
// the Trash of `deps`, the worker's clock.
EngineSettings engine_settings(const Account& account, const WorkerDeps& deps);

// The tree's folders and files by id; of two records with one id the later stays.
std::map<std::int64_t, RemoteFolder> remote_folder_map(const Tree& tree);
std::map<std::int64_t, RemoteFile> remote_file_map(const Tree& tree);

// The ids from the folder's top-level folder down to the folder, through `folders`; none when a
// folder on the way is missing, a parent id comes back, or it would take more than 257 ids.
std::optional<std::vector<std::int64_t>> remote_folder_chain(const std::map<std::int64_t, RemoteFolder>& folders,
                                                             std::int64_t id);

// Takes out of the maps every item whose name, as the service gives it or in its local form, sync
// leaves alone, and everything inside such a folder (a folder without a chain stays), and appends
// to `ignored_parents` the folder that directly holds each left-out item that does not lie in a
// left-out folder (none: the top of the workspace).
void prune_ignored_items(std::map<std::int64_t, RemoteFolder>& folders, std::map<std::int64_t, RemoteFile>& files,
                         std::vector<std::optional<std::int64_t>>& ignored_parents);

// True when no account of the shared list (any origin) has this account's device id and api_base
// text and is not paused. Takes the accounts lock.
bool should_stop(SyncShared& shared, const Account& account);

// Sets the `current` item of the workspace's status (made when missing). Takes the status lock.
void report_progress(SyncShared& shared, std::int64_t workspace_id, std::optional<std::string> name);

// The run's context over the record's state and memory, the client, and the pruned remote maps.
// Its save_state writes the record's state to its state_path (save_sync_state, on the worker
// thread). `settings` must outlive the run.
RunContext build_run_context(SyncShared& shared, const Account& account, AccountRuntime& runtime, SyncApi& api,
                             const Tree& tree, const EngineSettings& settings);

// Builds the settings and the context and runs the engine on this thread.
std::expected<RunOutcome, SyncError> run_engine(SyncShared& shared, const Account& account, AccountRuntime& runtime,
                                                HttpSyncApi& api, const Tree& tree, const WorkerDeps& deps);

}  // namespace file_sync
