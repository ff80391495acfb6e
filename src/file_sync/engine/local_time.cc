#include "file_sync/engine/local_time.h"

#include <unistd.h>

#include <ctime>

namespace file_sync {
namespace {

std::time_t seconds_of(std::int64_t unix_millis) {
  std::int64_t seconds = unix_millis / 1000;
  if (unix_millis % 1000 < 0) --seconds;  // round toward the past, also before 1970
  return static_cast<std::time_t>(seconds);
}

LocalTime from_tm(const std::tm& tm) {
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

LocalTime utc_time(std::time_t seconds) {
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return LocalTime{};
  return from_tm(tm);
}

}  // namespace

LocalTime system_local_time(std::int64_t unix_millis) {
  const std::time_t seconds = seconds_of(unix_millis);
  // localtime_r reads the zone only once per process; the program runs for days, and a zone set
  // since then (travel, a changed TZ or /etc/localtime) must show in the next conflict name.
  tzset();
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) return utc_time(seconds);
  return from_tm(tm);
}

LocalTimeFunction fixed_offset_time(std::chrono::minutes offset) {
  return [offset](std::int64_t unix_millis) {
    return utc_time(seconds_of(unix_millis) + static_cast<std::time_t>(offset.count()) * 60);
  };
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(getpid()); }

}  // namespace file_sync
