// The tray status from the shared sync object: the rows of the status line, the hold and detail
// lines, the time text, in the three languages.
#include "tray/tray_status.h"

#include <gtest/gtest.h>

#include <vector>

#include "texts/texts.h"

namespace tray {
namespace {

using file_sync::Account;
using file_sync::AccountState;
using file_sync::AccountStatus;
using file_sync::Hold;

constexpr char kOrigin[] = "https://korvi.chat";
// 2026-03-05 14:07:00 UTC.
constexpr std::int64_t kMarch5At1407 = 1772719620000;

// A clock at `now_ms` in a zone `offset_hours` east of UTC.
LocalClock clock_at(std::int64_t now_ms, int offset_hours = 0) {
  LocalClock clock;
  clock.now_ms = now_ms;
  clock.to_local = [offset_hours](std::int64_t seconds) -> std::optional<std::tm> {
    std::time_t t = static_cast<std::time_t>(seconds + offset_hours * 3600);
    std::tm out{};
    // A time gmtime_r can't represent becomes nullopt, the same result the broken clock in the
    // last test returns for every input.
    if (gmtime_r(&t, &out) == nullptr) return std::nullopt;
    return out;
  };
  return clock;
}

// The default api_base equals kOrigin, so an account counts for the tray unless a test passes
// another address. device_id is derived from the workspace, for example 2 gives 20.
Account account(std::int64_t workspace, bool paused = false, std::string api_base = "https://korvi.chat") {
  Account a;
  a.api_base = std::move(api_base);
  a.workspace_id = workspace;
  a.paused = paused;
  a.device_id = workspace * 10;
  return a;
}

// Leaving out synced_at means the account has never finished a sync, which is different from
// having synced zero files.
AccountStatus entry(AccountState state, std::optional<std::int64_t> synced_at = std::nullopt,
                    std::uint64_t files = 0) {
  AccountStatus s;
  s.state = state;
  s.last_synced_at = synced_at;
  s.synced_files = files;
  return s;
}

// The key joins side and count, so hold("korvi", 12) gets "korvi12". Two holds with the same side
// and count would share a key.
Hold hold(std::string side, std::uint64_t files) {
  Hold h;
  h.side = std::move(side);
  h.files = files;
  h.key = h.side + std::to_string(files);
  return h;
}

class TrayStatusTest : public ::testing::Test {
 protected:
  // The app language outlives a single test, so it is set to English before and after each one. A
  // test that switches to German or Swedish then can't change the texts expected by the next.
  void SetUp() override { texts::set_app_language("en"); }
  void TearDown() override { texts::set_app_language("en"); }

