// The engine's guarded changes to the sync folder: renames that never replace an item, moves to the
// Trash, and new folders, each made only after checking that the item is still the one a scan saw
// and that it (and the place it goes to) really lies inside the sync folder. Between a scan and the
// change the user, or another program, may have swapped an item for another or a folder on the way
// for a symbolic link; such a change is refused as a failed operation instead of acting on whatever
// now stands there. Worker thread; no state between calls.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "file_sync/engine/run_context.h"
#include "file_sync/scan/local_scan.h"
#include "platform/error.h"

namespace file_sync {

// root joined with the "/"-separated components of `relative` (empty components skipped).
std::filesystem::path local_path(const std::filesystem::path& root, std::string_view relative);

// The folder part of a "/"-separated relative path ("" for an item at the top of the sync folder).
std::string_view parent_of(std::string_view relative);

// Whether the item at `root` + entry.path is still what the scan saw: not a symbolic link, of the
// same kind, with the same device and inode, and with a parent whose real location lies inside the
// sync folder. The error says what changed (context "{what} {path}").
std::expected<void, platform::Error> check_scanned_item(const std::filesystem::path& root, const LocalEntry& entry,
                                                        std::string_view what);

// Whether the real location of the folder `root` + `relative_folder` ("" is the sync folder) is the
// sync folder or lies inside it.
std::expected<void, platform::Error> check_inside_root(const std::filesystem::path& root,
                                                       std::string_view relative_folder);
// The same against `real_root`, the sync folder's real location resolved before.
std::expected<void, platform::Error> check_inside_root(const std::filesystem::path& root, const std::string& real_root,
                                                       std::string_view relative_folder);
// The same against the run's sync folder as resolved at the start of the run (ctx.real_root), or
// resolved now when it was not. Safe on the upload threads: it only reads the context.
std::expected<void, platform::Error> check_inside_root(const RunContext& ctx, std::string_view relative_folder);
// Resolves the run's sync folder once (ctx.real_root; empty when it cannot be resolved now).
void resolve_root(RunContext& ctx);

// Whether anything (a link included, never followed) exists at `path`.
bool exists_no_follow(const std::filesystem::path& path);

// Renames the scanned item to `new_relative_path` without replacing anything there: an item in the
// way fails with kAlreadyExists and stays untouched. A rename to the item's own path succeeds
// without touching it.
std::expected<void, platform::Error> rename_scanned_item(const std::filesystem::path& root, const LocalEntry& entry,
                                                         std::string_view new_relative_path);

// Moves the scanned item to the Trash through the run's `trash` operation, after the checks above.
std::expected<void, platform::Error> trash_scanned_item(const RunContext& ctx, const LocalEntry& entry);

// What making a folder found.
enum class MakeFolder {
  kMade,      // made now, or a real folder (not a link) already stood there
  kNameTaken  // something else stands there: a file, a link, a FIFO...
};

// Makes the folder `root` + `relative_path` (0777 before the mask, parents not created), once its
// parent is known to lie inside the sync folder.
std::expected<MakeFolder, platform::Error> make_local_folder(const std::filesystem::path& root,
                                                             std::string_view relative_path);

// Whether the local folder still holds something of the user's: an item whose name is not UTF-8 or
// is not an ignored name. Reads the folder without following a link; a folder that cannot be
// opened, or whose listing fails part-way, is an error, never "empty".
std::expected<bool, platform::Error> folder_holds_user_items(const std::filesystem::path& folder);

}  // namespace file_sync
