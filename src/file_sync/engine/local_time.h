// Local time for the names of conflict copies, and the process id: inputs of an engine run that
// tests replace. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "file_sync/names/names.h"

namespace file_sync {

// The local date and time of an instant (wall clock, ms since 1970, UTC).
using LocalTimeFunction = std::function<LocalTime(std::int64_t unix_millis)>;

// The computer's time zone (TZ, else /etc/localtime). When the local time cannot be determined the
// time is shown in UTC.
LocalTime system_local_time(std::int64_t unix_millis);

// A zone at a fixed offset from UTC, for tests and for when no zone is known.
LocalTimeFunction fixed_offset_time(std::chrono::minutes offset);

// getpid().
std::int64_t current_process_id();

}  // namespace file_sync
