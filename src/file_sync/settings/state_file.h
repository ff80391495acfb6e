// The per-account state file: "{slug}-{workspace_id}-{user_id}.json" in the folder "file-sync" of
// the application data folder, holding one SyncState as compact JSON. Loading never fails (a
// file that cannot be read gives the empty state); writing is save_sync_state (save_state.h).
// Readers in other threads need no lock: the file is only ever replaced by a rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "file_sync/settings/config.h"
#include "file_sync/settings/sync_state.h"
#include "platform/json.h"

namespace file_sync {

// The folder of the state files in the application data folder.
inline constexpr const char* kStateFolderName = "file-sync";

// data_dir/file-sync/{normalized api_base with ":" and "/" as "_"}-{workspace_id}-{user_id}.json.
// Pure; creates nothing.
std::filesystem::path state_file_path(const std::filesystem::path& data_dir,
                                      const Account& account);

// The state in `path`, or the empty state when the file is missing, unreadable, not UTF-8 or breaks
// any reading rule. Saved entries whose local name could reach outside their folder are left out,
// as drop_unsafe_records does. Reports nothing.
SyncState load_sync_state(const std::filesystem::path& path);

// Drops saved folders and files whose local name is not safe (empty, ".", "..", or holding "/" or
// NUL), as if they had never been saved, so that no operation is led outside the sync folder. A
// dropped folder takes everything saved below it along: left behind, its files would be placed at
// the top of the sync folder and then count as missing there. Returns whether anything was dropped.
bool drop_unsafe_records(SyncState& state);

// Reads the text of a state file strictly, with the error the reader gives (never shown). A saved
// birth time of 0 reads as none.
std::expected<SyncState, platform::json::ReadError> parse_sync_state(std::string_view text);

// The compact JSON text of the state, as the file holds it.
std::string sync_state_text(const SyncState& state);

// Writes `key` and the list as an array of {"at","kind","side","path","folder"} objects. The key
// is written into the object the writer has open.
void serialize_activity_list(platform::json::Writer& writer, std::string_view key,
                             const std::vector<Activity>& activity);

}  // namespace file_sync
