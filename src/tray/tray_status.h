// The tray status: what the tray icon and its menu show, computed from the shared sync object and
// the current language. Pure reading: it changes no shared state, keeps nothing between calls and
// may run every second on the tray thread, and on the main thread (setup).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "file_sync/settings/shared.h"
#include "shell/shell.h"

namespace tray {

// "normal", "syncing" or "attention"; empty only in the status of an application without a shared
// sync object, which is drawn like "normal".
using TrayIconKind = std::string;

struct TrayStatus {
  TrayIconKind kind;
  std::string status_line;  // empty while file sync is off
  std::string detail_line;  // "Last synced {time} · {files}"; empty: no such line
  std::optional<std::string> hold_line;
  bool sync_on = false;     // some account of the app origin is configured
  bool all_paused = false;  // every account of the app origin is paused (false without accounts)

  friend bool operator==(const TrayStatus&, const TrayStatus&) = default;
};

// The clock and time zone the time text is made with. `to_local` converts seconds since 1970 to a
// local calendar time, or nothing when the instant cannot be represented.
struct LocalClock {
  std::int64_t now_ms = 0;
  std::function<std::optional<std::tm>(std::int64_t seconds)> to_local;

  // The system's clock and local time zone.
  static LocalClock system();
};

// The status from `shared` (nullptr: no shared sync object) with the given clock. Takes the account
// lock and then the status lock, never both at once; texts come in the current language.
TrayStatus compute_tray_status(file_sync::SyncShared* shared, const LocalClock& clock);

// The same for the application's registered shared sync object and the system's clock.
TrayStatus compute_tray_status(shell::App& app);

// The time text of the detail line: "%H:%M" on the same local date as now; else "%-d %b %H:%M"
// with English month abbreviations in English, "%-d.%-m. %H:%M" in German and Swedish. Empty when
// `at_ms` cannot be represented as a local time.
std::string tray_time_text(std::int64_t at_ms, const LocalClock& clock, std::string_view language);

}  // namespace tray
