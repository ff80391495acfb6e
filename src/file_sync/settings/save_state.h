// Saving an account's SyncState, the only writer of state files. Called by the worker thread after
// each engine run and after carrying out the user's answers to held deletions.
#pragma once

#include <filesystem>

#include "file_sync/settings/shared.h"
#include "file_sync/settings/sync_state.h"

namespace file_sync {

// Writes `state` to `path` (from state_file_path) while an account with the same api_base text
// and device_id is in the shared list; an account that is gone is not a failure and nothing
// happens. Holds the `accounts` lock from the lookup through the rename, so a file is never written
// after file_sync_disable removed its account. A failure leaves the old file and appends one
// problem (empty path, code "local", the error's text) to the account's status, taking the
// `status` lock only after releasing `accounts`. Callers must hold neither lock. True when the file
// was written.
bool save_sync_state(SyncShared& shared, const Account& account, const SyncState& state,
                     const std::filesystem::path& path);

}  // namespace file_sync
