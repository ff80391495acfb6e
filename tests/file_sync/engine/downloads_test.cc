// The pure helpers of the file phase: service times and the names of temporary downloads.
#include "file_sync/engine/downloads.h"

#include <gtest/gtest.h>

#include "file_sync/names/names.h"
#include "platform/clock.h"

namespace file_sync {
namespace {

// Equal instants written differently must give one value: 16:07 at +02:00 and 09:37 at -04:30 are
// both 14:07 UTC. Small letters or a space as separator are accepted, while a missing zone, an
// offset without a colon, trailing text or a day the calendar lacks is refused.
TEST(ParseRfc3339, ReadsDateTimesAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
    std::int64_t nanoseconds = 0;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-03T14:07:00Z", 1714745220000},
      {"2024-05-03t14:07:00z", 1714745220000},
      {"2024-05-03 14:07:00Z", 1714745220000},
      {"2024-05-03T16:07:00+02:00", 1714745220000},
      {"2024-05-03T09:37:00-04:30", 1714745220000},
      {"2024-05-03T14:07:00.123456789Z", 1714745220123, 123456789},
      {"2024-05-03T14:07:00.5Z", 1714745220500, 500000000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-03T14:07:00", std::nullopt},
      {"2024-05-03T24:00:00Z", std::nullopt},
      {"2024-13-03T14:07:00Z", std::nullopt},
      {"2024-05-03T14:07:00.Z", std::nullopt},
      {"2024-05-03T14:07:00Z ", std::nullopt},
      {"2024-05-03T14:07:00+0200", std::nullopt},
      {"2024-5-3T14:07:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_EQ(parsed.has_value(), c.ms.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->unix_ms(), *c.ms);
    // The fraction is kept in full here, while unix_ms takes just its milliseconds: .123456789
    // adds 123 to the one and gives 123456789 in the other.
    EXPECT_EQ(parsed->nanoseconds, c.nanoseconds);
  }
}

TEST(TempDownloadName, IsIgnoredAndNeverRepeats) {
  platform::FakeClock clock(1714745220000);
  EngineSettings settings;
  settings.clock = &clock;
  settings.process_id = 4242;
  const std::string a = temp_download_name(settings);
  // The clock stands still and the process id is the same, so the last part of the name alone has
  // to tell the two apart.
  const std::string b = temp_download_name(settings);
  EXPECT_TRUE(a.starts_with(".~korvi-4242-1714745220000-")) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_ignored_name(a));
  // A time before 1970 is written as 0. A minus sign would put a second dash in the name, and
  // temp_download_owner could no longer split it into its parts.
  platform::FakeClock before_1970(-5);
  settings.clock = &before_1970;
  EXPECT_TRUE(temp_download_name(settings).starts_with(".~korvi-4242-0-"));
}

// A name has an owner only if the exact prefix is followed by three numbers and nothing else. The
// last number may fill 64 unsigned bits, but an owner too large for a signed 64-bit integer gives
// no owner instead of a wrapped one.
TEST(TempDownloadName, OwnerIsReadFromExactlyTheNamesMade) {
  platform::FakeClock clock(1714745220000);
  EngineSettings settings;
  settings.clock = &clock;
  settings.process_id = 4242;
  EXPECT_EQ(temp_download_owner(temp_download_name(settings)), 4242);
  // A user's file set aside for a download is never taken for one, whatever its name.
  for (const char* name : {"12", "1-2", "report.txt"}) {
    EXPECT_EQ(temp_download_owner(aside_name(name, 7, 0)), std::nullopt) << name;
  }
  struct Case {
    std::string name;
    std::optional<std::int64_t> owner;
  };
  const Case cases[] = {
      {".~korvi-7-1714745220000-0", 7},
      {".~korvi-7-0-18446744073709551615", 7},
      {".~korvi-7-1-2.txt", std::nullopt},
      {".~korvi-7-1", std::nullopt},
      {".~korvi-7-1-2-3", std::nullopt},
      {".~korvi--1-2", std::nullopt},
      {".~korvi-x-1-2", std::nullopt},
      {".~korvi-7-1-", std::nullopt},
      {"a.~korvi-7-1-2", std::nullopt},
      {".~korvi-local-files.json.7-0-00000000000000ff.tmp", std::nullopt},
      {".~Korvi-7-1-2", std::nullopt},
      {".~korvi-99999999999999999999-1-2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(temp_download_owner(c.name), c.owner);
  }
}

}  // namespace
}  // namespace file_sync
