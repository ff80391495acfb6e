// The records that cross between the worker and one engine run (RunContext, EngineSettings,
// EngineMemory, RunOutcome), the engine's own problem codes, and the small operations every phase
// of a run shares.
//
// A RunContext, the account's SyncState and its EngineMemory are used by one run at a time on the
// worker thread and need no lock; none of these operations takes one. Only the upload step hands
// parts of a context to more threads, and says which.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_sync/api/records.h"
#include "file_sync/api/sync_api.h"
#include "file_sync/api/sync_error.h"
#include "file_sync/engine/local_time.h"
#include "file_sync/names/names.h"
#include "file_sync/scan/local_scan.h"
#include "file_sync/settings/account_status.h"
#include "file_sync/settings/sync_state.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/trash.h"

namespace file_sync {

// A saved folder or file by kind and service id.
struct ItemId {
  bool is_folder = false;
  std::int64_t id = 0;

  friend bool operator==(const ItemId&, const ItemId&) = default;
};

// An item together with the side a deletion of it was found on ("computer" or "korvi").
struct SideItemId {
  std::string side;
  bool is_folder = false;
  std::int64_t id = 0;

  friend bool operator==(const SideItemId&, const SideItemId&) = default;
};

struct ItemIdHash {
  std::size_t operator()(const ItemId& item) const noexcept;
};
struct SideItemIdHash {
  std::size_t operator()(const SideItemId& item) const noexcept;
};

// Moves a local item (absolute path) to the Trash; every local deletion of the engine goes through
// it. Built where things are wired together, from a platform::Trash.
using TrashFunction = std::function<std::expected<void, platform::Error>(const std::filesystem::path&)>;

// The trash function of `trash`, which must outlive every run that uses it.
TrashFunction trash_function(platform::Trash& trash);

// The fixed inputs of a run, built by the worker before its runs.
struct EngineSettings {
  std::string conflict_label = "conflict copy";
  std::string computer_name;
  // How long an item must be missing locally before its deletion is sent to the service.
  platform::Duration missing_grace = std::chrono::seconds(3);
  // A local file modified less than this long ago is left for a later run.
  platform::Duration settle_time = std::chrono::seconds(2);
  TrashFunction trash;

