/*
 * Works out deletions by comparing three views of an account: the saved state, the index of a
 * local scan and the service's records. Detection notes when items went missing and fills the
 * run's `held` set; the later deletion step obeys that set, so detection has to come first. An
 * item missing on one side is removed from the other, and its saved record is forgotten once that
 * is done. Grace periods, approvals and recent deletions live in EngineMemory, which carries them
 * from run to run until pruning drops what no longer applies.
 */
#include "file_sync/engine/deletions.h"

#include <algorithm>
#include <unordered_set>

#include "file_sync/engine/downloads.h"
#include "file_sync/engine/local_ops.h"
#include "file_sync/names/names.h"
#include "platform/crypto.h"

namespace file_sync {
namespace {

platform::MonotonicTime now_of(const RunContext& ctx) { return ctx.settings->clock->monotonic_now(); }

bool found_file(const PathIndex& index, std::int64_t id) { return index.file_entries.contains(id); }
bool found_folder(const PathIndex& index, std::int64_t id) { return index.folder_entries.contains(id); }

// The folder ids above a saved item (its own folder included), top first.
std::vector<std::int64_t> saved_ancestors(const SyncState& state, std::optional<std::int64_t> folder) {
  if (!folder) return {};
  return folder_chain(state.folders, *folder);
}

// Lists only the topmost items: when folder 5 and file 9 inside it are both held, the path of
// folder 5 stands for both, while `files` and `folders` still count one each. `files` must be the
// number of files in `items`, since the folder count is an unsigned subtraction from it.
Hold make_hold(const RunContext& ctx, const LocalScan& scan, const PathIndex& index, std::string_view side,
               const std::vector<HoldItem>& items, std::uint64_t files) {
  Hold hold;
  hold.side = std::string(side);
  hold.items = items;
  hold.files = files;
  hold.folders = items.size() - files;

  std::unordered_set<std::int64_t> held_folders;
  for (const HoldItem& item : items) {
    if (item.is_folder) held_folders.insert(item.id);
  }
  const SyncState& state = *ctx.state;
  for (const HoldItem& item : items) {
    // The chain starts at the parent, not at the item, because a held folder would otherwise find
    // itself in `held_folders` and drop out of the list.
    std::optional<std::int64_t> parent;
    if (item.is_folder) {
      const auto it = state.folders.find(item.id);
      if (it != state.folders.end()) parent = it->second.parent_id;
    } else {
      const auto it = state.files.find(item.id);
      if (it != state.files.end()) parent = it->second.folder_id;
    }
    const auto chain = saved_ancestors(state, parent);
    if (std::any_of(chain.begin(), chain.end(), [&](std::int64_t id) { return held_folders.contains(id); })) continue;

    std::string path;
    // What is gone from this computer has no scan entry, so its path comes from the saved state.
    // What is gone from the service is still on disk and is shown where the scan found it.
    if (side == kSideComputer) {
      path = item.is_folder ? folder_path(state, item.id) : file_path(state, item.id);
    } else {
      const auto& entries = item.is_folder ? index.folder_entries : index.file_entries;
      const auto it = entries.find(item.id);
      if (it != entries.end()) path = scan.entries[it->second].path;
    }
    // An item without a path is left out of the list only; it still counts in the totals and in
    // the key.
    if (path.empty()) continue;
    if (item.is_folder) path += "/";
    hold.paths.push_back(std::move(path));
  }
  std::stable_sort(hold.paths.begin(), hold.paths.end(),
                   [](const std::string& a, const std::string& b) { return name_less(a, b); });
  // Cut after sorting, so the paths kept are the first in name order. The key is made from the
  // full item list and does not depend on the cut.
  if (hold.paths.size() > kMaxHoldPaths) hold.paths.resize(kMaxHoldPaths);
  hold.key = hold_key(side, items);
  return hold;
}

// A deletion aged exactly 600 s is dropped, one aged 599 s still counts. A time that is not later
// than the deletion's counts as an age of zero.
void drop_old_deletions(EngineMemory& memory, platform::MonotonicTime now) {
  std::erase_if(memory.recent_deletions, [&](const EngineMemory::Deletion& d) {
    const auto elapsed = now > d.at ? std::chrono::duration_cast<std::chrono::seconds>(now - d.at)
                                    : std::chrono::seconds(0);
    return elapsed >= kRecentDeletionWindow;
  });
}

bool is_file_excluded(const RunContext& ctx, const RemoteFile& file) {
  return file.folder_id && is_excluded(ctx, *file.folder_id);
}

// Whether the file at relative `path`, of status `there`, is the entry the scan found there and
// matched to a saved file: one whose own place that is.
bool holds_other_saved_file(const LocalScan& scan, const PathIndex& index, const std::string& path,
                            const FileStatus& there) {
  // A matching name is not enough: device and inode must also agree, so a file put at this path
  // after the scan is not mistaken for the scanned one.
  const auto found = scan.by_key.find(relative_key(path));
  if (found == scan.by_key.end()) return false;
  const LocalEntry& entry = scan.entries[found->second];
  return !entry.is_dir && index.entry_ids.contains(found->second) && entry.device == there.device &&
         entry.inode == there.inode;
}

}  // namespace

bool note_missing(RunContext& ctx, bool is_folder, std::int64_t id) {
  const ItemId item{is_folder, id};
  ctx.missing_seen.insert(item);
  const platform::MonotonicTime now = now_of(ctx);
  // try_emplace keeps the time of the first sighting. With a grace of 30 s, an item first missed
  // at second 100 gives false there and at 120, and true from 130 on.
  const auto [it, inserted] = ctx.memory->missing_since.try_emplace(item, now);
  (void)inserted;
  const platform::Duration elapsed = now > it->second ? now - it->second : platform::Duration::zero();
  if (elapsed >= ctx.settings->missing_grace) return true;
  ctx.more_work = true;
  return false;
}

// r + s stands for the files there were before the recent deletions, so the second test asks
// whether half of them are going. With n = 4, r = 6 and s = 14, the total is 10 and 20 >= 20 holds
// the group; with s = 15 it does not. From a total of 50 the account's size no longer matters.
// Folders are not counted in n, so a group of folders alone is never held.
bool mass_deletion_guard(std::uint64_t n, std::uint64_t r, std::uint64_t s) {
  if (n < 1) return false;
  const std::uint64_t total = r + n;
  return total >= 50 || (total >= 10 && 2 * total >= r + s);
}

// The "d" and "f" marks keep a folder and a file with the same id apart. Sorting is by text, not
// by number: folder 5 with files 9 and 10 on the korvi side gives "korvi:d5,f10,f9" before
// hashing. Changing the order or the separators would change the key of every group.
std::string hold_key(std::string_view side, const std::vector<HoldItem>& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const HoldItem& item : items) texts.push_back((item.is_folder ? "d" : "f") + std::to_string(item.id));
  std::sort(texts.begin(), texts.end());
  std::string joined(side);
  joined += ':';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ',';
    joined += texts[i];
  }
  return platform::sha256_hex(joined).substr(0, 16);
}

