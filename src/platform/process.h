// Whether another process of this computer is still running, for clear-ups that must not take a
// live process's files for the leftovers of one that ended, and the names of temporary files that
// say which process made them, maker and recogniser side by side. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// True while a process with this id exists (one of another user's counts too: it may not be
// signalled, but it runs). Ids of 0 and below name no single process and give false.
bool process_running(std::int64_t pid);

// Whether a temporary file that process `owner` made is a leftover for process `self`: it is
// another process's, and that process no longer runs (`running` empty: none runs). What a live
// process has is its own, even when it looks abandoned.
bool left_by_ended_process(std::int64_t owner, std::int64_t self,
                           const std::function<bool(std::int64_t)>& running = process_running);

// "{prefix}{pid}-{more[0]}-{more[1]}...": the name of a temporary file of process `pid`, the
// further numbers making it unique in that process.
std::string process_temp_name(std::string_view prefix, std::int64_t pid, std::initializer_list<std::uint64_t> more);

// The process id of a name process_temp_name made with `prefix` and `more` further numbers: exactly
// the prefix and 1 + `more` decimal numbers joined by "-", nothing before or after; none for any
// other name, or for an id too large for 64 bits.
std::optional<std::int64_t> process_temp_owner(std::string_view name, std::string_view prefix, std::size_t more);

}  // namespace platform
