// The folder watchers of the synced folders and the local-change wake-ups they give the worker.
//
// The watcher map belongs to the worker thread: update_watchers and ensure_watcher run only there.
// on_watch_event and note_local_change run on the watchers' threads (or any thread) and take only the
// wake mutex of SyncShared, for one short write each, broadcasting the wake signal after unlocking.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "platform/clock.h"
#include "platform/watcher.h"

namespace file_sync {

// Keyed by watch_key of the root, so "a//b/" and "a/b" are one root.
using WatcherMap = std::map<std::filesystem::path, std::unique_ptr<platform::FolderWatcher>>;

// The path made of the non-empty components of `root`.
std::filesystem::path watch_key(const std::filesystem::path& root);

// Takes and clears reset_watchers (wake lock). When it was set every watcher goes; otherwise each
// watcher whose root is no unpaused account's root of the snapshot.
void update_watchers(SyncShared& shared, const std::vector<Account>& snapshot, WatcherMap& watchers);

// After an attempt: a watcher for `root` unless there is one or the root is not a folder (a link to
// a folder counts). A watcher that cannot be made or cannot cover the tree is discarded silently;
// the next attempt tries again. The callback keeps a reference to `shared`.
void ensure_watcher(const std::filesystem::path& root, const std::shared_ptr<SyncShared>& shared,
                    WatcherMap& watchers, platform::WatcherFactory& factory, const platform::Clock& clock);

// A watcher's callback: an error asks for all watchers to be rebuilt and wakes the worker; access
// events do nothing; any other event wakes it unless the final name of every path is valid UTF-8
// and ignored by sync. Touches no file.
void on_watch_event(SyncShared& shared, const platform::Clock& clock, const platform::WatchNotice& notice);

// last_change := now (wake lock), then a broadcast of the wake signal.
void note_local_change(SyncShared& shared, const platform::Clock& clock);

}  // namespace file_sync