void note_recent_deletion(EngineMemory& memory, platform::MonotonicTime now, std::string_view side,
                          std::int64_t file_id) {
  // Approved deletions stay out of the count, so that carrying out a large approved group does not
  // push the next small one over the guard.
  if (memory.approved.contains(SideItemId{std::string(side), false, file_id})) return;
  memory.recent_deletions.push_back({now, std::string(side)});
}

void detect_deletions(RunContext& ctx, const LocalScan& scan, const PathIndex& index, std::size_t file_count) {
  const SyncState& state = *ctx.state;
  std::vector<HoldItem> computer;
  std::vector<HoldItem> korvi;

  for (const auto& [id, folder] : state.folders) {
    const bool remote = ctx.remote_folders.contains(id);
    const bool local = found_folder(index, id);
    if (remote && !local) {
      // An excluded folder is expected to be absent here, so its absence is not a deletion.
      if (is_excluded(ctx, id) || under_unreadable(ctx.unreadable, folder_path(state, id))) continue;
      // The answer is ignored on purpose: the item joins the group at its first missed run, so a
      // large group can be held before any grace period ends.
      note_missing(ctx, true, id);
      computer.push_back({true, id});
    } else if (!remote && local) {
      // An item read from a folder whose listing broke off may not be deleted either.
      if (under_unreadable(ctx.unreadable, scan.entries[index.folder_entries.at(id)].path)) continue;
      korvi.push_back({true, id});
    }
  }
  AscendingFinder remote_files(ctx.remote_files);
  for (const auto& [id, file] : state.files) {
    const auto remote = remote_files.find(id);
    const bool local = found_file(index, id);
    if (remote != ctx.remote_files.end()) {
      // When the service has a different version from the saved one, the local absence is not
      // counted as a deletion.
      if (remote->second.version != file.version || local) continue;
      if (is_file_excluded(ctx, remote->second) || under_unreadable(ctx.unreadable, file_path(state, id))) continue;
      note_missing(ctx, false, id);
      computer.push_back({false, id});
    } else if (local) {
      if (under_unreadable(ctx.unreadable, scan.entries[index.file_entries.at(id)].path)) continue;
      korvi.push_back({false, id});
    }
  }

  const platform::MonotonicTime now = now_of(ctx);
  // Each side is judged by itself, so deletions on one side never add to the other's count.
  for (const auto& [side, list] : {std::pair{kSideComputer, &computer}, std::pair{kSideKorvi, &korvi}}) {
    std::vector<HoldItem> unapproved;
    std::uint64_t n = 0;
    for (const HoldItem& item : *list) {
      SideItemId key{std::string(side), item.is_folder, item.id};
      // Recorded before the approval check, because pruning keeps an approval only while its item
      // is in this set.
      ctx.all_missing.insert(key);
      if (ctx.memory->approved.contains(key)) continue;
      unapproved.push_back(item);
      if (!item.is_folder) ++n;
    }
    drop_old_deletions(*ctx.memory, now);
    const auto r = static_cast<std::uint64_t>(
        std::count_if(ctx.memory->recent_deletions.begin(), ctx.memory->recent_deletions.end(),
                      [&](const EngineMemory::Deletion& d) { return d.side == side; }));
    if (!mass_deletion_guard(n, r, file_count)) continue;
    Hold hold = make_hold(ctx, scan, index, side, unapproved, n);
    // The unapproved folders are held along with the files, though only the files were counted.
    // Approved items are not added and can go ahead.
    for (const HoldItem& item : hold.items) ctx.held.insert(SideItemId{std::string(side), item.is_folder, item.id});
    ctx.holds.push_back(std::move(hold));
  }
}

