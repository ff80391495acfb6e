#include "file_sync/engine/folders.h"

#include <algorithm>
#include <set>

#include "file_sync/engine/deletions.h"
#include "file_sync/engine/local_ops.h"
#include "file_sync/names/names.h"
#include "platform/fs.h"
#include "platform/unicode.h"

namespace file_sync {
namespace {

// The most ids remote_chain puts in one chain; a folder whose chain has 257 ids and still a
// further parent gets no chain.
constexpr std::size_t kMaxChain = 257;

// An empty parent stands for the sync folder: "" and "a" give "a", not "/a"; "a/b" and "c" give
// "a/b/c".
std::string join_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

// The empty path is handled apart because joining an empty path to the root would add a trailing
// slash.
std::filesystem::path on_disk(const RunContext& ctx, std::string_view relative) {
  return relative.empty() ? ctx.root : ctx.root / std::string(relative);
}

// Whether the scan's file under `key` is the moving file `e` itself under a second name (the same
// device and inode) that no saved item claims: what a move by hard link and unlink leaves when it
// is stopped between the two. The name is free for `e`, whose move then only drops its old name. A
// second name that a saved file has is one the user gave the file on purpose, and is kept.
bool second_name_of(const LocalScan& scan, const PathIndex& index, const LocalEntry& e, std::string_view key) {
  if (e.is_dir || key == e.key) return false;
  const auto it = scan.by_key.find(key);
  if (it == scan.by_key.end()) return false;
  const LocalEntry& other = scan.entries[it->second];
  if (other.is_dir || other.device != e.device || other.inode != e.inode) return false;
  return !index.entry_ids.contains(it->second);
}

// A folder without a chain (a loop or too deep) counts as lying below nothing.
bool chain_contains(const std::optional<std::vector<std::int64_t>>& chain, std::int64_t id) {
  return chain && std::find(chain->begin(), chain->end(), id) != chain->end();
}

bool saved_chain_contains(const SyncState& state, std::int64_t folder, std::int64_t id) {
  const auto chain = folder_chain(state.folders, folder);
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

// kFailed means nothing was saved for the folder. It does not imply a recorded problem: an ignored
// name fails without one.
enum class Made { kMade, kFailed };

// Makes a folder named after the service's `service_name` inside `target` on disk and records it
// as saved folder `id`. A name that turns out to be taken on disk by something that is not a real
// folder (a link, a file made since the scan) moves on to the next free name; an ignored name makes
// nothing.
Made create_local_folder(RunContext& ctx, const LocalScan& scan, const FolderLocation& target, std::int64_t id,
                         Position parent, const std::string& service_name, std::unordered_set<std::string>& reserved) {
  const std::string wanted = local_name_for(service_name);
  std::unordered_set<std::string> occupied;
  for (;;) {
    const std::string chosen = free_name(
        wanted,
        [&](std::string_view name) {
          return name_taken(scan, target.key, reserved, name) || occupied.contains(path_key(target.key, name));
        },
        ctx.settings->process_id);
    // A name sync leaves alone would make a folder that no scan sees: made again on every pass,
    // or taken for missing here and deleted at the service.
    if (is_ignored_name(chosen)) return Made::kFailed;
    const std::string path = join_path(target.path, chosen);
    if (name_taken(scan, target.key, reserved, chosen)) {
      // Every numbered form is taken and the last resort too: never let the new folder stand on
      // an item the scan already knows.
      record_local_problem(ctx, path,
                           platform::make_error(platform::ErrorKind::kAlreadyExists, "File exists",
                                                "create folder " + on_disk(ctx, path).string()));
      return Made::kFailed;
    }
    ++ctx.disk_changes;
    const auto made = make_local_folder(ctx.root, path);
    if (!made) {
      record_local_problem(ctx, path, made.error());
      return Made::kFailed;
    }
    const std::string key = path_key(target.key, chosen);
    if (*made == MakeFolder::kNameTaken) {
      if (!occupied.insert(key).second) {
        // Even the last resort is taken.
        record_local_problem(ctx, path,
                             platform::make_error(platform::ErrorKind::kAlreadyExists, "File exists",
                                                  "create folder " + on_disk(ctx, path).string()));
        return Made::kFailed;
      }
      continue;
    }
    reserved.insert(key);
    const ItemIdentity made_identity = item_identity(on_disk(ctx, path));
    ctx.state->folders[id] =
        FolderState{parent, service_name, platform::nfc(chosen), made_identity.fid, made_identity.birth_ns};
    return Made::kMade;
  }
}

// The saved files and folders below saved folder `id`, and the service's items there, to decide
// whether a folder missing here may be deleted at the service.
bool service_has_more(const RunContext& ctx, std::int64_t id) {
  const SyncState& state = *ctx.state;
  // One hidden parent at or below `id` settles the question before the listings are compared.
  for (const auto& parent : ctx.hidden_parents) {
    if (parent && chain_contains(remote_chain(ctx.remote_folders, *parent), id)) return true;
  }
  // The chain of a folder includes the folder itself, so a rename or move of `id` at the service
  // counts too: saved as "Docs" but now "Work" there, it is made again here as "Work" instead of
  // being deleted.
  for (const auto& [folder_id, rf] : ctx.remote_folders) {
    if (!chain_contains(remote_chain(ctx.remote_folders, folder_id), id)) continue;
    const auto saved = state.folders.find(folder_id);
    if (saved == state.folders.end() || saved->second.parent_id != rf.parent_id || saved->second.name != rf.name) {
      return true;
    }
  }
  // A file counts when it is unknown here or its version, folder or name differs from the saved
  // one: saved at version 3 and now at 4, it keeps the folder from being deleted. Files at the top
  // lie in no folder and are passed over.
  for (const auto& [file_id, rf] : ctx.remote_files) {
    if (!rf.folder_id || !chain_contains(remote_chain(ctx.remote_folders, *rf.folder_id), id)) continue;
    const auto saved = state.files.find(file_id);
    if (saved == state.files.end() || saved->second.version != rf.version || !saved->second.folder_id ||
        saved->second.folder_id != rf.folder_id || saved->second.name != rf.name) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The result has two levels: an empty Position means the top, while no result means that the
// parent is not a folder the index ties to a saved id, so the service cannot be told where the
// entry is.
std::optional<Position> local_parent(const LocalScan& scan, const PathIndex& index, std::size_t entry) {
  const LocalEntry& e = scan.entries[entry];
  if (e.parent_key.empty()) return Position{};
  std::size_t parent = e.parent_entry;
  // parent_entry is only a shortcut, used when it is in range and its key matches; otherwise the
  // parent is looked up by key.
  if (parent >= scan.entries.size() || scan.entries[parent].key != e.parent_key) {
    const auto it = scan.by_key.find(e.parent_key);
    if (it == scan.by_key.end()) return std::nullopt;
    parent = it->second;
  }
  if (!scan.entries[parent].is_dir) return std::nullopt;
  const auto id = index.entry_ids.find(parent);
  if (id == index.entry_ids.end()) return std::nullopt;
  return Position{id->second};
}

// The top gives an empty key and path. There is no location for a folder without a scanned entry,
// including one made earlier in the same pass, so its children have to wait for a new scan and
// index.
std::optional<FolderLocation> folder_location(const LocalScan& scan, const PathIndex& index, Position position) {
  if (!position) return FolderLocation{};
  const auto it = index.folder_entries.find(*position);
  if (it == index.folder_entries.end()) return std::nullopt;
  const LocalEntry& e = scan.entries[it->second];
  return FolderLocation{e.key, e.path};
}

bool key_taken(const LocalScan& scan, std::string_view parent_key, std::string_view name) {
  return scan.by_key.contains(path_key(parent_key, name));
}

bool name_taken(const LocalScan& scan, std::string_view parent_key, const std::unordered_set<std::string>& reserved,
                std::string_view name) {
  return key_taken(scan, parent_key, name) || reserved.contains(path_key(parent_key, name));
}

// "a/b/c" gives "a/b" and "c"; "c" gives an empty parent and "c".
std::pair<std::string, std::string> split_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// Ids from the top down to `id`: with 7 inside 3 inside 1, the chain of 7 is 1, 3, 7. A parent
// missing from the listing ends the climb but stays in the chain as its first id.
std::optional<std::vector<std::int64_t>> remote_chain(const std::map<std::int64_t, RemoteFolder>& folders,
                                                      std::int64_t id) {
  std::vector<std::int64_t> chain{id};
  for (;;) {
    const auto it = folders.find(chain.back());
    if (it == folders.end() || !it->second.parent_id) break;
    const std::int64_t parent = *it->second.parent_id;
    // Without this check, two folders that name each other as parent would keep the loop running.
    if (std::find(chain.begin(), chain.end(), parent) != chain.end() || chain.size() >= kMaxChain) return std::nullopt;
    chain.push_back(parent);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void drop_folder_subtree(RunContext& ctx, std::int64_t id) {
  // Collected in full before anything is erased: once a folder in the middle is gone, the chains
  // of those below it no longer reach `id`.
  std::set<std::int64_t> doomed;
  for (const auto& [folder_id, folder] : ctx.remote_folders) {
    if (chain_contains(remote_chain(ctx.remote_folders, folder_id), id)) doomed.insert(folder_id);
  }
  std::erase_if(ctx.remote_files,
                [&](const auto& entry) { return entry.second.folder_id && doomed.contains(*entry.second.folder_id); });
  for (const std::int64_t folder_id : doomed) ctx.remote_folders.erase(folder_id);
  forget_folder_subtree(*ctx.state, id);
}

std::string free_name(std::string_view wanted, const std::function<bool(std::string_view)>& taken,
                      std::int64_t process_id) {
  if (!taken(wanted)) return std::string(wanted);
  const auto [stem, extension] = split_extension(wanted);
  const auto numbered = [&](std::int64_t n) {
    const std::string marker = " (" + std::to_string(n) + ")";
    // Shorten the stem rather than let the cap cut the number off: a cut number would give every
    // n the same name, one that is already taken.
    const std::size_t rest = marker.size() + extension.size();
    const std::string_view kept = rest < kMaxNameBytes ? platform::fit_in_name(stem, rest) : stem;
    return cap_name(std::string(kept) + marker + std::string(extension));
  };
  for (std::int64_t n = 2; n <= 9999; ++n) {
    std::string candidate = numbered(n);
    if (!taken(candidate)) return candidate;
  }
  return numbered(process_id);
}

std::optional<std::string> move_local(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                      std::size_t entry, Position target, std::string_view service_name,
                                      const std::unordered_set<std::string>& reserved) {
  const auto location = folder_location(scan, index, target);
  if (!location) return std::nullopt;
  const LocalEntry& e = scan.entries[entry];
  if (e.is_dir && (location->key == e.key || location->key.starts_with(e.key + "/"))) return std::nullopt;

  const std::string wanted = local_name_for(service_name);
  const std::string chosen = free_name(
      wanted,
      [&](std::string_view candidate) {
        const std::string key = path_key(location->key, candidate);
        if (key == e.key || second_name_of(scan, index, e, key)) return false;  // the item itself is in the way
        return scan.by_key.contains(key) || reserved.contains(key) ||
               exists_no_follow(on_disk(ctx, join_path(location->path, candidate)));
      },
      ctx.settings->process_id);
  if (is_ignored_name(chosen)) return std::nullopt;

  const std::string new_path = join_path(location->path, chosen);
  ++ctx.disk_changes;
  if (auto renamed = rename_scanned_item(ctx.root, e, new_path); !renamed) {
    record_local_problem(ctx, e.path, renamed.error());
    return std::nullopt;
  }
  push_activity(ctx, "moved", kSideComputer, new_path, e.is_dir);
  return platform::nfc(chosen);
}

std::optional<std::string> apply_remote_name(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                             std::size_t entry, std::string_view service_name) {
  const LocalEntry& e = scan.entries[entry];
  const std::string wanted = local_name_for(service_name);
  if (path_key("", wanted) == path_key("", e.name)) return std::nullopt;

  const std::string parent_path = split_parent(e.path).first;
  const std::string chosen = free_name(
      wanted,
      [&](std::string_view candidate) {
        // Unlike move_local, the item's own key is no exemption on disk: a form that names the
        // item itself is passed over for the next free one.
        const std::string key = path_key(e.parent_key, candidate);
        if (second_name_of(scan, index, e, key)) return false;
        return (key != e.key && scan.by_key.contains(key)) ||
               exists_no_follow(on_disk(ctx, join_path(parent_path, candidate)));
      },
      ctx.settings->process_id);
  if (is_ignored_name(chosen)) return std::nullopt;
  ++ctx.disk_changes;
  if (auto renamed = rename_scanned_item(ctx.root, e, join_path(parent_path, chosen)); !renamed) {
    record_local_problem(ctx, e.path, renamed.error());
    return std::nullopt;
  }
  return platform::nfc(chosen);
}

std::optional<std::string> take_own_name(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                         std::size_t entry, std::string_view service_name) {
  const LocalEntry& e = scan.entries[entry];
  const std::string wanted = local_name_for(service_name);
  if (wanted == e.name || is_ignored_name(wanted)) return std::nullopt;
  const std::string key = path_key(e.parent_key, wanted);
  if (key == e.key) return std::nullopt;
  const std::string path = join_path(split_parent(e.path).first, wanted);
  if (!second_name_of(scan, index, e, key) && (scan.by_key.contains(key) || exists_no_follow(on_disk(ctx, path)))) {
    return std::nullopt;
  }
  ++ctx.disk_changes;
  if (auto renamed = rename_scanned_item(ctx.root, e, path); !renamed) {
    record_local_problem(ctx, e.path, renamed.error());
    return std::nullopt;
  }
  return platform::nfc(wanted);
}

std::expected<bool, SyncError> reconcile_folders(RunContext& ctx, const LocalScan& scan, const PathIndex& index) {
  FolderPassEffects effects;
  return reconcile_folders(ctx, scan, index, effects);
}

std::expected<bool, SyncError> reconcile_folders(RunContext& ctx, const LocalScan& scan, const PathIndex& index,
                                                 FolderPassEffects& effects) {
  effects = {};
  SyncState& state = *ctx.state;
  EntrySet claimed;
  claimed.reserve(scan.entries.size());
  for (const auto& [entry, id] : index.entry_ids) claimed.insert(entry);
  std::unordered_set<std::string> reserved;
  bool changed = false;

  // Step A: the saved folders, shallowest first.
  std::vector<std::pair<std::size_t, std::int64_t>> saved;
  for (const auto& [id, folder] : state.folders) saved.emplace_back(folder_chain(state.folders, id).size(), id);
  std::stable_sort(saved.begin(), saved.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [depth, id] : saved) {
    (void)depth;
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
    const auto fs_it = state.folders.find(id);
    const auto rf_it = ctx.remote_folders.find(id);
    if (fs_it == state.folders.end() || rf_it == ctx.remote_folders.end()) continue;
    const FolderState fs = fs_it->second;
    const RemoteFolder rf = rf_it->second;
    const bool excluded = is_excluded(ctx, id);
    const auto entry_it = index.folder_entries.find(id);

    if (entry_it == index.folder_entries.end()) {
      const std::string path = folder_path(state, id);
      // Nothing at or below a folder that cannot be read is forgotten or deleted.
      if (under_unreadable(ctx.unreadable, path)) continue;
      if (excluded) {
        forget_folder_subtree(state, id);
        effects.saved = true;
        continue;
      }
      if (fs.parent_id && state.folders.contains(*fs.parent_id) && !index.folder_entries.contains(*fs.parent_id)) {
        continue;
      }
      const bool content_moved =
          std::any_of(state.folders.begin(), state.folders.end(),
                      [&](const auto& other) {
                        return other.first != id && index.folder_entries.contains(other.first) &&
                               saved_chain_contains(state, other.first, id);
                      }) ||
          std::any_of(state.files.begin(), state.files.end(), [&](const auto& file) {
            return file.second.folder_id && index.file_entries.contains(file.first) &&
                   saved_chain_contains(state, *file.second.folder_id, id);
          });
      if (content_moved) {
        ctx.more_work = true;
        continue;
      }
      if (!note_missing(ctx, true, id)) continue;

      if (service_has_more(ctx, id)) {
        // Re-create: the folder holds something this computer has not seen.
        const auto target = folder_location(scan, index, rf.parent_id);
        if (!target) continue;
        if (create_local_folder(ctx, scan, *target, id, rf.parent_id, rf.name, reserved) == Made::kMade) {
          changed = true;
          effects.disk = effects.saved = true;
        }
        continue;
      }
      if (ctx.held.contains(SideItemId{std::string(kSideComputer), true, id})) continue;

      std::size_t counted = 0;
      for (const auto& [file_id, file] : state.files) {
        if (file.folder_id && saved_chain_contains(state, *file.folder_id, id)) ++counted;
      }
      auto deleted = ctx.api->delete_folder(id);
      if (deleted) {
        push_activity(ctx, "deleted", kSideKorvi, path, true);
        drop_folder_subtree(ctx, id);
        effects.saved = true;
        if (!ctx.memory->approved.contains(SideItemId{std::string(kSideComputer), true, id})) {
          const auto now = ctx.settings->clock->monotonic_now();
          for (std::size_t i = 0; i < counted; ++i) ctx.memory->recent_deletions.push_back({now, std::string(kSideComputer)});
        }
        continue;
      }
      const Api* api = as_api(deleted.error());
      if (api && api->status == 409) {
        ctx.more_work = true;
        continue;
      }
      if (api && api->status == 404) {
        drop_folder_subtree(ctx, id);
        effects.saved = true;
        continue;
      }
      if (auto kept = record_problem(ctx, path, std::move(deleted.error())); !kept) return std::unexpected(kept.error());
      continue;
    }

    const std::size_t e = entry_it->second;
    const LocalEntry& entry = scan.entries[e];
    const std::optional<Position> lp = local_parent(scan, index, e);
    const std::string ln = platform::nfc(entry.name);
    const bool local_change = !lp || *lp != fs.parent_id || ln != fs.local_name;
    const bool service_change = rf.parent_id != fs.parent_id || rf.name != fs.name;
    if (!local_change && !service_change) {
      if (excluded) continue;
      // A folder that came down under a numbered name because its own was taken (an old folder of
      // that name still waiting for the Trash) takes its own name once that is free.
      if (fs.local_name == rf.name) continue;
      if (const auto renamed = take_own_name(ctx, scan, index, e, rf.name)) {
        state.folders[id].local_name = *renamed;
        effects.disk = effects.saved = true;
        return true;
      }
      continue;
    }

    if (local_change && service_change && lp && *lp == rf.parent_id &&
        path_key("", ln) == path_key("", local_name_for(rf.name))) {
      state.folders[id] = FolderState{rf.parent_id, rf.name, ln, fs.fid, fs.birth_ns};
      effects.saved = true;
      continue;
    }
    if (service_change) {
      if (excluded) continue;
      const auto moved = move_local(ctx, scan, index, e, rf.parent_id, rf.name, reserved);
      if (!moved) continue;
      state.folders[id] = FolderState{rf.parent_id, rf.name, *moved, fs.fid, fs.birth_ns};
      effects.disk = effects.saved = true;
      return true;
    }
    if (!lp) continue;
    // A pure move keeps the service's own name: the local form of a name (cut, "/" replaced) must
    // not rename the folder at the service.
    const std::string name = ln == fs.local_name ? rf.name : ln;
    auto patched = ctx.api->patch_folder(id, name, *lp);
    if (!patched) {
      if (auto kept = record_problem(ctx, entry.path, std::move(patched.error())); !kept) {
        return std::unexpected(kept.error());
      }
      continue;
    }
    push_activity(ctx, "moved", kSideKorvi, entry.path, true);
    ctx.remote_folders[id] = *patched;
    state.folders[id] = FolderState{patched->parent_id, patched->name, ln, fs.fid, fs.birth_ns};
    effects.saved = true;
    if (const auto renamed = apply_remote_name(ctx, scan, index, e, patched->name)) {
      state.folders[id].local_name = *renamed;
      effects.disk = true;
      return true;
    }
  }

  // Step B: folders new at the service, parents first.
  std::vector<std::tuple<bool, std::size_t, std::int64_t>> fresh;
  for (const auto& [id, rf] : ctx.remote_folders) {
    if (state.folders.contains(id)) continue;
    const auto chain = remote_chain(ctx.remote_folders, id);
    fresh.emplace_back(!chain, chain ? chain->size() : 0, id);
  }
  std::sort(fresh.begin(), fresh.end());
  for (const auto& [no_chain, depth, id] : fresh) {
    (void)no_chain;
    (void)depth;
    const RemoteFolder rf = ctx.remote_folders.at(id);
    if (is_ignored_name(rf.name) || is_excluded(ctx, id)) continue;
    const auto target = folder_location(scan, index, rf.parent_id);
    if (!target) continue;
    const std::string wanted = local_name_for(rf.name);
    const auto found = scan.by_key.find(path_key(target->key, wanted));
    if (found != scan.by_key.end() && scan.entries[found->second].is_dir && !claimed.contains(found->second)) {
      claimed.insert(found->second);
      const LocalEntry& entry = scan.entries[found->second];
      state.folders[id] =
          FolderState{rf.parent_id, rf.name, platform::nfc(entry.name), entry_identity(entry), entry.birth_ns};
      changed = true;
      effects.saved = true;
      continue;
    }
    if (create_local_folder(ctx, scan, *target, id, rf.parent_id, rf.name, reserved) == Made::kMade) {
      changed = true;
      effects.disk = effects.saved = true;
    }
  }

  // Step C: folders new on this computer, parents first.
  std::vector<std::size_t> local_new;
  for (std::size_t i = 0; i < scan.entries.size(); ++i) {
    if (scan.entries[i].is_dir && !claimed.contains(i)) local_new.push_back(i);
  }
  std::stable_sort(local_new.begin(), local_new.end(),
                   [&](std::size_t a, std::size_t b) { return depth_less(scan, a, b); });
  for (const std::size_t e : local_new) {
    if (ctx.should_stop()) return std::unexpected(SyncError{Stopped{}});
    const std::optional<Position> lp = local_parent(scan, index, e);
    if (!lp) continue;
    const LocalEntry& entry = scan.entries[e];
    const std::string ln = platform::nfc(entry.name);
    auto created = ctx.api->create_folder(ln, *lp);
    if (!created) {
      if (auto kept = record_problem(ctx, entry.path, std::move(created.error())); !kept) {
        return std::unexpected(kept.error());
      }
      continue;
    }
    ctx.remote_folders[created->id] = *created;
    // The identity the scan read: the folder may have been renamed while the service answered, and
    // its identity is what finds it again under the new name.
    state.folders[created->id] = FolderState{created->parent_id, created->name, ln, entry_identity(entry),
                                             entry.birth_ns};
    effects.saved = true;
    // Known to the state file before the rest of the run: a restart that did not know the folder
    // would make it again, at the service under a renamed folder's new name and here under the old
    // one. Paced, so that a tree of many new folders is not written out once per folder; the
    // folder phase ends by writing what was put off.
    write_state_soon(ctx);
    if (const auto renamed = apply_remote_name(ctx, scan, index, e, created->name)) {
      state.folders[created->id].local_name = *renamed;
      effects.disk = true;
      return true;
    }
    changed = true;
  }
  return changed;
}

}  // namespace file_sync
