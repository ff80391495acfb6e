// What the worker keeps for one configured account between cycles, and the rule for an attempt
// that a SyncError ended. Records live in the worker's map, keyed by the account's api_base text
// (byte for byte) and device id; only the worker thread and the engine run it waits for touch them,
// so they have no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_sync/api/records.h"
#include "file_sync/api/sync_error.h"
#include "file_sync/engine/run_context.h"
#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "file_sync/settings/sync_state.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace file_sync {

// The last tree answer of an account, kept whole and never changed once kept. An answer
// "unchanged" stands for it, so the attempts of a quiet workspace share it instead of copying the
// workspace's every item each time. Reads like an optional Tree.
class CachedTree {
 public:
  CachedTree() = default;
  CachedTree& operator=(Tree tree) {
    tree_ = std::make_shared<const Tree>(std::move(tree));
    return *this;
  }
  CachedTree& operator=(std::shared_ptr<const Tree> tree) {
    tree_ = std::move(tree);
    return *this;
  }
  explicit operator bool() const { return tree_ != nullptr; }
  const Tree& operator*() const { return *tree_; }
  const Tree* operator->() const { return tree_.get(); }
  void reset() { tree_.reset(); }
  // The kept tree itself, shared; null when none is kept.
  const std::shared_ptr<const Tree>& shared() const { return tree_; }

 private:
  std::shared_ptr<const Tree> tree_;
};

// The last engine run of a record, for telling whether a later attempt may do without one.
struct EngineRunMark {
  platform::MonotonicTime started;
  // It ended normally with nothing left for later: no more work, no problems, and nothing in the
  // engine memory waiting for time to pass.
  bool settled = false;
  std::vector<Hold> holds;  // what it held, shown again by an attempt that reuses its outcome
};

// What the worker last wrote to the state file after a run: the text's digest with the last-sync
// time left out, that time, and the file it made (another writer makes another file).
struct StateFileMark {
  platform::Sha256Digest content{};
  std::optional<std::int64_t> synced_at;
  platform::FileStamp file;
};

struct AccountRuntime {
  SyncState state;                 // read from state_path when the record is made, then the authority
  CachedTree tree;                 // the last tree answer: its stamp goes with the next request
  std::filesystem::path state_path;
  EngineMemory memory;
  std::optional<platform::MonotonicTime> next_attempt;  // not attempted before it
  bool revoked_mark = false;       // not attempted again while the record lives
  std::optional<EngineRunMark> last_run;
  std::optional<StateFileMark> written;  // none: the next save after a run writes
};

using RuntimeKey = std::pair<std::string, std::int64_t>;  // (api_base text, device_id)
using RuntimeMap = std::map<RuntimeKey, AccountRuntime>;

inline RuntimeKey runtime_key(const Account& account) { return {account.api_base, account.device_id}; }

inline constexpr auto kNoAccessPause = std::chrono::seconds(300);

// An attempt ended by `error`: NoAccess keeps the account back until now + 300 s, Revoked marks
// the record, then set_status_from_error (status lock). Returns the attempt's more-work value,
// always false. Nothing is logged.
bool record_attempt_error(SyncShared& shared, const Account& account, AccountRuntime& runtime,
                          const SyncError& error, platform::MonotonicTime now);

}  // namespace file_sync