  // The default clock is one hour after the usual sync time, 15:07 on the same day, so times
  // appear without a date. Statuses are keyed by workspace id, and an account may have no entry.
  TrayStatus compute(std::vector<Account> accounts, file_sync::StatusMap statuses,
                     LocalClock clock = clock_at(kMarch5At1407 + 3600 * 1000)) {
    // The temporary returned by lock() ends with the assignment below, before compute_tray_status
    // gets the object.
    file_sync::SyncShared shared("/tmp/data", "/tmp/home", kOrigin, std::move(accounts));
    *shared.status.lock() = std::move(statuses);
    return compute_tray_status(&shared, clock);
  }
};

TEST_F(TrayStatusTest, WithoutSharedObjectOrAccountsOfTheOrigin) {
  // A null shared object gives a default TrayStatus with an empty kind. An existing object without
  // matching accounts gives "normal" instead, as the second half shows.
  TrayStatus none = compute_tray_status(nullptr, clock_at(0));
  EXPECT_EQ(none, TrayStatus{});
  EXPECT_EQ(none.kind, "");

  // The entry for workspace 1 says syncing, yet sync_on stays false because the account belongs to
  // another origin.
  TrayStatus off = compute({account(1, false, "https://other.example")}, {{1, entry(AccountState::kSyncing)}});
  EXPECT_EQ(off.kind, "normal");
  EXPECT_FALSE(off.sync_on);
  EXPECT_FALSE(off.all_paused);
  EXPECT_EQ(off.status_line, "");
  EXPECT_EQ(off.detail_line, "");
  EXPECT_FALSE(off.hold_line);
}

TEST_F(TrayStatusTest, StatusRowsInOrder) {
  auto syncing_item = entry(AccountState::kSyncing, kMarch5At1407);
  syncing_item.current = "Report.docx";
  struct Case {
    const char* what;
    std::vector<Account> accounts;
    file_sync::StatusMap statuses;
    std::string line;
    std::string kind;
  };
  // Several rows set two states against each other to pin the priority. A paused account doesn't
  // hide a revoked one, and an error on account 2 beats offline on account 1. The first syncing
  // account decides the text even if a later one has an item name. The account's own paused flag
  // outweighs a stale paused entry, and one account without a sync time keeps the whole line at
  // "Getting ready".
  std::vector<Case> cases = {
      {"all paused, holds ignored", {account(1, true)},
       {{1, [] { auto s = entry(AccountState::kIdle, kMarch5At1407); s.holds = {hold("computer", 4)}; return s; }()}},
       "Sync is paused", "normal"},
      {"paused plus revoked", {account(1, true), account(2)}, {{2, entry(AccountState::kRevoked)}},
       "This computer was removed: turn sync on again in Korvi", "attention"},
      {"no access", {account(1)}, {{1, entry(AccountState::kNoAccess)}}, "No access to Documents in this workspace",
       "attention"},
      {"error before offline", {account(1), account(2)},
       {{1, entry(AccountState::kOffline)}, {2, entry(AccountState::kError)}}, "Sync ran into a problem",
       "attention"},
      {"offline", {account(1)}, {{1, entry(AccountState::kOffline, kMarch5At1407)}},
       "Offline: syncs again once you are online", "normal"},
      {"first syncing account without an item", {account(1), account(2)},
       {{1, entry(AccountState::kSyncing)}, {2, syncing_item}}, "Syncing…", "syncing"},
      {"syncing with an item", {account(2)}, {{2, syncing_item}}, "Syncing Report.docx", "syncing"},
      {"new account without status", {account(1)}, {}, "Getting ready to sync…", "syncing"},
      {"unpaused account whose entry still says paused", {account(1)},
       {{1, entry(AccountState::kPaused, kMarch5At1407)}}, "Your files are up to date", "normal"},
      {"one never synced", {account(1), account(2)}, {{1, entry(AccountState::kIdle, kMarch5At1407)}},
       "Getting ready to sync…", "syncing"},
  };
  for (const auto& c : cases) {
    TrayStatus status = compute(c.accounts, c.statuses);
    EXPECT_EQ(status.status_line, c.line) << c.what;
    EXPECT_EQ(status.kind, c.kind) << c.what;
    // sync_on holds even in the all-paused row: it depends on having an account of the origin, not
    // on activity.
    EXPECT_TRUE(status.sync_on) << c.what;
  }
}

TEST_F(TrayStatusTest, PausedAccountShowsNoDetailOrHold) {
  auto s = entry(AccountState::kIdle, kMarch5At1407, 3);
  s.holds = {hold("korvi", 12)};
  TrayStatus status = compute({account(1, true)}, {{1, s}});
  EXPECT_TRUE(status.all_paused);
  EXPECT_EQ(status.detail_line, "");
  EXPECT_FALSE(status.hold_line);
}

TEST_F(TrayStatusTest, HoldLineComputerFirstAndAttention) {
  auto s = entry(AccountState::kIdle, kMarch5At1407, 3);
  // The "korvi" hold comes first and has more files, so neither list order nor size can explain
  // why the computer hold is shown.
  s.holds = {hold("korvi", 5), hold("computer", 2)};
  TrayStatus status = compute({account(1)}, {{1, s}});
  EXPECT_EQ(status.hold_line, "2 files deleted on this computer wait for you…");
  EXPECT_EQ(status.status_line, "Your files are up to date");
  // A hold raises kind to attention while the status line still reports up to date.
  EXPECT_EQ(status.kind, "attention");

  auto k = entry(AccountState::kIdle, kMarch5At1407);
  // Four digits are needed to exercise the thousands separator.
  k.holds = {hold("korvi", 1234)};
  EXPECT_EQ(compute({account(1)}, {{1, k}}).hold_line, "1,234 files deleted in Korvi wait for you…");
}

TEST_F(TrayStatusTest, DetailLineTimeAndFiles) {
  // Same day, two hours east of UTC: 16:07 local.
  TrayStatus today = compute({account(1)}, {{1, entry(AccountState::kIdle, kMarch5At1407, 3)}},
                             clock_at(kMarch5At1407 + 60000, 2));
  EXPECT_EQ(today.detail_line, "Last synced 16:07 · 3 files");

  // A later day; the largest time wins and files add up over active accounts, synced or not.
  auto later = clock_at(kMarch5At1407 + 3LL * 24 * 3600 * 1000);
  // The latest sync is 14:07 rather than 13:07, and the files are 1 + 2 + 0 = 3. Account 3 has
  // never synced but doesn't suppress the line.
  file_sync::StatusMap statuses = {{1, entry(AccountState::kIdle, kMarch5At1407 - 3600000, 1)},
                                   {2, entry(AccountState::kIdle, kMarch5At1407, 2)},
                                   {3, entry(AccountState::kIdle, std::nullopt, 0)}};
  TrayStatus en = compute({account(1), account(2), account(3)}, statuses, later);
  EXPECT_EQ(en.detail_line, "Last synced 5 Mar 14:07 · 3 files");
  texts::set_app_language("de");
  // Account 3 is left out here, since its missing sync time would turn the status line below into
  // the getting-ready text.
  TrayStatus de = compute({account(1), account(2)}, statuses, later);
  EXPECT_EQ(de.detail_line, "Zuletzt synchronisiert 5.3. 14:07 · 3 Dateien");
  EXPECT_EQ(de.status_line, "Ihre Dateien sind aktuell");
  texts::set_app_language("sv");
  EXPECT_EQ(compute({account(1, true)}, {}, later).status_line, "Synkningen är pausad");
  texts::set_app_language("en");

  // Zero files are still spelled out once a sync time exists.
  EXPECT_EQ(compute({account(1)}, {{1, entry(AccountState::kIdle, kMarch5At1407, 0)}}).detail_line,
            "Last synced 14:07 · 0 files");
}

// The language is passed as an argument here, so the fixture's language reset isn't needed.
TEST(TrayTimeText, FormatsAndUnrepresentableTimes) {
  auto clock = clock_at(kMarch5At1407);
  EXPECT_EQ(tray_time_text(kMarch5At1407, clock, "en"), "14:07");
  // Exactly 365 days later is again 5 March, so a comparison of day and month alone would wrongly
  // drop the date.
  auto next_year = clock_at(kMarch5At1407 + 365LL * 24 * 3600 * 1000);
  EXPECT_EQ(tray_time_text(kMarch5At1407, next_year, "en"), "5 Mar 14:07");
  EXPECT_EQ(tray_time_text(kMarch5At1407, next_year, "sv"), "5.3. 14:07");
  // Going back 59 days from 5 March lands on 5 January, and going forward 300 days lands on 30
  // December, both in 2026.
  EXPECT_EQ(tray_time_text(kMarch5At1407 - 24LL * 3600 * 1000 * 59, next_year, "en"), "5 Jan 14:07");
  EXPECT_EQ(tray_time_text(kMarch5At1407 + 24LL * 3600 * 1000 * 300, next_year, "de"), "30.12. 14:07");
  LocalClock broken = clock;
  // When local time can't be computed, the text is empty rather than a partial or wrong time.
  broken.to_local = [](std::int64_t) -> std::optional<std::tm> { return std::nullopt; };
  EXPECT_EQ(tray_time_text(kMarch5At1407, broken, "en"), "");
}

}  // namespace
}  // namespace tray