  // What the run would otherwise take from the system, injected so that tests control it.
  // Monotonic and wall clock; borrowed, must outlive the run.
  const platform::Clock* clock = &platform::system_clock();
  // The local time of a wall-clock instant, for conflict copy names.
  LocalTimeFunction local_time = system_local_time;
  // The process id, in the names of temporary downloads.
  std::int64_t process_id = current_process_id();
  // Whether a process id names a running process: what a live process set aside or is downloading
  // into is its own, not the leftover of one that ended.
  std::function<bool(std::int64_t)> process_running = platform::process_running;
  // Called by every walk of the sync folder in a run, so that tests can change the disk mid-walk.
  ScanHooks scan_hooks;
};

// What the engine keeps from one run of an account to the next, held by the worker; never saved.
struct EngineMemory {
  struct Deletion {
    platform::MonotonicTime at;
    std::string side;
  };
  // One entry per file deletion applied without an approval; entries 600 s old are dropped.
  std::vector<Deletion> recent_deletions;
  // No uploads are tried before this instant.
  std::optional<platform::MonotonicTime> uploads_blocked_until;
  // When each item was first seen missing locally.
  std::unordered_map<ItemId, platform::MonotonicTime, ItemIdHash> missing_since;
  // Items whose deletion the user confirmed (the items of a hold answered with keep = false).
  std::unordered_set<SideItemId, SideItemIdHash> approved;
  // The account's first run in this process has given back the files an earlier process left aside
  // and removed its temporary downloads.
  bool leftovers_cleared = false;
};

// When the last state file write of a run ended and how long it took, on the run's monotonic
// clock, and whether a write has been put off since.
struct StateWrites {
  std::optional<platform::MonotonicTime> last_end;
  platform::Duration last_took{};
  bool pending = false;
};

// The input of one run. The worker builds one per call; the run owns it. The pointers are borrowed
// from the worker and must outlive the run; the run changes what `state` and `memory` point to.
struct RunContext {
  std::filesystem::path root;  // absolute path of the account's sync folder
  std::vector<Problem> problems;
  // relative_key of each folder the last scan could not read; replaced by every scan. An empty
  // entry means the sync folder itself.
  std::vector<std::string> unreadable;
  // For each service folder and each service file that the name rules keep off this computer, its
  // parent folder's id (none: the top of the workspace); a file inside a folder kept off adds
  // nothing, nor does a folder inside one. May hold an id more than once.
  std::vector<std::optional<std::int64_t>> hidden_parents;
  std::vector<Hold> holds;  // deletion groups held in this run
  SyncApi* api = nullptr;
  SyncState* state = nullptr;
  std::unordered_set<std::int64_t> excluded;  // the account's excluded top-level folders
  const EngineSettings* settings = nullptr;
  EngineMemory* memory = nullptr;
  // Asked at the stop points; true ends the run with Stopped. May be called from upload threads.
  std::function<bool()> should_stop = [] { return false; };
  // Names the item being transferred, or none. May be called from upload threads.
  std::function<void(std::optional<std::string>)> report_progress = [](std::optional<std::string>) {};
  // Writes the account's SyncState to its state file now, as the worker does after a run. Called,
  // through write_state_now and write_state_soon, after a change that a later part of the run must
  // not be able to take back by dying: a process killed before the end of the run starts again
  // from the state file, which must then not contradict what the run already did at the service or
  // on disk. Worker thread only.
  std::function<void()> save_state = [] {};
  // The pacing of the run's own state file writes (write_state_now, write_state_soon).
  StateWrites state_writes;
  std::unordered_set<ItemId, ItemIdHash> missing_seen;      // found missing locally in this run
  std::unordered_set<std::string> problem_paths;            // relative_key of paths already reported unreadable
  std::unordered_set<SideItemId, SideItemIdHash> held;       // items of the holds made in this run
  std::unordered_set<SideItemId, SideItemIdHash> all_missing;  // every deletion found in this run
  std::map<std::int64_t, RemoteFolder> remote_folders;  // kept current as the run changes the service
  std::map<std::int64_t, RemoteFile> remote_files;
  // Something was left for a later run; the worker then runs again soon.
  bool more_work = false;
  // The real location of `root` (links resolved), as run_account found it at its start; empty when
  // not known. Placements check that their folder lies inside it.
  std::string real_root;
  // Moved on before every change the run itself tries in the sync folder (a rename, a move to the
  // Trash, a folder made, a download placed): a scan taken at another count may be stale.
  std::uint64_t disk_changes = 0;
};

// The result of a run that ends normally.
struct RunOutcome {
  std::vector<Problem> problems;
  std::vector<Hold> holds;  // made in this run
  bool more_work = false;
};

// Finds entries of an ordered map by keys that mostly come in ascending order (the passes over the
// saved files looking up the service's record of each), by walking the map along with them instead
// of searching it from the top each time; a smaller key than the last searches afresh. The map may
// gain entries meanwhile, but the entry a find answered must not be erased while the finder is used,
// unless release was called after that find.
template <typename Map>
class AscendingFinder {
 public:
  using Key = typename std::remove_const_t<Map>::key_type;

  explicit AscendingFinder(Map& map) : map_(map), at_(map.begin()) {}

  // Lets go of the entry the last find answered, so that entries may be erased until the next
  // find, which then searches afresh.
  void release() {
    at_ = map_.end();
    answered_ = false;
  }