std::expected<void, SyncError> apply_deletions(RunContext& ctx, const LocalScan& scan, const PathIndex& index) {
  bool took_up = false;
  return apply_deletions(ctx, scan, index, took_up);
}

// Presence decides each file's turn. Found on both sides, it is skipped; on neither, only its
// record goes; only here, it moves to the Trash; only at the service, it is deleted there after
// further checks. Skipping a file without forgetting it leaves its record for the next run to
// judge again.
std::expected<void, SyncError> apply_deletions(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                               bool& took_up) {
  took_up = false;
  SyncState& state = *ctx.state;
  const std::string computer(kSideComputer);
  const std::string korvi(kSideKorvi);

  // A file is only ever forgotten at its own turn, so the places of those still to come hold.
  const auto saved_files = saved_file_places(state);
  AscendingFinder remote_files(ctx.remote_files);
  for (const auto saved : saved_files) {
    // Stopping here also skips the folder part below; what earlier turns have done stays done.
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
    const std::int64_t id = saved->first;
    const auto entry_it = index.file_entries.find(id);
    const auto remote = remote_files.find(id);
    const bool local = entry_it != index.file_entries.end();
    const bool has_remote = remote != ctx.remote_files.end();

    if (local && has_remote) continue;
    took_up = true;
    // What follows may forget this file and change the service's records.
    remote_files.release();
    // A copy, since forgetting the file removes the record that `saved` points to.
    const FileState file = saved->second;
    if (!local && !has_remote) {
      // Below an unreadable folder the file may still exist, so its record is kept.
      if (!under_unreadable(ctx.unreadable, file_path(state, id))) forget_file(state, id);
      continue;
    }
    if (local) {
      // Deleted in the web application.
      const LocalEntry& entry = scan.entries[entry_it->second];
      if (ctx.held.contains(SideItemId{korvi, false, id})) continue;
      if (under_unreadable(ctx.unreadable, entry.path)) continue;
      // Only the copy is refreshed from disk. `entry` keeps what the scan saw, which the move to
      // the Trash needs to check that the item is still the same.
      LocalEntry now = entry;
      refresh_status(ctx, now);
      // Local edits win over the deletion at the service: the file stays on disk and only its
      // record goes.
      if (local_changed(ctx.root, state, now, id, file)) {
        forget_file(state, id);  // uploaded as a new file later in the run
        continue;
      }
      // Raised before the attempt, so a move that fails is counted too.
      ++ctx.disk_changes;
      if (auto trashed = trash_scanned_item(ctx, entry); !trashed) {
        record_local_problem(ctx, entry.path, trashed.error());
        continue;
      }
      push_activity(ctx, "deleted", computer, entry.path, false);
      forget_file(state, id);
      note_recent_deletion(*ctx.memory, now_of(ctx), korvi, id);
      continue;
    }

    // Deleted on this computer.
    const std::string path = file_path(state, id);
    if (under_unreadable(ctx.unreadable, path)) continue;
    // The file is absent because its folder is excluded, so only the record is forgotten and the
    // service keeps its copy.
    if (is_file_excluded(ctx, remote->second)) {
      forget_file(state, id);
      continue;
    }
    if (remote->second.version != file.version) continue;
    // The file's own folder is missing as well, so the file is left to that folder's deletion
    // instead of being deleted singly.
    if (file.folder_id && state.folders.contains(*file.folder_id) && !found_folder(index, *file.folder_id)) continue;
    // Detection already started the clock; this asks whether the grace period is over. Until it
    // is, nothing is sent.
    if (!note_missing(ctx, false, id)) continue;
    if (ctx.held.contains(SideItemId{computer, false, id})) continue;
    // A file back at its place since the scan, or one that no scan sees there (a name sync
    // ignores, kept from earlier), is not deleted at the service; the next run looks again. The
    // file the scan found there for another saved file (moved onto the name since) is not it.
    if (const auto there = regular_file_status(local_path(ctx.root, path));
        there && !holds_other_saved_file(scan, index, path, *there)) {
      continue;
    }

    // The saved version goes with the request, and a 409 answer is handled below as a sign that
    // the service has a newer one.
    auto deleted = ctx.api->delete_file(id, file.version);
    if (deleted) {
      push_activity(ctx, "deleted", korvi, path, false);
      forget_file(state, id);
      ctx.remote_files.erase(id);
      note_recent_deletion(*ctx.memory, now_of(ctx), computer, id);
      continue;
    }
    const Api* api = as_api(deleted.error());
    // The newer version outlives the local deletion. With the saved record gone and the service's
    // record still listed, the file looks like one this computer has yet to receive. If the answer
    // carries no readable record, the one already listed stays.
    if (api && api->status == 409) {
      forget_file(state, id);
      if (auto newer = read_remote_file_value(deleted.error(), id)) ctx.remote_files[id] = std::move(*newer);
      continue;
    }
    // Already gone at the service, so both records go, with no activity entry and nothing counted
    // for the guard.
    if (api && api->status == 404) {
      forget_file(state, id);
      ctx.remote_files.erase(id);
      continue;
    }
    // A failure that record_problem accepts affects this file alone; an error it gives back ends
    // the whole step.
    if (auto kept = record_problem(ctx, path, std::move(deleted.error())); !kept) return kept;
  }

  // Folders the service no longer has, deepest first.
  std::vector<std::pair<std::size_t, std::int64_t>> gone;
  // Collected first, because the loop below erases from `state.folders` and so must not be
  // iterating over it.
  for (const auto& [id, folder] : state.folders) {
    if (!ctx.remote_folders.contains(id)) gone.emplace_back(folder_chain(state.folders, id).size(), id);
  }
  if (!gone.empty()) took_up = true;
  // A subfolder has to leave before its parent is examined. For "a/b" and "a" the depths are 2 and
  // 1, so "a/b" is handled first and, once trashed, no longer counts as content of "a".
  std::stable_sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, id] : gone) {
    (void)depth;
    if (!state.folders.contains(id)) continue;
    const auto entry_it = index.folder_entries.find(id);
    if (entry_it == index.folder_entries.end()) {
      // Missing on both sides, so there is nothing to move and only the record goes, unless the
      // folder may merely be unreadable.
      if (!under_unreadable(ctx.unreadable, folder_path(state, id))) state.folders.erase(id);
      continue;
    }
    if (ctx.held.contains(SideItemId{korvi, true, id})) continue;
    const LocalEntry& entry = scan.entries[entry_it->second];
    if (under_unreadable(ctx.unreadable, entry.path)) continue;

    // Checked before the contents are listed, so that the answer about user items concerns the
    // folder the scan saw and not another one put in its place.
    if (auto same = check_scanned_item(ctx.root, entry, "list"); !same) {
      record_local_problem(ctx, entry.path, same.error());
      continue;
    }
    const auto holds = folder_holds_user_items(ctx.root / entry.path);
    if (!holds) {
      // What could not be read may be the user's: keep the folder and try again next run.
      record_local_problem(ctx, entry.path, holds.error());
      continue;
    }
    if (*holds) {
      state.folders.erase(id);  // a later run uploads what is left as a new folder
      continue;
    }
    ++ctx.disk_changes;
    if (auto trashed = trash_scanned_item(ctx, entry); !trashed) {
      record_local_problem(ctx, entry.path, trashed.error());
      continue;
    }
    push_activity(ctx, "deleted", computer, entry.path, true);
    state.folders.erase(id);
  }
  return {};
}

// Belongs after a run that ended well, since one that broke off may not have noted every missing
// item, and pruning would then restart grace periods and drop approvals too early.
void prune_engine_memory(RunContext& ctx) {
  EngineMemory& memory = *ctx.memory;
  if (ctx.missing_seen.empty()) {
    memory.missing_since.clear();
  } else {
    // An item that came back loses its start time, so a later absence begins a full grace period
    // again.
    std::erase_if(memory.missing_since, [&](const auto& entry) { return !ctx.missing_seen.contains(entry.first); });
  }
  const SyncState& state = *ctx.state;
  // An approval lasts for one absence: once the item is back or its record is forgotten, a later
  // deletion needs a new one.
  std::erase_if(memory.approved, [&](const SideItemId& item) {
    if (!ctx.all_missing.contains(item)) return true;
    return item.is_folder ? !state.folders.contains(item.id) : !state.files.contains(item.id);
  });
}

}  // namespace file_sync
