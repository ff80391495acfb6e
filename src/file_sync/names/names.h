// The rules that govern names of synced items on this computer: which names sync leaves alone, how a
// service name becomes a name on disk, when two local names (or relative paths) are one item, the
// order in which names are listed, and the name of a conflict copy.
//
// Every text is UTF-8; lengths and limits count bytes and cuts fall on character boundaries. All
// functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.h"

namespace file_sync {

// The longest name, in UTF-8 bytes, that sync gives an item on disk: the system's own limit.
inline constexpr std::size_t kMaxNameBytes = platform::kNameMax;

// The prefix of the engine's own temporary files; such names are never synced.
inline constexpr std::string_view kTempPrefix = ".~korvi-";

// The name a user's file takes while it steps aside for a download on a file system that cannot
// exchange two names: ".~korvi-aside-{process_id}-{n}-{name}", the name cut (on a character
// boundary) to keep the whole within 255 bytes. Sync ignores it, and it is not one of the engine's
// temporary files, which are removed: a run gives it back (aside_original_name).
std::string aside_name(std::string_view name, std::int64_t process_id, std::uint64_t n);
// For a name made by aside_name: the user's name, as far as it was kept.
std::optional<std::string> aside_original_name(std::string_view name);
// For a name made by aside_name: the process id in it, which set the file aside.
std::optional<std::int64_t> aside_owner(std::string_view name);
// For a name made by aside_name: whether it could have been made from `name`, that is whether it
// keeps `name` whole or, where it was cut, as far as `name` fits. A longer name that only starts
// with the kept part is another name unless the aside name was cut there. `name` may be the
// composed form of the name it was made from, which stood on disk decomposed.
bool is_aside_name_of(std::string_view aside, std::string_view name);

// True when sync leaves an item of this name alone: never listed, uploaded or tracked, and not
// counted as content of a folder.
bool is_ignored_name(std::string_view name);

// The name to use on disk for a name as the service spells it: NFC, control characters and "/"
// replaced by "_", never empty, "." or "..", capped to 255 bytes with the extension kept.
std::string local_name_for(std::string_view service_name);

// True when the name is plain ASCII without control characters or "/", not empty, "." or "..",
// and at most 255 bytes: local_name_for gives such a name back as it is, so it needs none made.
bool is_own_local_name(std::string_view service_name);

// The name cut to fit 255 bytes, the extension kept whole (so a name whose extension alone is that
// long stays longer). Never splits a character.
std::string cap_name(std::string_view name);

// (stem, extension): the extension starts at the last "." unless that dot is the first or the last
// byte, in which case it is empty.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name);

// The key of `name` inside the folder whose key is `parent_key` (empty for the top of the sync
// folder): the NFC form of the name in the full default lower case (root locale), after "{parent}/".
// The parent key is taken as it is.
std::string path_key(std::string_view parent_key, std::string_view name);

// The key of a "/"-separated relative path: the key of each component, joined with "/".
std::string relative_key(std::string_view relative_path);

// Byte order of the keys of two names or relative paths; use with a stable sort.
bool name_less(std::string_view a, std::string_view b);

// A point in local time, as a conflict copy name shows it.
struct LocalTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
};

// The name of the conflict copy of local file `file_name`: "{stem} ({label} {computer} {time}){ext}"
// ("{label} {time}" inside the brackets when the trimmed computer name is empty), in local-name form.
// The result always differs from `file_name`: when the 255-byte cap would cut into the bracketed
// marker, the stem is shortened instead (only a marker and extension that alone pass 255 bytes are
// cut, keeping the start of the stem).
std::string conflict_copy_name(std::string_view file_name, std::string_view label,
                               std::string_view computer_name, const LocalTime& now);

// True when a saved local name can only name an item directly inside its folder: not empty, not "."
// or "..", and without "/" or NUL. A saved record whose name fails this is treated as never saved.
bool is_safe_local_name(std::string_view local_name);

}  // namespace file_sync
