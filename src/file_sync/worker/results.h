// The last step of an attempt: what the worker does with the engine run's result. It refreshes the
// account's status, tells the user of newly held deletions, stamps the time of a successful run,
// saves the account's state when it changed or its saved time grew old, and gives the loop the
// attempt's more-work value.
//
// Runs on the worker thread right after the engine run. Lock order: the notified-keys lock, and
// the notifier lock inside it; the status lock alone; save_sync_state takes its own locks, so no
// lock is held when it is called. The Notifier is called with both notice locks held.
#pragma once

#include <chrono>
#include <expected>
#include <vector>

#include "file_sync/api/records.h"
#include "file_sync/api/sync_error.h"
#include "file_sync/engine/run_context.h"
#include "file_sync/settings/account_status.h"
#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "file_sync/worker/account_runtime.h"
#include "platform/clock.h"

namespace file_sync {

// The tree's top-level folders whose service name sync does not leave alone, stably sorted by
// name_less.
std::vector<TopFolder> list_top_folders(const Tree& tree);

// One notice per hold whose key was never announced in this process, in the holds' order, through
// the installed Notifier (none installed: no notice); the keys are recorded either way.
void notify_new_holds(SyncShared& shared, const std::vector<Hold>& holds);

// How stale the last-sync time in the state file may grow before a save after a run that changed
// nothing else writes it anyway.
inline constexpr std::chrono::minutes kStateTimeRefresh{10};

// What the caller of a save after a run knows of the state since the last such save: it may have
// changed (a run), or nothing but the last-sync time changed (an attempt that reused the last
// run's outcome and carried out no decision).
enum class StateSinceSave { kMayDiffer, kSame };

// The state save after a run: save_sync_state, unless the file is still the one this record last
// wrote after a run and holds the same state but for a last-sync time at most 10 minutes apart.
// Other saves are not asked about; they make another file, so the next save here writes. With
// kSame the state's text is not made to be compared, as long as the file and the time still match.
void save_state_after_run(SyncShared& shared, const Account& account, AccountRuntime& runtime,
                          StateSinceSave since = StateSinceSave::kMayDiffer);

// The result into the status and the state file; returns the more-work value (false after a
// failure, which goes through record_attempt_error). `since` as for save_state_after_run.
bool store_run_result(SyncShared& shared, const Account& account, AccountRuntime& runtime, const Tree& tree,
                      std::expected<RunOutcome, SyncError> result, const platform::Clock& clock,
                      StateSinceSave since = StateSinceSave::kMayDiffer);

}  // namespace file_sync
