/*
 * Turns the shared sync state into the lines, flags and icon kind of the tray. compute_tray_status
 * copies the accounts of the app origin, then the status map, and works on the copies, leaving
 * paused accounts out of all lines. The status line is chosen by priority among the account
 * states, while the hold and detail lines add up numbers over the active accounts. Time comes in
 * through LocalClock, so a caller can supply a fixed one.
 */
#include "tray/tray_status.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <vector>

#include "texts/texts.h"
#include "file_sync/settings/origins.h"

namespace tray {

namespace {

using file_sync::AccountState;
using file_sync::AccountStatus;

// Texts the tray alone uses, by language: the paused line and the error line.
struct OwnTexts {
  std::string_view paused;
  std::string_view problem;
};

OwnTexts own_texts(std::string_view language) {
  if (language == "de") return {"Synchronisierung pausiert", "Bei der Synchronisierung ist ein Problem aufgetreten"};
  if (language == "sv") return {"Synkningen är pausad", "Synkningen stötte på ett problem"};
  return {"Sync is paused", "Sync ran into a problem"};
}

// Rounds towards minus infinity, where `/` rounds towards zero: -1500 / 1000 is -1 with a
// remainder, so the result is -2. Times before 1970 thus fall in the right second.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

LocalClock LocalClock::system() {
  LocalClock clock;
  clock.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  clock.to_local = [](std::int64_t seconds) -> std::optional<std::tm> {
    auto t = static_cast<std::time_t>(seconds);
    // Where time_t is narrower than 64 bits, a large value would otherwise turn into a different
    // date.
    if (static_cast<std::int64_t>(t) != seconds) return std::nullopt;
    std::tm local{};
    tzset();  // follow a change of the time zone while the application runs
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    return local;
  };
  return clock;
}

std::string tray_time_text(std::int64_t at_ms, const LocalClock& clock, std::string_view language) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto at = clock.to_local(floor_div(at_ms, 1000));
  if (!at) return {};
  auto now = clock.to_local(floor_div(clock.now_ms, 1000));
  // The year is compared too, so the same day a year ago gets a date. If now cannot be converted,
  // the date is shown as well.
  bool same_day = now && now->tm_year == at->tm_year && now->tm_mon == at->tm_mon && now->tm_mday == at->tm_mday;
  if (same_day) return fmt::format("{:02}:{:02}", at->tm_hour, at->tm_min);
  if (at->tm_mon < 0 || at->tm_mon > 11) return {};
  if (language != "de" && language != "sv") {
    return fmt::format("{} {} {:02}:{:02}", at->tm_mday, kMonths[static_cast<std::size_t>(at->tm_mon)], at->tm_hour,
                       at->tm_min);
  }
  // tm_mon counts from 0, hence the 1 added: 5 March, 14:07 gives "5.3. 14:07" here and "5 Mar
  // 14:07" in English.
  return fmt::format("{}.{}. {:02}:{:02}", at->tm_mday, at->tm_mon + 1, at->tm_hour, at->tm_min);
}

TrayStatus compute_tray_status(file_sync::SyncShared* shared, const LocalClock& clock) {
  TrayStatus status;
  if (shared == nullptr) return status;

  std::vector<file_sync::Account> accounts;
  {
    // The inner block releases the account lock before the status map is copied, which keeps the
    // two locks from being held together.
    auto list = shared->accounts.lock();
    for (const auto& account : *list) {
      if (file_sync::same_origin(account.api_base, shared->app_origin)) accounts.push_back(account);
    }
  }
  status.kind = "normal";
  if (accounts.empty()) return status;
  status.sync_on = true;

  file_sync::StatusMap statuses = shared->status.copy();

  // Accounts without an entry count as one with no state at all, which matches no state row.
  struct Active {
    std::optional<AccountStatus> entry;
  };
  std::vector<Active> active;
  // Starts true and is cleared by the first account that is not paused; the return above rules out
  // an empty list, which would leave it true.
  status.all_paused = true;
  for (const auto& account : accounts) {
    if (account.paused) continue;
    status.all_paused = false;
    auto it = statuses.find(account.workspace_id);
    active.push_back({it == statuses.end() ? std::nullopt : std::optional<AccountStatus>(it->second)});
  }

  std::string_view language = texts::current_language();
  OwnTexts own = own_texts(language);
  // With all accounts paused the kind stays "normal", and there is no hold or detail line, even if
  // a paused account has held deletions.
  if (active.empty()) {
    status.status_line = std::string(own.paused);
    return status;
  }

  std::uint64_t held_here = 0;
  std::uint64_t held_there = 0;
  for (const auto& account : active) {
    if (!account.entry) continue;
    for (const auto& hold : account.entry->holds) {
      if (hold.side == "computer") held_here += hold.files;
      if (hold.side == "korvi") held_there += hold.files;
    }
  }
  // Only one side is shown, this computer first: 2 files held here and 5 in Korvi give a line
  // about 2 files. Two zero sums leave the line unset.
  if (held_here > 0) {
    status.hold_line =
        texts::fill_placeholder(texts::localized_text("hold_computer"), "{files}", texts::files_phrase(held_here));
  } else if (held_there > 0) {
    status.hold_line =
        texts::fill_placeholder(texts::localized_text("hold_korvi"), "{files}", texts::files_phrase(held_there));
  }

  auto any_in = [&](AccountState state) {
    for (const auto& account : active) {
      if (account.entry && account.entry->state == state) return true;
    }
    return false;
  };
  // The order of these tests is the priority: one revoked account hides another that is syncing.
  // Offline leaves the kind at "normal".
  if (any_in(AccountState::kRevoked)) {
    status.status_line = std::string(texts::localized_text("revoked"));
    status.kind = "attention";
  } else if (any_in(AccountState::kNoAccess)) {
    status.status_line = std::string(texts::localized_text("no_access"));
    status.kind = "attention";
  } else if (any_in(AccountState::kError)) {
    status.status_line = std::string(own.problem);
    status.kind = "attention";
  } else if (any_in(AccountState::kOffline)) {
    status.status_line = std::string(texts::localized_text("offline"));
  } else if (any_in(AccountState::kSyncing)) {
    // The first syncing account in list order decides the line. If it has no current name, the
    // general text is used, even when a later one has a name.
    for (const auto& account : active) {
      if (!account.entry || account.entry->state != AccountState::kSyncing) continue;
      status.status_line =
          account.entry->current
              ? texts::fill_placeholder(texts::localized_text("syncing_name"), "{name}", *account.entry->current)
              : std::string(texts::localized_text("syncing"));
      break;
    }
    status.kind = "syncing";
  } else {
    bool never_synced = false;
    // One active account without an entry or a finished sync is enough to show "starting" instead
    // of "up to date".
    for (const auto& account : active) never_synced |= !account.entry || !account.entry->last_synced_at;
    if (never_synced) {
      status.status_line = std::string(texts::localized_text("starting"));
      status.kind = "syncing";
    } else {
      status.status_line = std::string(texts::localized_text("up_to_date"));
    }
  }

  std::optional<std::int64_t> latest;
  std::uint64_t files = 0;
  for (const auto& account : active) {
    if (!account.entry) continue;
    // Counts files of accounts that have never synced too, whereas the time is the newest of those
    // that have.
    files += account.entry->synced_files;
    if (account.entry->last_synced_at && (!latest || *account.entry->last_synced_at > *latest)) {
      latest = account.entry->last_synced_at;
    }
  }
  if (latest) {
    // The time goes in first; its text holds no braces, so the second replacement meets only the
    // placeholder of the template.
    std::string line =
        texts::fill_placeholder(texts::localized_text("last_synced"), "{time}", tray_time_text(*latest, clock, language));
    status.detail_line = texts::fill_placeholder(line, "{files}", texts::files_phrase(files));
  }

  // Must come after the state tests, which set the kind themselves. The status line keeps its
  // text, so "up to date" can appear with the attention icon.
  if (status.hold_line) status.kind = "attention";
  return status;
}

TrayStatus compute_tray_status(shell::App& app) {
  auto shared = app.get_state<file_sync::SyncShared>();
  return compute_tray_status(shared ? shared->get() : nullptr, LocalClock::system());
}

}  // namespace tray