  auto find(const Key& key) {
    // Every entry before the one the last find answered has a smaller key than it, so after an
    // answer for a smaller key only the walk on is needed: a step back through the tree per find
    // would cost as much as the walk itself.
    const bool onward = answered_ && answered_key_ < key;
    if (!onward && at_ != map_.begin() && !(std::prev(at_)->first < key)) at_ = map_.lower_bound(key);
    while (at_ != map_.end() && at_->first < key) ++at_;
    answered_ = at_ != map_.end() && at_->first == key;
    if (!answered_) return map_.end();
    answered_key_ = key;
    return at_;
  }

 private:
  Map& map_;
  decltype(std::declval<Map&>().begin()) at_;
  bool answered_ = false;  // the last find answered the entry at `at_`, of key answered_key_
  Key answered_key_{};
};

// The places of the saved files in ascending id order, taken once for a pass over them that only
// ever forgets or saves again the file at its own turn, so that the places still to come hold.
std::vector<std::map<std::int64_t, FileState>::iterator> saved_file_places(SyncState& state);

// Writes the state file now (save_state), timed on the run's clock.
void write_state_now(RunContext& ctx);

// A write that may wait a little: made now when the time since the last write ended is at least
// kStateWriteSpacing times what that write took, else left pending for write_pending_state. A
// first sync of many folders would otherwise spend most of its time writing an ever larger file.
void write_state_soon(RunContext& ctx);
inline constexpr int kStateWriteSpacing = 10;

// Makes the write that write_state_soon put off, if any.
void write_pending_state(RunContext& ctx);

// The outcome made of the context's fields of the same names (moved out).
RunOutcome take_outcome(RunContext& ctx);

// The engine's own problem codes and texts. Other codes are those of SyncError.
inline constexpr std::string_view kLocalProblem = "local";
inline constexpr std::string_view kUnreadableProblem = "unreadable";
inline constexpr std::string_view kUnreadableMessage =
    "This cannot be read here, so nothing in it syncs or is deleted until it can.";
inline constexpr std::string_view kChecksumProblem = "checksum";
inline constexpr std::string_view kChecksumMessage = "The download did not arrive complete.";

// The per-item error policy. Offline, Revoked, NoAccess, Stopped and Api errors with a status of
// 500 or more (but not 507) end the run: they come back and the caller returns them at once. Every
// other error becomes a Problem {path, error_code, error_message} and the caller goes on.
// Does not set more_work.
std::expected<void, SyncError> record_problem(RunContext& ctx, std::string_view path, SyncError error);

// A failed local file operation: Problem {path, "local", the error's text}; sets more_work.
void record_local_problem(RunContext& ctx, std::string_view path, const platform::Error& error);

// Records a change made by the engine ("computer" or "korvi" side), stamped with `at_ms` (wall
// clock, ms since 1970); keeps the newest 200. An empty path records nothing.
void push_activity(SyncState& state, std::int64_t at_ms, std::string_view kind, std::string_view side,
                   std::string_view path, bool is_folder);
// The same, stamped with the run's wall clock.
void push_activity(RunContext& ctx, std::string_view kind, std::string_view side, std::string_view path,
                   bool is_folder);

inline constexpr std::size_t kMaxActivity = 200;

// The local time now, by the run's wall clock and time zone, for conflict copy names.
LocalTime local_now(const EngineSettings& settings);

// 64 lower-case hex digits: the form of every SHA-256 text of file sync.
inline std::string hex_digest(const platform::Sha256Digest& digest) { return platform::hex_digest(digest); }

// Whether folder `id` lies in an excluded top-level folder: found through the service's folders,
// else through the saved ones.
bool is_excluded(const RunContext& ctx, std::int64_t folder_id);

// Whether a relative path is, or lies inside, an entry of the unreadable list (keys compared), or
// the sync folder itself could not be read.
bool under_unreadable(const std::vector<std::string>& unreadable, std::string_view path);

// The saved relative path of a folder or a file, built from the saved local names (may be empty).
std::string folder_path(const SyncState& state, std::int64_t folder_id);
std::string file_path(const SyncState& state, std::int64_t file_id);

}  // namespace file_sync
