/*
 * Checks, with tables of literal inputs, how file names are ignored, turned into local names,
 * split, shortened, compared and marked as conflict or aside copies. Most tests walk a table of
 * cases and attach the name or label to each failure, so that one bad row does not hide the
 * others. The functions build on each other, and some tests compare two of them: a name accepted
 * as its own local form must come out of the full conversion unchanged, and a relative key must
 * equal nested path keys. Lengths are counted in bytes, and a cut must leave whole UTF-8
 * characters, which ends_on_character checks separately from the code under test.
 */
#include "file_sync/names/names.h"
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace file_sync {
namespace {

// Letter case counts in some rules and not in others. Suffixes such as ".tmp" and whole names such
// as "Thumbs.db" match in either case, while the prefixes ".~lock." and ".nfs" match only in lower
// case. "Icon" is ignored only with its trailing carriage return, and "part" without a dot is an
// ordinary name.
TEST(IsIgnoredName, Table) {
  struct Case {
    std::string name;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"", true},
      {".", true},
      {"..", true},
      {"Icon\r", true},
      {"ICON\r", true},
      {"Icon", false},
      {".DS_Store", true},
      {"Thumbs.db", true},
      {"THUMBS.DB", true},
      {"$RECYCLE.BIN", true},
      {"Desktop.INI", true},
      {"System Volume Information", true},
      {"._foo", true},
      {"._", true},
      {"~$report.docx", true},
      {".~lock.report.odt#", true},
      {".~Lock.x", false},
      {".~LOCK.x", false},
      {".~korvi-12-3-4", true},
      {".~KORVI-12", false},
      {"file.PARTIAL", true},
      {"report.TMP", true},
      {"x.swp", true},
      {".tmp", true},
      {"a.crdownload", true},
      {"part", false},
      {"Desktop.ini.bak", false},
      {"notes.txt", false},
      {"ÄRGER.TMP", true},
      // What an NFS client keeps of an open file that was removed or renamed over.
      {".nfs000000000123abcd00000001", true},
      {".nfs0123456789ABCDEF01234567", true},
      {".nfs000000000123abcd0000001", false},    // 23 digits
      {".nfs000000000123abcd000000012", false},  // 25 digits
      {".nfs000000000123abcd0000000g", false},
      {".NFS000000000123abcd00000001", false},
      {".nfs", false},
      {".nfsnotes.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ignored_name(c.name), c.ignored) << "name: " << c.name;
  }
}

// Each slash or control byte becomes one underscore, so "//" gives "__" and not "_". DEL (0x7F) is
// kept, and a name that is empty or only "." or ".." becomes "_".
TEST(LocalNameFor, Table) {
  struct Case {
    std::string service_name;
    std::string local_name;
  };
  // The NUL row passes its length, because a string built from the bare literal would stop at the
  // NUL and test just "a".
  const std::vector<Case> cases = {
      {"a/b", "a_b"},
      {"a\tb", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"..", "_"},
      {".", "_"},
      {"", "_"},
      {"//", "__"},
      {"Cafe\xCC\x81", "Caf\xC3\xA9"},  // decomposed in, composed out
      {"del\x7F", "del\x7F"},
      {"a:b", "a:b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_name_for(c.service_name), c.local_name) << "name: " << c.service_name;
  }
  // 304 bytes go in, and exactly 255 must come out.
  EXPECT_EQ(local_name_for(std::string(300, 'x') + ".pdf").size(), 255u);
}

// A true answer promises that local_name_for would return the name unchanged; a false one promises
// nothing. The composed "Café" shows this: it is refused here although the full conversion keeps
// it.
TEST(IsOwnLocalName, OnlyNamesTheLocalFormKeepsAsTheyAre) {
  struct Case {
    std::string name;
    bool own;
  };
  const std::vector<Case> cases = {
      {"notes.txt", true},
      {"del\x7F", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"a/b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"", false},
      {".", false},
      {"..", false},
      {"Caf\xC3\xA9", false},  // kept as it is, but only the full local form can tell
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_own_local_name(c.name), c.own) << "name: " << c.name;
    // Only this direction is checked, since a false answer may also be given for a name that the
    // conversion leaves alone.
    if (c.own) {
      EXPECT_EQ(local_name_for(c.name), c.name) << "name: " << c.name;
    }
  }
}

// The split is at the last dot, unless that dot is the first or the last character. In "..x" the
// last dot is the second character, so the stem is "." and the extension ".x"; ".env" and "notes."
// have no extension.
TEST(SplitExtension, Table) {
  struct Case {
    std::string name, stem, extension;
  };
  const std::vector<Case> cases = {
      {"a.tar.gz", "a.tar", ".gz"}, {".env", ".env", ""},   {"notes.", "notes.", ""},
      {"plain", "plain", ""},       {"a.b.c", "a.b", ".c"}, {"..x", ".", ".x"},
  };
  for (const Case& c : cases) {
    const auto [stem, extension] = split_extension(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(extension, c.extension) << c.name;
  }
}

// Steps back over the continuation bytes at the end, then compares their number with what the lead
// byte before them calls for. For a text ending in E2 82, one continuation byte is found but E2
// needs two, so the answer is false. Only the last character is examined, not the text before it.
bool ends_on_character(const std::string& s) {
  // A whole character ends the text when its last lead byte's sequence is complete.
  std::size_t i = s.size();
  std::size_t continuation = 0;
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  // Reached with no lead byte left: an empty text passes, one made only of continuation bytes does
  // not.
  if (i == 0) return continuation == 0;
  const unsigned char lead = static_cast<unsigned char>(s[i - 1]);
  const std::size_t want = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  return want == continuation;
}

TEST(CapName, Table) {
  const std::string three_byte = "\xE2\x82\xAC";  // €
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += three_byte;  // 300 bytes
  // The extension alone is over the 255-byte limit, so it cannot be kept within it. The rows that
  // use it expect it whole, with at most one byte of stem: "x" stays, but a three-byte character
  // does not fit in one byte and is dropped. These results are 261 and 260 bytes long, so a capped
  // name can exceed 255 bytes in this case.
  const std::string long_ext = "." + std::string(259, 'e');  // 260 bytes

  struct Case {
    std::string label;
    std::string name;
    std::string expected;
  };
  // With ".pdf" the stem gets 255 - 4 = 251 bytes. The row of three-byte characters ends exactly
  // on a boundary, as 255 is 85 times 3. A name whose only dot leads has no extension to keep and
  // is simply cut at the end.
  const std::vector<Case> cases = {
      {"short", "short.pdf", "short.pdf"},
      {"exactly 255", std::string(255, 'a'), std::string(255, 'a')},
      {"keeps .pdf", std::string(296, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {"three-byte characters", euros, euros.substr(0, 255)},
      {"leading dot only", "." + std::string(299, 'b'), "." + std::string(254, 'b')},
      {"huge extension", "xy" + long_ext, "x" + long_ext},
      {"huge extension, multi-byte stem", three_byte + long_ext, long_ext},
  };
  for (const Case& c : cases) {
    const std::string capped = cap_name(c.name);
    EXPECT_EQ(capped, c.expected) << c.label;
    EXPECT_TRUE(ends_on_character(capped)) << c.label;
  }
  // Cut in the middle of a character: 254 bytes of "a" and then "€" must not keep half of it.
  EXPECT_EQ(cap_name(std::string(254, 'a') + euros), std::string(254, 'a'));
}

// Only the name is composed and lowercased; the parent is joined on as it stands, as "Not/Lowered"
// shows. A caller must therefore pass a parent that is already a key, or the same item gets two
// different keys.
TEST(PathKey, Table) {
  struct Case {
    std::string parent, name, key;
  };
  const std::vector<Case> cases = {
      {"", "Caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "Cafe\xCC\x81", "caf\xC3\xA9"},
      {"docs", "ÄB", "docs/äb"},
      {"", "äb", "äb"},
      {"", "straße", "straße"},
      {"", "STRASSE", "strasse"},
      {"", "ΟΔΟΣ", "οδος"},  // word-final capital sigma becomes the final small sigma
      {"Not/Lowered", "X", "Not/Lowered/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_key(c.parent, c.name), c.key) << c.name;
  }
  // Lowercasing is not full case folding: "ß" is not expanded to "ss", so these two names can
  // exist side by side.
  EXPECT_NE(path_key("", "straße"), path_key("", "STRASSE"));
}

TEST(RelativeKey, MatchesPathKeyOfEachComponent) {
  EXPECT_EQ(relative_key("Docs/Cafe\xCC\x81/A.TXT"), "docs/caf\xC3\xA9/a.txt");
  EXPECT_EQ(relative_key(""), "");
  EXPECT_EQ(relative_key("a//B/"), "a//b/");
  // Building a key one component at a time must give the same text as converting the whole path,
  // or lookups that mix the two ways would miss.
  EXPECT_EQ(relative_key("Docs/Sub"), path_key(path_key("", "Docs"), "Sub"));
}

// Names with equal keys must compare false both ways, which the standard sorts require of their
// ordering. The slash has no special rank: it is byte 0x2F, just below "0" at 0x30, so "a/b" comes
// before "a0".
TEST(NameLess, OrdersByKeyAndIsStable) {
  EXPECT_FALSE(name_less("b", "A"));
  EXPECT_TRUE(name_less("A", "b"));
  EXPECT_FALSE(name_less("a", "A"));
  EXPECT_FALSE(name_less("A", "a"));
  EXPECT_TRUE(name_less("ab", "abc"));
  EXPECT_TRUE(name_less("z", "é"));  // bytes compare unsigned: 0xC3 sorts after 'z'
  EXPECT_TRUE(name_less("a/b", "a0"));

  std::vector<std::string> names = {"b", "B", "a", "A", "c"};
  // The sort has to be stable, because "b" and "B" tie and only their input order decides which
  // comes first.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& x, const std::string& y) { return name_less(x, y); });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "A", "b", "B", "c"}));
}

TEST(ConflictCopyName, Table) {
  const LocalTime at{2024, 5, 3, 14, 7};
  struct Case {
    std::string file, label, computer, expected;
  };
  // The computer name is trimmed, and when nothing remains its separating space goes too. The
  // label is not trimmed, so " label " keeps both its spaces. Slashes in either become
  // underscores.
  const std::vector<Case> cases = {
      {"Budget.xlsx", "conflict copy", "Studio", "Budget (conflict copy Studio 2024-05-03 14.07).xlsx"},
      {"a.b.c", "conflict copy", "Studio", "a.b (conflict copy Studio 2024-05-03 14.07).c"},
      {".env", "conflict copy", "Studio", ".env (conflict copy Studio 2024-05-03 14.07)"},
      {"notes.", "conflict copy", "Studio", "notes. (conflict copy Studio 2024-05-03 14.07)"},
      {"Budget.xlsx", "conflict copy", "   ", "Budget (conflict copy 2024-05-03 14.07).xlsx"},
      {"Budget.xlsx", "conflict copy", " \tStudio\n", "Budget (conflict copy Studio 2024-05-03 14.07).xlsx"},
      {"Budget.xlsx", "a/b", "Mac/Book", "Budget (a_b Mac_Book 2024-05-03 14.07).xlsx"},
      {"x", " label ", "S", "x ( label  S 2024-05-03 14.07)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conflict_copy_name(c.file, c.label, c.computer, at), c.expected) << c.file;
  }
  EXPECT_EQ(conflict_copy_name("a", "c", "S", LocalTime{987, 12, 31, 3, 9}), "a (c S 0987-12-31 03.09)");
}

TEST(ConflictCopyName, LongNamesShortenTheStemAndKeepTheMarker) {
  const LocalTime at{2024, 5, 3, 14, 7};
  const std::string marker = " (conflict copy Studio 2024-05-03 14.07)";
  struct Case {
    std::string label, file;
  };
  // The marker is 40 bytes. With ".txt" that leaves 211 bytes for the multi-byte stem, which is 70
  // characters and one byte over, so a plain byte cut would split a character.
  const std::vector<Case> cases = {
      {"255 bytes without extension", std::string(255, 'n')},
      {"255 bytes with extension", std::string(250, 'n') + ".docx"},
      {"longer than 255", std::string(400, 'n') + ".docx"},
      {"multi-byte stem", [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\xE2\x82\xAC";
         return s + ".txt";
       }()},
  };
  for (const Case& c : cases) {
    const std::string copy = conflict_copy_name(c.file, "conflict copy", "Studio", at);
    const auto [stem, extension] = split_extension(c.file);
    EXPECT_NE(copy, c.file) << c.label;
    EXPECT_LE(copy.size(), kMaxNameBytes) << c.label;
    EXPECT_TRUE(std::string_view(copy).ends_with(marker + std::string(extension))) << c.label;
    EXPECT_TRUE(ends_on_character(copy.substr(0, copy.size() - marker.size() - extension.size()))) << c.label;
  }
  // A computer name so long that marker and extension alone pass the limit: the marker is cut and
  // the stem's start stays, but never so that the copy gets the file's own name.
  const std::string huge_computer(250, 'C');
  struct Cut {
    std::string label, file, starts_with;
  };
  // With ".xlsx" kept, 250 bytes remain for stem and marker. In the second row the stem alone
  // fills them, and keeping it whole would give back the file's own name, so one "n" makes way for
  // the marker's first space.
  const std::vector<Cut> cuts = {
      {"short stem", "Budget.xlsx", "Budget (conflict copy CCC"},
      {"255 bytes", std::string(250, 'n') + ".xlsx", std::string(249, 'n') + " "},
  };
  for (const Cut& c : cuts) {
    const std::string copy = conflict_copy_name(c.file, "conflict copy", huge_computer, at);
    EXPECT_EQ(copy.size(), kMaxNameBytes) << c.label;
    EXPECT_TRUE(copy.starts_with(c.starts_with)) << c.label << ": " << copy;
    EXPECT_TRUE(copy.ends_with(".xlsx")) << c.label;
    // Keys are compared as well as text, because names differing only in letter case would still
    // count as the same item.
    EXPECT_NE(path_key("", copy), path_key("", c.file)) << c.label;
  }

  // A conflict copy of a conflict copy made in the same minute, at the full length, is new too.
  const std::string first = conflict_copy_name(std::string(300, 'n') + ".docx", "conflict copy", "Studio", at);
  // The full length is what makes the next step hard. The stem of this copy is 210 "n" plus the
  // 40-byte marker; cutting it back to 210 bytes and adding the same marker would produce this
  // very name again.
  ASSERT_EQ(first.size(), kMaxNameBytes);
  const std::string second = conflict_copy_name(first, "conflict copy", "Studio", at);
  EXPECT_NE(second, first);
  EXPECT_NE(path_key("", second), path_key("", first));
}

TEST(AsideName, MadeAndRecognisedAndIgnored) {
  // This head is 21 bytes, so 233 "x" fill the name up to byte 254 and the two-byte letter would
  // need bytes 255 and 256. The whole letter is dropped, and unlike in cap_name the extension is
  // lost with it.
  const std::string head = ".~korvi-aside-4242-7-";
  // The cut falls in the middle of the two bytes of "\u00e4".
  const std::string long_name = std::string(255 - head.size() - 1, 'x') + "\u00e4.txt";
  struct Case {
    std::string name;
    std::string original;
  };
  const Case cases[] = {
      {"Budget.xlsx", "Budget.xlsx"},
      {"H\u00e4mtningar lista.txt", "H\u00e4mtningar lista.txt"},
      {".hidden", ".hidden"},
      // Cut to fit, never inside a character.
      {long_name, std::string(255 - head.size() - 1, 'x')},
  };
  for (const Case& c : cases) {
    const std::string aside = aside_name(c.name, 4242, 7);
    EXPECT_LE(aside.size(), kMaxNameBytes) << c.name;
    EXPECT_TRUE(is_ignored_name(aside)) << aside;
    EXPECT_EQ(aside_original_name(aside), c.original) << aside;
    EXPECT_EQ(aside_owner(aside), 4242) << aside;
    EXPECT_TRUE(is_aside_name_of(aside, c.name)) << aside;
  }
  // A longer name that starts with the kept part was cut to it only where the aside name is full.
  EXPECT_FALSE(is_aside_name_of(aside_name("Budget.xlsx", 4242, 7), "Budget.xlsx.bak"));
  // The kept part is longer than this name, so it cannot have been cut from it.
  EXPECT_FALSE(is_aside_name_of(aside_name("Budget.xlsx", 4242, 7), "Budget.xls"));
  // Once the name was cut, different originals with the same beginning cannot be told apart, so a
  // match means only that the aside file may come from this name.
  EXPECT_TRUE(is_aside_name_of(aside_name(long_name, 4242, 7), long_name + ".bak"));
  EXPECT_FALSE(is_aside_name_of(aside_name(long_name, 4242, 7), "x" + long_name));
  EXPECT_FALSE(is_aside_name_of("Budget.xlsx", "Budget.xlsx"));
  // Cut from a decomposed name as it stood on disk (here between a letter and its accent), while
  // its saved name is composed.
  std::string decomposed;
  for (int i = 0; i < 80; ++i) decomposed += "e\xCC\x81";
  decomposed += ".txt";
  // The composed form is only 164 bytes and would have fitted uncut, so its own length does not
  // reveal that the aside name was shortened.
  EXPECT_TRUE(is_aside_name_of(aside_name(decomposed, 4242, 7), platform::nfc(decomposed)));
  EXPECT_FALSE(is_aside_name_of(aside_name(decomposed, 4242, 7), "x" + platform::nfc(decomposed)));
  // The engine's temporary files, and names that only look similar, are not aside files.
  for (std::string_view other : {".~korvi-4242-1714745220000-3", ".~korvi-aside-", ".~korvi-aside-12-x",
                                 ".~korvi-aside-a-1-x", ".~korvi-aside-1-2-", "korvi-aside-1-2-x"}) {
    // Both readers must refuse the same names: a missing or non-numeric number, or nothing after
    // the last dash, means there is neither an original name nor an owner.
    EXPECT_EQ(aside_original_name(other), std::nullopt) << other;
    EXPECT_EQ(aside_owner(other), std::nullopt) << other;
  }
  // A process id too large to be one names no process.
  EXPECT_EQ(aside_owner(".~korvi-aside-99999999999999999999-1-a.txt"), std::nullopt);
}

// Refuses only the empty name, the two dot names, and names holding a slash or a NUL. The dot
// names are compared whole, so "..." and ".env" pass.
TEST(IsSafeLocalName, Table) {
  struct Case {
    std::string name;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"", false},  {".", false},        {"..", false}, {"a/b", false}, {"/", false},
      {std::string("a\0", 2), false}, {"...", true}, {"a", true},   {".env", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_local_name(c.name), c.safe) << c.name;
  }
}

}  // namespace
}  // namespace file_sync
