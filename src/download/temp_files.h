// The hidden files office downloads arrive in (download/save.h): ".korvi-download-{pid}-{n}" in
// the download folder, given the file's own name once it is complete. The name says which process
// it belongs to, so that a later start can tell what a process that ended without clearing up left
// (a kill, a crash, a power cut) from what a running one is still receiving. Maker, recogniser and
// that clear-up live here together. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace download {

// The hidden file of process `pid`'s download number `n`.
std::string temp_download_name(std::int64_t pid, std::uint64_t n);

// The process id of a name temp_download_name makes: exactly ".korvi-download-" and two decimal
// numbers joined by "-"; none for any other name.
std::optional<std::int64_t> temp_download_owner(std::string_view name);

// Removes from `folder` the hidden files of downloads whose process has ended (by `running`), and
// nothing else: not this process's (`self`), not a running one's, not a name of any other form, and
// of such a name only a regular file (a folder or a link of that name is not ours, and no link is
// followed). A missing or unreadable folder is left as it is, never created; failures are ignored.
// Lists the whole folder, so it does not belong on the main thread.
void remove_leftover_downloads(const std::filesystem::path& folder, std::int64_t self,
                               const std::function<bool(std::int64_t)>& running = platform::process_running);

}  // namespace download
