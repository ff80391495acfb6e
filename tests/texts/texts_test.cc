#include "texts/texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace texts {
namespace {

// Nothing has set the language yet: CTest runs each test in a process of its own, and the other
// tests of this file end in English.
TEST(TextsStartTest, StartsInEnglish) {
  // A plain TEST on purpose: the fixture's SetUp would set English itself and so hide what the
  // process starts with.
  EXPECT_EQ(current_language(), "en");
  EXPECT_EQ(localized_text("menu_quit"), "Quit Korvi");
  EXPECT_EQ(files_phrase(3), "3 files");
}

// The language is process-wide: every test starts and ends in English.
class TextsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_app_language("en"); }
  void TearDown() override { set_app_language("en"); }
};

TEST_F(TextsTest, LanguageSelection) {
  struct Case {
    std::string_view lang;
    std::string_view expected;
  };
  // The rows pin down the rule: white space around the tag is dropped, upper and lower case are
  // equal, and the first two characters decide, so "deutsch" gives "de" and "ende" gives "en".
  // Everything else, a single letter or an empty tag included, gives "en".
  const Case cases[] = {
      {" DE ", "de"},
      {"Sv", "sv"},
      {"d", "en"},
      {"ende", "en"},
      {"de-CH", "de"},
      {"de_AT", "de"},
      {"deutsch", "de"},
      {"sv-SE", "sv"},
      {"svenska", "sv"},
      {"en-GB", "en"},
      {"fr", "en"},
      {"", "en"},
      {"   ", "en"},
      {"\t\n de \r", "de"},
      {"\u3000sv\u3000", "sv"},          // ideographic space is Unicode white space
      {"\u00a0de\u2028", "de"},          // so are the no-break space and the line separator
      {"\u200bde", "en"},                // zero width space is not white space
      {"\u00e9de", "en"},                // a first character of two bytes
      {"\u00c4", "en"},                  // two bytes, one character
      {"DE\u00e9", "de"},
  };
  for (const Case& c : cases) {
    set_app_language("sv");
    // Each case starts from a language other than the expected one, so a call that left the
    // language alone would be noticed. For "fr" it starts in Swedish and must come out as English,
    // not stay where it was.
    if (c.expected == "sv") set_app_language("de");
    set_app_language(c.lang);
    EXPECT_EQ(current_language(), c.expected) << "lang \"" << c.lang << "\"";
  }
}

TEST_F(TextsTest, TextsByteForByte) {
  struct Case {
    std::string_view id;
    std::string_view en, de, sv;
  };
  // The placeholders {time}, {files} and {count} are expected back as they stand, since the lookup
  // itself fills nothing in. The space before an ellipsis differs between the languages and is
  // part of the comparison.
  const Case cases[] = {
      {"menu_turn_on", "Sync your files to this computer\u2026",
       "Dateien mit diesem Computer synchronisieren \u2026", "Synka dina filer till den h\u00e4r datorn \u2026"},
      {"syncing", "Syncing\u2026", "Wird synchronisiert \u2026", "Synkar \u2026"},
      {"last_synced", "Last synced {time} \u00b7 {files}", "Zuletzt synchronisiert {time} \u00b7 {files}",
       "Senast synkad {time} \u00b7 {files}"},
      {"offline", "Offline: syncs again once you are online",
       "Offline: synchronisiert wieder, sobald Sie online sind", "Offline \u2013 synkar igen n\u00e4r du \u00e4r online"},
      {"menu_resume", "Resume sync", "Synchronisierung fortsetzen", "\u00c5teruppta synkningen"},
      {"notice_korvi",
       "{files} were deleted in Korvi. They stay on this computer until you choose: delete them here too, or keep "
       "them.",
       "{files} wurden in Korvi gel\u00f6scht. Sie bleiben auf diesem Computer, bis Sie entscheiden: hier auch "
       "l\u00f6schen oder behalten.",
       "{files} har raderats i Korvi. De finns kvar p\u00e5 den h\u00e4r datorn tills du v\u00e4ljer: radera dem "
       "h\u00e4r ocks\u00e5 eller beh\u00e5ll dem."},
      {"file_many", "{count} files", "{count} Dateien", "{count} filer"},
  };
  for (const Case& c : cases) {
    set_app_language("en");
    EXPECT_EQ(localized_text(c.id), c.en) << c.id;
    set_app_language("de");
    EXPECT_EQ(localized_text(c.id), c.de) << c.id;
    set_app_language("sv");
    EXPECT_EQ(localized_text(c.id), c.sv) << c.id;
  }
}

TEST_F(TextsTest, EveryIdHasThreeTexts) {
  const std::string_view ids[] = {"menu_turn_on", "menu_status_page", "menu_folder", "menu_sync_now",
                                  "menu_pause",   "menu_resume",      "menu_show",   "menu_quit",
                                  "starting",     "syncing",          "syncing_name", "up_to_date",
                                  "offline",      "revoked",          "no_access",   "last_synced",
                                  "hold_computer", "hold_korvi",      "notice_title", "notice_computer",
                                  "notice_korvi", "file_one",         "file_many"};
  for (std::string_view id : ids) {
    set_app_language("en");
    std::string_view en = localized_text(id);
    set_app_language("de");
    std::string_view de = localized_text(id);
    set_app_language("sv");
    std::string_view sv = localized_text(id);
    EXPECT_FALSE(en.empty()) << id;
    // Comparing with the English text finds an id whose translation was left out and that falls
    // back to English. A new id whose texts are rightly the same in two languages would not fit
    // this test.
    EXPECT_NE(en, de) << id;
    EXPECT_NE(en, sv) << id;
  }
}

TEST_F(TextsTest, UnknownIdsAreEmptyInEveryLanguage) {
  for (std::string_view lang : {"en", "de", "sv"}) {
    set_app_language(lang);
    // Ids match exactly: another case, a trailing space or a mere beginning of a known id finds
    // nothing, and the answer is an empty text rather than the id or an error.
    EXPECT_EQ(localized_text("menu_Quit"), "");
    EXPECT_EQ(localized_text(""), "");
    EXPECT_EQ(localized_text("menu_quit "), "");
    EXPECT_EQ(localized_text("menu_qui"), "");
  }
}

TEST_F(TextsTest, FilesPhrase) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view lang;
    std::uint64_t count;
    std::string_view expected;
  };
  // Only 1 takes the singular; 0 takes the plural. Thousands are parted by a comma in English, an
  // apostrophe in German and a no-break space in Swedish. The largest 64-bit value has 20 digits,
  // so it shows a leading group of two followed by six full groups.
  const Case cases[] = {
      {"en", 0, "0 files"},
      {"en", 1, "1 file"},
      {"de", 1, "1 Datei"},
      {"sv", 1, "1 fil"},
      {"en", 2, "2 files"},
      {"en", 999, "999 files"},
      {"en", 1000, "1,000 files"},
      {"en", 1234, "1,234 files"},
      {"de", 1234, "1'234 Dateien"},
      {"sv", 1234, "1\u00a0234 filer"},
      {"de", 12345, "12'345 Dateien"},
      {"en", 123456, "123,456 files"},
      {"en", 1000000, "1,000,000 files"},
      {"en", kMax, "18,446,744,073,709,551,615 files"},
      {"sv", kMax, "18\u00a0446\u00a0744\u00a0073\u00a0709\u00a0551\u00a0615 filer"},
  };
  for (const Case& c : cases) {
    set_app_language(c.lang);
    EXPECT_EQ(files_phrase(c.count), c.expected) << c.lang << " " << c.count;
  }
}

}  // namespace
}  // namespace texts
