/*
 * Keeps at most one recursive watcher per synced root and turns its notices into wake-ups. At the
 * start of a cycle the worker prunes the map, and after an attempt it adds the missing watcher.
 * Callbacks go the other way, through on_watch_event: they write the root's health record, then
 * the wake state. A failed watcher is not repaired in place: a flag makes the next cycle drop the
 * whole map, and later attempts refill it.
 */
#include "file_sync/worker/watchers.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "file_sync/names/names.h"
#include "platform/unicode.h"

namespace file_sync {

// Works on the text alone: "a//b/" gives "a/b", since the empty last component is skipped, but
// "a/./b" stays distinct and links are not followed.
std::filesystem::path watch_key(const std::filesystem::path& root) {
  std::filesystem::path key;
  for (const auto& part : root) {
    if (!part.empty()) key /= part;
  }
  return key;
}

bool mounted_inside(const std::filesystem::path& root, const MountPointsFunction& mount_points) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(root, ec);
  if (ec) return true;
  const auto points = mount_points();
  if (!points) return true;
  return std::any_of(points->begin(), points->end(), [&](const std::filesystem::path& point) {
    // Compared by whole components: for /s/a, the point /s/a/usb leaves "usb" over and counts,
    // /s/a leaves nothing over, and /s/ab already differs at its last component.
    const auto [in_root, in_point] = std::mismatch(real.begin(), real.end(), point.begin(), point.end());
    return in_root == real.end() && in_point != point.end();
  });
}

void update_watchers(SyncShared& shared, const std::vector<Account>& snapshot, WatcherMap& watchers) {
  bool reset = false;
  {
    auto wake = shared.wake.lock();
    // Read and cleared under one lock, so a failure reported later stays set for the next cycle.
    // The watchers are destroyed after unlocking, as their callbacks take this mutex.
    reset = std::exchange(wake->reset_watchers, false);
  }
  if (reset) {
    watchers.clear();
    return;
  }
  std::erase_if(watchers, [&](const auto& entry) {
    return std::none_of(snapshot.begin(), snapshot.end(), [&](const Account& account) {
      return !account.paused && watch_key(account.root) == entry.first;
    });
  });
}

void ensure_watcher(const std::filesystem::path& root, const std::shared_ptr<SyncShared>& shared,
                    WatcherMap& watchers, platform::WatcherFactory& factory, const platform::Clock& clock,
                    const FileSystemTypeFunction& file_system_type) {
  std::filesystem::path key = watch_key(root);
  if (watchers.contains(key)) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return;
  // Asked before the watch, so that a folder put in its place meanwhile tells at the next attempt.
  std::optional<platform::FileStamp> folder = platform::file_stamp(root);
  auto health = std::make_shared<WatchHealth>();
  // The callback owns shares of `shared` and `health` and a copy of `root`, but only refers to
  // `clock`, which must outlive the watcher.
  auto watcher = factory.make_watcher([shared, &clock, health, root](const platform::WatchNotice& notice) {
    on_watch_event(*shared, clock, notice, health.get(), root);
  });
  if (!watcher) return;
  if (!(*watcher)->watch_recursive(root)) return;
  // Stamped once the whole tree is watched. may_skip_engine_run wants a run started after this
  // time, so the attempt that preceded the watcher can't justify a skip.
  WatchedRoot watched{std::move(*watcher), std::move(health), clock.monotonic_now(), false, folder};
  if (const auto type = file_system_type(root)) watched.sees_all_changes = platform::watcher_sees_all_changes(*type);
  watchers.emplace(std::move(key), std::move(watched));
}

bool watches_folder_at(const WatchedRoot& watched, const std::filesystem::path& root) {
  const std::optional<platform::FileStamp> now = platform::file_stamp(root);
  // Inode numbers are unique only within one device, so both must match; a missing stamp on either
  // side counts as another folder.
  return now && watched.folder && now->device == watched.folder->device && now->inode == watched.folder->inode;
}

void on_watch_event(SyncShared& shared, const platform::Clock& clock, const platform::WatchNotice& notice,
                    WatchHealth* health, const std::filesystem::path& root) {
  if (!notice) {
    if (health != nullptr) health->note_error();
    {
      auto wake = shared.wake.lock();
      wake->reset_watchers = true;
    }
    // Called after the block above has unlocked, because it locks the wake mutex itself.
    note_local_change(shared, clock);
    return;
  }
  if (notice->kind == platform::WatchEventKind::kAccess) return;
  // The first path that counts ends the loop, so one notice gives at most one wake-up.
  for (const std::filesystem::path& path : notice->paths) {
    const std::string name = path.filename().native();
    // The sync folder's own name may be one that sync leaves alone inside it.
    if (!name.empty() && name != "." && name != ".." && platform::is_valid_utf8(name) && is_ignored_name(name) &&
        path != root) {
      continue;
    }
    if (health != nullptr) health->note_change(clock.monotonic_now());
    note_local_change(shared, clock);
    return;
  }
}

void note_local_change(SyncShared& shared, const platform::Clock& clock) {
  const platform::MonotonicTime now = clock.monotonic_now();
  {
    auto wake = shared.wake.lock();
    // Each change overwrites the last, so a burst postpones the cycle: changes at 0 s and 1.5 s
    // make it due at 3.5 s, unless next_cycle comes first.
    wake->last_change = now;
  }
  shared.wake_signal.notify_all();
}

}  // namespace file_sync
