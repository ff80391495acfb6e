// SyncShared: the one shared file-sync object, made once at setup and reached through a shared
// pointer by the file-sync commands, the login item, the worker thread with the engine's
// callbacks, the tray thread and the folder watchers.
//
// Each field group has its own mutex. Lock rules:
//  1. Take one of these locks at a time and release it before taking the next.
//  2. A change of the account list keeps `accounts` locked from the copy of the list, through
//     save_config of the changed copy, until the shared list has been replaced by it (only when
//     the write succeeded).
//  3. open_local_documents takes `accounts` while it holds its own LocalFiles lock; nothing takes
//     the LocalFiles lock while holding one of these.
//  4. The worker takes `notifier` while it holds `notified_hold_keys`.
//  5. save_sync_state keeps `accounts` while it writes a state file and takes `status` only after
//     releasing it.
//  6. The worker waits on `wake_signal` holding only `wake`; whoever sets a wake flag releases
//     `wake` before waking the waiters.
// Readers copy what they need under the lock (the copies are deep) and work on the copy.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_sync/api/sync_error.h"
#include "file_sync/settings/account_status.h"
#include "file_sync/settings/config.h"
#include "platform/clock.h"

namespace file_sync {

// A value behind its own mutex. `lock()` gives access for as long as the returned object lives;
// `copy()` takes the lock, copies the value and releases it.
template <class T>
class Guarded {
 public:
  class Access {
   public:
    explicit Access(Guarded& owner) : lock_(owner.mu_), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // For waiting on a condition variable that belongs to this mutex.
    std::unique_lock<std::mutex>& unique_lock() { return lock_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  [[nodiscard]] Access lock() { return Access(*this); }
  T copy() {
    std::lock_guard guard(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  T value_;  // Guarded by mu_.
};

// Wake-up requests for the worker.
struct WakeState {
  std::optional<platform::MonotonicTime> last_change;  // last relevant local file event
  bool wake_now = false;                               // run a cycle at once
  bool reset_watchers = false;                         // rebuild all folder watchers
};

// Shows a native notification (title, body). Installed by setup, called by the worker.
using Notifier = std::function<void(const std::string& title, const std::string& body)>;

using StatusMap = std::unordered_map<std::int64_t, AccountStatus>;            // by workspace_id
using DecisionMap = std::unordered_map<std::int64_t, std::vector<Decision>>;  // by workspace_id

struct SyncShared {
  // The name under which commands look the object up in the shell's managed state.
  static constexpr std::string_view kStateName = "sync";

  SyncShared(std::filesystem::path data_dir_in, std::filesystem::path home_dir_in,
             std::string app_origin_in, std::vector<Account> accounts_in)
      : data_dir(std::move(data_dir_in)),
        home_dir(std::move(home_dir_in)),
        app_origin(std::move(app_origin_in)),
        accounts(std::move(accounts_in)) {}

  SyncShared(const SyncShared&) = delete;
  SyncShared& operator=(const SyncShared&) = delete;

  const std::filesystem::path data_dir;  // file-sync.json, file-sync/, file-sync-tokens.json
  const std::filesystem::path home_dir;  // base of new sync folders
  const std::string app_origin;          // serialized origin of the start page

  Guarded<std::vector<Account>> accounts;  // in the order of file-sync.json
  // Keyed by workspace_id alone: two accounts with one workspace id share an entry.
  Guarded<StatusMap> status;
  Guarded<WakeState> wake;
  std::condition_variable wake_signal;                          // used only with the `wake` mutex
  Guarded<DecisionMap> decisions;                               // in call order per workspace
  Guarded<std::unordered_set<std::string>> notified_hold_keys;  // only grows
  Guarded<std::optional<Notifier>> notifier;
};

// Sets `wake_now` under the `wake` lock, releases it, then wakes every waiter. Requests made
// before the worker looks merge into one cycle; none is lost.
void wake_sync(SyncShared& shared);

// Under the `status` lock, on the workspace's entry (created when missing): the state for the
// error's kind ("offline", "revoked", "no_access", "paused" for Stopped, "error" for Api and
// Local, which also replace the problems by one account-wide problem); `current` cleared.
void set_status_from_error(SyncShared& shared, std::int64_t workspace_id, const SyncError& error);

// Under the `status` lock, on the workspace's entry (created when missing): state "idle", no
// problems; everything else kept.
void set_idle_status(SyncShared& shared, std::int64_t workspace_id);

}  // namespace file_sync
