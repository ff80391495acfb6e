#include "platform/unicode.h"

#include <clocale>
#include <string>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

namespace platform {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(UnicodeTest, NfcComposesAndKeepsInvalidBytes) {
  for (const Case& c : {
           Case{"Cafe\xCC\x81", "Caf\xC3\xA9"},                 // e + combining acute
           Case{"Caf\xC3\xA9", "Caf\xC3\xA9"},                  // already composed
           Case{"A\xCC\x8A", "\xC3\x85"},                       // A + ring
           Case{"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},    // Hangul jamo to syllable
           Case{"", ""},
           Case{"e\xFF\xCC\x81", "e\xFF\xCC\x81"},              // nothing composes across a bad byte
           Case{"\xC0\xAFu\xCC\x88", "\xC0\xAF\xC3\xBC"},       // bad bytes kept, the rest composed
       }) {
    EXPECT_EQ(nfc(c.input), c.expected) << c.input;
  }
}

TEST(UnicodeTest, LowerCaseIsFullDefaultMappingOfRootLocale) {
  const Case cases[] = {
      {"\xC3\x84" "B", "\xC3\xA4" "b"},                          // ÄB
      {"STRASSE", "strasse"},
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},                  // ß stays, no fold to ss
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ: i + combining dot above
      {"I", "i"},                                                // dotted i even for Turkish users
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                  // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                  // ΣΟ: medial sigma
      {"Report.PDF", "report.pdf"},
      {"A\xFF" "B", "a\xFF" "b"},                                // invalid byte kept
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_root(c.input), c.expected) << c.input;

  // Neither the C locale nor ICU's default locale may change a key.
  const char* saved = std::setlocale(LC_ALL, nullptr);
  std::string saved_c = saved != nullptr ? saved : "C";
  std::string saved_icu = uloc_getDefault();
  std::setlocale(LC_ALL, "tr_TR.UTF-8");  // may not be installed; ICU's default is the one that counts
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (const Case& c : cases) EXPECT_EQ(to_lower_root(c.input), c.expected) << "tr: " << c.input;
  uloc_setDefault(saved_icu.c_str(), &status);
  std::setlocale(LC_ALL, saved_c.c_str());
}

TEST(UnicodeTest, ValidityAndLossyConversion) {
  struct Bytes {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  for (const Bytes& c : {
           Bytes{"", true, ""},
           Bytes{"plain", true, "plain"},
           Bytes{"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},     // U+1F600
           Bytes{"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},     // U+10FFFF
           Bytes{"\xC0\xAF", false, r + r},                         // overlong: two subparts
           Bytes{"\xE0\x80\xAF", false, r + r + r},
           Bytes{"\xED\xA0\x80", false, r + r + r},                 // surrogate
           Bytes{"\xF4\x90\x80\x80", false, r + r + r + r},         // past U+10FFFF
           Bytes{"\xF0\x9F\x98", false, r},                         // truncated: one subpart
           Bytes{"a\xE2\x82", false, "a" + r},
           Bytes{"\x80\xBF", false, r + r},                         // stray continuation bytes
           Bytes{"\xFE\xFF", false, r + r},
           // The classic table of maximal subparts.
           Bytes{"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
                 "a" + r + r + r + "b" + r + "c" + r + r + "d"},
       }) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
    EXPECT_EQ(lossy_utf8(c.input), c.lossy) << testing::PrintToString(c.input);
  }
}

TEST(UnicodeTest, TrimWhiteSpace) {
  for (const Case& c : {
           Case{"  Studio \t\n", "Studio"},
           Case{"\xC2\xA0\xE3\x80\x80Mac\xE2\x80\xA8", "Mac"},  // no-break, ideographic, line separator
           Case{"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},        // zero width space is not White_Space
           Case{"a b", "a b"},
           Case{"   ", ""},
           Case{"", ""},
           Case{" \xFF ", "\xFF"},                              // invalid bytes stop the trim
           Case{"\x85" "x", "\x85" "x"},                        // a lone byte 0x85 is not U+0085
           Case{"\xC2\x85" "x\xC2\x85", "x"},                   // U+0085 is
       }) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(UnicodeTest, TruncateFallsOnCharacterBoundary) {
  struct Cut {
    std::string input;
    std::size_t max;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";
  const std::string face = "\xF0\x9F\x98\x80";
  for (const Cut& c : {
           Cut{"abc", 5, "abc"},
           Cut{"abc", 3, "abc"},
           Cut{"abc", 2, "ab"},
           Cut{"abc", 0, ""},
           Cut{euro + euro, 4, euro},
           Cut{euro + euro, 5, euro},
           Cut{euro + euro, 6, euro + euro},
           Cut{euro, 2, ""},
           Cut{"a" + face, 4, "a"},
           Cut{"a" + face, 5, "a" + face},
           Cut{"\x80\x80\x80\x80", 2, "\x80\x80"},  // stray continuation bytes are cut anywhere
           Cut{"a\xE2\x82" "b", 3, "a\xE2\x82"},      // an incomplete sequence is no character to keep whole
       }) {
    EXPECT_EQ(truncate_to_bytes(c.input, c.max), c.expected) << testing::PrintToString(c.input) << " " << c.max;
  }
  // A 300-byte name of three-byte characters.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += euro;
  std::string_view cut = truncate_to_bytes(long_name, 255);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(truncate_to_bytes(long_name, 254).size(), 252u);
}

}  // namespace
}  // namespace platform
