// What the worker takes from the system, injected so that tests control it: the monotonic clock and
// the wait on the wake signal, the key store, the service client's HTTP client, the Trash, the
// computer name, the folder watchers, the file system type of their folders, the mounts, the locks
// that keep a sync folder to one process and the line it writes when another one has it. The
// application uses the defaults (and its key store).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "file_sync/worker/watchers.h"
#include "platform/fs.h"
#include "platform/clock.h"
#include "platform/computer_name.h"
#include "platform/folder_lock.h"
#include "platform/http.h"
#include "platform/keychain.h"
#include "platform/trash.h"
#include "platform/watcher.h"

namespace file_sync {

struct AccountRuntime;

// Waits on the wake signal of `shared` for at most `max`; `lock` holds the wake mutex, which the
// wait releases meanwhile. May return early (a broadcast, or spuriously).
using WaitFunction = std::function<void(SyncShared& shared, std::unique_lock<std::mutex>& lock, platform::Duration max)>;

// A new HTTP client for one attempt's service client.
using HttpClientFactory = std::function<std::shared_ptr<platform::http::Client>()>;

// One attempt of one account; returns its more-work value.
using AttemptFunction = std::function<bool(SyncShared& shared, const Account& account, AccountRuntime& runtime)>;

// The real wait: the condition variable of SyncShared.
void wait_on_wake_signal(SyncShared& shared, std::unique_lock<std::mutex>& lock, platform::Duration max);

// A libcurl client with the service client's settings (no redirects, connect time-out 20 s, no
// client-wide time-out, the file-sync user agent).
std::shared_ptr<platform::http::Client> make_sync_http_client();

struct WorkerDeps {
  // Every time point of the worker and of its watcher callbacks, and the engine's clock.
  platform::Clock* clock = &platform::system_clock();
  WaitFunction wait = wait_on_wake_signal;
  platform::Keychain* keychain = nullptr;  // required; borrowed for the worker's life
  HttpClientFactory http_client = make_sync_http_client;
  platform::Trash* trash = &platform::system_trash();
  std::function<std::string()> computer_name = [] { return platform::computer_name(); };
  platform::WatcherFactory* watchers = &platform::system_watchers();
  // Asked once for each watcher's root: only where the watcher hears of every change may a quiet
  // attempt do without an engine run.
  FileSystemTypeFunction file_system_type = [](const std::filesystem::path& folder) {
    return platform::file_system_type(folder);
  };
  // Asked before an attempt does without an engine run: a file system mounted inside the sync
  // folder may change without its watcher hearing of it.
  MountPointsFunction mount_points = [] { return platform::mount_points(); };
  // The lock of each sync folder, taken before the first attempt of its account and held for the
  // life of the process; the fallback lock files go into the application data folder.
  platform::FolderLocks* folder_locks = &platform::system_folder_locks();
  // A diagnostic line (without its line end), for standard error.
  std::function<void(std::string_view)> diagnostic = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  // Tests of the loop replace the attempt; empty: key, client, decisions, tree, engine, results.
  AttemptFunction attempt;
};

}  // namespace file_sync
