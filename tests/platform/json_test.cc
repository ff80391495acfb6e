/*
 * Checks the JSON layer from text to records and back. Text is parsed into a value tree, record
 * descriptions then read structures from it, and the writer turns either into compact or pretty
 * text. The test records are described by json_record functions in the same namespace, and most
 * tables run a text through both directions and compare one string. Error texts are compared
 * whole, with line and column, so any change of wording or position shows up here.
 */
#include "platform/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Records shaped like the ones the program reads, declared the way callers declare theirs.
namespace jsontest {

namespace json = platform::json;

// The id may be left out of an object, but an array must still give it first, as in [1,"W"].
struct Named {
  std::optional<std::int64_t> id;
  std::string name;
};
// Standing in the record's own namespace lets argument-dependent lookup find this function through
// the Tag argument. The order of the members matters: it is the order of the values in the array
// form and the order in which members are written.
constexpr auto json_record(json::Tag<Named>) {
  return json::record<Named>("Named", json::defaulted("id", &Named::id),
                             json::required("name", &Named::name));
}

struct Folder {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent_id;
  std::string name;
};
// The first text is the name used in error messages and need not match the C++ type. An object may
// omit parent_id, as the error for {"id":4} names only the missing name. An array keeps the second
// place for it, so [4,"Docs"] fails with a string where an i64 belongs.
constexpr auto json_record(json::Tag<Folder>) {
  return json::record<Folder>("RemoteFolder", json::required("id", &Folder::id),
                              json::object_only("parent_id", &Folder::parent_id),
                              json::required("name", &Folder::name));
}

// Covers signed and unsigned 64-bit and unsigned 32-bit members, whose limits are tested
// separately.
struct File {
  std::int64_t id = 0;
  std::uint64_t size = 0;
  std::uint32_t count = 0;
  std::optional<std::string> sha256;
};
// The defaulted members stand last, so an array may stop early: [1,2] leaves count at 0 and sha256
// empty.
constexpr auto json_record(json::Tag<File>) {
  return json::record<File>("RemoteFile", json::required("id", &File::id),
                            json::required("size", &File::size),
                            json::defaulted("count", &File::count),
                            json::defaulted("sha256", &File::sha256));
}

// Combines the shapes a record can hold: nested records, lists, maps with text and integer keys,
// and bytes. It has nine members, the number quoted in the error for an empty array.
struct Tree {
  std::string stamp;
  bool unchanged = false;
  std::optional<Named> workspace;
  std::optional<std::int64_t> as_of;
  std::vector<Folder> folders;
  std::vector<File> files;
  std::map<std::string, std::string> headers;
  std::map<std::int64_t, std::string> by_id;
  std::vector<std::uint8_t> bytes;
};
// With stamp alone required, short inputs reach every default. A member added here changes the
// expected texts of the Tree tests and the element count in their errors.
constexpr auto json_record(json::Tag<Tree>) {
  return json::record<Tree>(
      "Tree", json::required("stamp", &Tree::stamp), json::defaulted("unchanged", &Tree::unchanged),
      json::defaulted("workspace", &Tree::workspace), json::defaulted("as_of", &Tree::as_of),
      json::defaulted("folders", &Tree::folders), json::defaulted("files", &Tree::files),
      json::defaulted("headers", &Tree::headers), json::defaulted("by_id", &Tree::by_id),
      json::defaulted("bytes", &Tree::bytes));
}

// Has a single member, so that the length error has to say "1 element" in the singular.
struct FileBody {
  File file;
};
constexpr auto json_record(json::Tag<FileBody>) {
  return json::record<FileBody>("FileBody", json::required("file", &FileBody::file));
}

// Serves the writing tests, together with Config below. The optional label shows how an absent
// value is written.
struct Account {
  std::int64_t device_id = 0;
  std::string root;
  bool paused = false;
  std::vector<std::int64_t> excluded;
  std::optional<std::string> conflict_label;
};
constexpr auto json_record(json::Tag<Account>) {
  return json::record<Account>(
      "Account", json::required("device_id", &Account::device_id),
      json::required("root", &Account::root), json::defaulted("paused", &Account::paused),
      json::defaulted("excluded", &Account::excluded),
      json::defaulted("conflict_label", &Account::conflict_label));
}

struct Config {
  std::vector<Account> accounts;
};
constexpr auto json_record(json::Tag<Config>) {
  return json::record<Config>("Config", json::defaulted("accounts", &Config::accounts));
}

// What each read gives, as one comparable text: the compact form of the record, or "error: " and
// the error with its position.
template <class T>
std::string outcome(std::string_view text) {
  // A record is written back with its defaults filled in, so the expected text also shows what
  // each omitted member became.
  auto r = json::read_text<T>(text);
  if (!r) return "error: " + r.error().to_string();
  return json::to_text(*r);
}

// The texts are views with a length, so a case can hold a zero byte in the middle. They point at
// string literals, which outlive the table.
struct Case {
  std::string_view text;
  std::string_view want;
};

// Whole numbers stay integers up to the unsigned 64-bit maximum and down to the signed minimum;
// one step further the value becomes a double. A fraction or exponent makes a double as well, so
// 1e2 is written as 100.0, while -0 is plain 0.
TEST(JsonParseTest, AcceptsExactlyOneValueOfStrictJson) {
  // A column counts the bytes taken on its line, including the one that fails: in "{} x" the x is
  // byte 4. At the end of input it is the number of bytes read, hence 0 for empty text. Byte C0
  // can start no UTF-8 character and fails at once in column 2. ED can, so there the error falls
  // on the A0 after it, in column 3. A zero byte does not end the text but counts as trailing.
  const Case cases[] = {
      {" \t\r\n[1, 2.5, \"a\", true, null, {}] \n", "[1,2.5,\"a\",true,null,{}]"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},  // past every integer: a double
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"-0", "0"},
      {"\"\\ud83d\\ude00 \\u00e9\"", "\"\xF0\x9F\x98\x80 \xC3\xA9\""},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},  // repeated names are kept for the readers
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "error: EOF while parsing a value at line 2 column 1"},
      {"{} x", "error: trailing characters at line 1 column 4"},
      {"{}{}", "error: trailing characters at line 1 column 3"},
      {"1\n 2", "error: trailing characters at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "error: expected value at line 1 column 1"},
      {"\f1", "error: invalid JSON: invalid literal at line 1 column 1"},
      {"{\"a\":1,}", "error: invalid JSON: unexpected '}'; expected string literal at line 1 column 8"},
      {"[1,2", "error: EOF while parsing a list at line 1 column 4"},
      {"{\"a\"", "error: EOF while parsing an object at line 1 column 4"},
      {"\"ab", "error: EOF while parsing a string at line 1 column 3"},
      {"01", "error: trailing characters at line 1 column 2"},
      {"1.", "error: EOF while parsing a value at line 1 column 2"},
      {"1.]", "error: invalid JSON: invalid number; expected digit after '.' at line 1 column 3"},
      {"NaN", "error: invalid JSON: invalid literal at line 1 column 1"},
      {"[1] // c", "error: trailing characters at line 1 column 5"},
      {"1e400", "error: number out of range at line 1 column 5"},
      {"\"\\ud800\"", "error: invalid JSON: invalid string: surrogate U+D800..U+DBFF must be followed "
                      "by U+DC00..U+DFFF at line 1 column 8"},
      {"\"\\udc00\"", "error: invalid JSON: invalid string: surrogate U+DC00..U+DFFF must follow "
                      "U+D800..U+DBFF at line 1 column 7"},
      {"\"\xFF\"", "error: invalid JSON: invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"\"\xC0\xAF\"", "error: invalid JSON: invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "error: invalid JSON: invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"\"a\nb\"", "error: invalid JSON: invalid string: control character U+000A (LF) must be "
                   "escaped to \\u000A or \\n at line 1 column 3"},
      {std::string_view("1\0", 2), "error: trailing characters at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<json::Value>(c.text), c.want) << c.text;
}

// The limit itself is still accepted. The error in column 129 falls on the first bracket too many,
// so the limit is 128.
TEST(JsonParseTest, NestingStopsAtTheLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth)));
  auto deep = json::parse(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 129");
  // A million open brackets must end in an ordinary error. Without the limit a recursive parser
  // could exhaust the stack on them.
  EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
}

// A list of integers from 0 to 255 is held as packed bytes. One text among the items, or one
// number such as 256, makes it an ordinary array.
TEST(JsonParseTest, KeepsIntegersApartFromFloatsAndPacksByteLists) {
  auto v = json::parse(R"({"i":-3,"u":3,"f":3.0,"b":[0,1,255],"mixed":[1,"x"],"big":[1,256]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("i")->as_i64(), -3);
  EXPECT_EQ(v->find("u")->as_u64(), 3u);
  EXPECT_EQ(v->find("f")->kind(), json::Kind::kFloat);
  // A float is not converted, even when its value is whole.
  EXPECT_FALSE(v->find("f")->as_i64());
  ASSERT_TRUE(v->find("b")->packed());
  EXPECT_EQ(v->find("b")->size(), 3u);
  // Reading items works on a packed list as on any other, so callers need not ask how it is
  // stored.
  EXPECT_EQ(v->find("b")->items()[2].as_u64(), 255u);
  EXPECT_FALSE(v->find("mixed")->packed());
  EXPECT_FALSE(v->find("big")->packed());
  EXPECT_EQ(*v->find("big"), json::Value(json::Array{1, 256}));
  // Equality goes by the values and not by the way the list was built, but the integer 1 and the
  // float 1.0 remain different.
  EXPECT_EQ(*v->find("b"), json::Value(json::Array{0, 1, 255}));
  EXPECT_NE(json::Value(1), json::Value(1.0));
}

TEST(JsonRecordTest, ReadsObjectsAndArraysByTheRecordRules) {
  // A wrong type is reported at the last byte of the value, a missing member at the closing brace
  // and a wrong length at the closing bracket. A repeated member is reported after its second
  // value: in {"stamp":"s","stamp":"t"} that is column 24. Columns count source bytes, so an
  // escape such as \n takes two. Repeating is an error for known members only; the unknown x may
  // occur twice.
  const Case cases[] = {
      // Only the required member: every other field takes its default.
      {R"({"stamp":"s"})", R"({"stamp":"s","unchanged":false,"workspace":null,"as_of":null,"folders":[],"files":[],"headers":{},"by_id":{},"bytes":[]})"},
      // Unknown members are skipped whatever their value; members come in any order.
      {R"({"x":{"y":[1,{"z":null}]},"as_of":null,"stamp":"s","unchanged":true,"X":1,"x":2})",
       R"({"stamp":"s","unchanged":true,"workspace":null,"as_of":null,"folders":[],"files":[],"headers":{},"by_id":{},"bytes":[]})"},
      {R"({"stamp":"s","folders":[[4,null,"Docs"],{"name":"B","id":5,"parent_id":4}]})",
       R"({"stamp":"s","unchanged":false,"workspace":null,"as_of":null,"folders":[{"id":4,"parent_id":null,"name":"Docs"},{"id":5,"parent_id":4,"name":"B"}],"files":[],"headers":{},"by_id":{},"bytes":[]})"},
      {R"(["s",false,[1,"W"],7])",
       R"({"stamp":"s","unchanged":false,"workspace":{"id":1,"name":"W"},"as_of":7,"folders":[],"files":[],"headers":{},"by_id":{},"bytes":[]})"},
      {"{}", "error: missing field `stamp` at line 1 column 2"},
      {R"({"unchanged":true})", "error: missing field `stamp` at line 1 column 18"},
      {R"({"stamp":"s","folders":null})", "error: invalid type: null, expected a sequence at line 1 column 27"},
      {R"({"stamp":"s","stamp":"t"})", "error: duplicate field `stamp` at line 1 column 24"},
      {R"({"stamp":"s","workspace":{"name":"a","id":1,"name":"b"}})", "error: duplicate field `name` at line 1 column 54"},
      {R"({"stamp":"s","as_of":"1"})", "error: invalid type: string \"1\", expected i64 at line 1 column 24"},
      {R"({"stamp":"s","unchanged":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 26"},
      {"5", "error: invalid type: integer `5`, expected struct Tree at line 1 column 1"},
      {"null", "error: invalid type: null, expected struct Tree at line 1 column 4"},
      {"[]", "error: invalid length 0, expected struct Tree with 9 elements at line 1 column 2"},
      {R"({"stamp":"s","folders":[[4,"Docs"]]})", "error: invalid type: string \"Docs\", expected i64 at line 1 column 33"},
      {R"({"stamp":"s","folders":[[4,null]]})", "error: invalid length 2, expected struct RemoteFolder with 3 elements at line 1 column 32"},
      {R"({"stamp":"s","folders":[[4,null,"a",1]]})", "error: invalid length 4, expected struct RemoteFolder with 3 elements at line 1 column 38"},
      {R"({"stamp":"s","folders":[{"id":4}]})", "error: missing field `name` at line 1 column 32"},
      {R"({"stamp":"s","folders":["a"]})", "error: invalid type: string \"a\", expected struct RemoteFolder at line 1 column 27"},
      {R"({"stamp":"s","workspace":{"name":"a\"b\\c\n","id":true}})", "error: invalid type: boolean `true`, expected i64 at line 1 column 54"},
      {R"({"stamp":"s"} "more")", "error: trailing characters at line 1 column 15"},
      // Small integers in a list are stored packed; each still reports where it stands.
      {"[5,false]", "error: invalid type: integer `5`, expected a string at line 1 column 2"},
      {"{\"stamp\":\"s\",\"workspace\":[1,\n 2]}", "error: invalid type: integer `2`, expected a string at line 2 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<Tree>(c.text), c.want) << c.text;
}

// The error tells two cases apart. An integer outside the member's range is an invalid value, as
// 4294967296 is for u32. A floating-point number is an invalid type, even 1e0, whose value is
// whole.
TEST(JsonRecordTest, IntegersKeepTheirWidthAndSign) {
  // The rows sit on the limits: 18446744073709551615 fits u64, and 9223372036854775808 is one more
  // than i64 can hold.
  const Case cases[] = {
      {R"([1,18446744073709551615,4294967295])", R"({"id":1,"size":18446744073709551615,"count":4294967295,"sha256":null})"},
      {R"([-9223372036854775808,0])", R"({"id":-9223372036854775808,"size":0,"count":0,"sha256":null})"},
      {R"([9223372036854775808,0])", "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20"},
      {R"([1,-1])", "error: invalid value: integer `-1`, expected u64 at line 1 column 5"},
      {R"([1,1.5])", "error: invalid type: floating point `1.5`, expected u64 at line 1 column 6"},
      {R"([1,1e0])", "error: invalid type: floating point `1.0`, expected u64 at line 1 column 6"},
      // Past 64 bits an integer is a floating-point value, shown without an exponent.
      {R"([1,18446744073709551616])", "error: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 23"},
      {R"([1,2,1e20])", "error: invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 9"},
      {R"([1,2,-1e-7])", "error: invalid type: floating point `-0.0000001`, expected u32 at line 1 column 10"},
      {R"([1,2,1.25e1])", "error: invalid type: floating point `12.5`, expected u32 at line 1 column 11"},
      {R"([1,2,-1])", "error: invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"([1,2,1.5])", "error: invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {R"([1,2,4294967296])", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"([1,2,"7"])", "error: invalid type: string \"7\", expected u32 at line 1 column 8"},
      {R"([1,2,3,["a"]])", "error: invalid type: sequence, expected a string at line 1 column 12"},
      {R"([1,2,3,{}])", "error: invalid type: map, expected a string at line 1 column 9"},
      {R"({"id":"a","size":1})", "error: invalid type: string \"a\", expected i64 at line 1 column 9"},
      {R"({"id":1})", "error: missing field `size` at line 1 column 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<File>(c.text), c.want) << c.text;
  // Both errors concern the wrapper itself. The repeated file is reported in column 26, where its
  // second array ends.
  EXPECT_EQ(outcome<FileBody>("[]"), "error: invalid length 0, expected struct FileBody with 1 element at line 1 column 2");
  EXPECT_EQ(outcome<FileBody>(R"({"file":[1,2],"file":[1,2]})"), "error: duplicate field `file` at line 1 column 26");
}

TEST(JsonRecordTest, MapsAndByteLists) {
  // Integer keys must be in the form the writer would give them: no leading zero, sign, blank or
  // fraction, and no -0. Otherwise two spellings could stand for one key. The map is ordered by
  // number, so 2 comes before 10, which text order would reverse. A bad key is reported at the end
  // of the value that follows it: in {"012":"a"} that is the quote after the a.
  const Case cases[] = {
      {R"({"stamp":"s","by_id":{"10":"a","-3":"b","2":"c","0":"d"}})",
       R"({"-3":"b","0":"d","2":"c","10":"a"})"},
      {R"({"stamp":"s","by_id":{"-9223372036854775808":"a"}})", R"({"-9223372036854775808":"a"})"},
      {R"({"stamp":"s","by_id":{"012":"a"}})", "error: invalid value: string \"012\", expected i64 at line 1 column 31"},
      {R"({"stamp":"s","by_id":{"12.0":"a"}})", "error: invalid value: string \"12.0\", expected i64 at line 1 column 32"},
      {R"({"stamp":"s","by_id":{" 12":"a"}})", "error: invalid value: string \" 12\", expected i64 at line 1 column 31"},
      {R"({"stamp":"s","by_id":{"-0":"a"}})", "error: invalid value: string \"-0\", expected i64 at line 1 column 30"},
      {R"({"stamp":"s","by_id":{"+1":"a"}})", "error: invalid value: string \"+1\", expected i64 at line 1 column 30"},
      {R"({"stamp":"s","by_id":{"x":"a"}})", "error: invalid value: string \"x\", expected i64 at line 1 column 29"},
      {R"({"stamp":"s","by_id":{"9223372036854775808":"a"}})", "error: invalid value: string \"9223372036854775808\", expected i64 at line 1 column 47"},
      {R"({"stamp":"s","by_id":null})", "error: invalid type: null, expected a map at line 1 column 25"},
      {R"({"stamp":"s","by_id":[]})", "error: invalid type: sequence, expected a map at line 1 column 23"},
  };
  for (const Case& c : cases) {
    auto r = json::read_text<Tree>(c.text);
    // Only the map is written out, which keeps the other eight members out of the expected text.
    EXPECT_EQ(r ? json::to_text(r->by_id) : "error: " + r.error().to_string(), c.want) << c.text;
  }
  // Map keys are data and not members, so a repeated one is no error and the last value wins.
  const Case headers[] = {
      {R"({"stamp":"s","headers":{"b":"2","a":"1","a":"3"}})", R"({"a":"3","b":"2"})"},
      {R"({"stamp":"s","headers":{"a":1}})", "error: invalid type: integer `1`, expected a string at line 1 column 29"},
  };
  for (const Case& c : headers) {
    auto r = json::read_text<Tree>(c.text);
    EXPECT_EQ(r ? json::to_text(r->headers) : "error: " + r.error().to_string(), c.want) << c.text;
  }
  // Bytes are a list of integers from 0 to 255. Base64 text is not accepted in their place.
  const Case bytes[] = {
      {R"({"stamp":"s","bytes":[0,1,255]})", "[0,1,255]"},
      {R"({"stamp":"s","bytes":[]})", "[]"},
      {R"({"stamp":"s","bytes":[1,256]})", "error: invalid value: integer `256`, expected u8 at line 1 column 27"},
      {R"({"stamp":"s","bytes":[-1]})", "error: invalid value: integer `-1`, expected u8 at line 1 column 24"},
      {R"({"stamp":"s","bytes":[1,1.0]})", "error: invalid type: floating point `1.0`, expected u8 at line 1 column 27"},
      {R"({"stamp":"s","bytes":"AAE="})", "error: invalid type: string \"AAE=\", expected a sequence at line 1 column 27"},
  };
  for (const Case& c : bytes) {
    auto r = json::read_text<Tree>(c.text);
    EXPECT_EQ(r ? json::to_text(r->bytes) : "error: " + r.error().to_string(), c.want) << c.text;
  }
}

// Four million numbers make a text of 16,000,001 bytes. Held as packed bytes the list needs far
// less memory than one value object for each number would, so the check for packing is the heart
// of this test.
TEST(JsonRecordTest, ReadsTensOfMegabytesOfBytesCompactly) {
  std::string text = "[";
  // The first number goes without a comma, as JSON allows none at the start of a list.
  for (int i = 0; i < 4'000'000; ++i) text += i == 0 ? "255" : ",255";
  text += "]";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->packed());
  auto bytes = json::read<std::vector<std::uint8_t>>(*v);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 4'000'000u);
  EXPECT_EQ(bytes->back(), 255);
}

// Reading from a value, unlike reading from text, gives a message without line and column, even
// when the value was parsed from text. A value built in code has no position to give.
TEST(JsonRecordTest, ArgumentMessagesCarryNoPosition) {
  auto v = json::parse(R"({"count":-1})");
  ASSERT_TRUE(v);
  auto count = json::read<std::uint32_t>(*v->find("count"));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(json::read<std::uint32_t>(json::Value(-1)).error().to_string(),
            "invalid value: integer `-1`, expected u32");
}

TEST(JsonWriteTest, PrettyFormMatchesTheAccountsFile) {
  Config config;
  // An empty list stays on one line even in the pretty form.
  EXPECT_EQ(json::to_text(config, json::Style::kPretty), "{\n  \"accounts\": []\n}");
  // The values follow the order of the members in Account: device_id, root, paused, excluded,
  // conflict_label.
  config.accounts.push_back({7, "/home/a/Korvi/Docs", false, {3, -4}, std::nullopt});
  config.accounts.push_back({8, "/r", true, {}, "copy"});
  // Indentation grows by two spaces a level, and there is no line feed at the end. An absent label
  // is written as null and not left out, and defaults such as false are written too.
  EXPECT_EQ(json::to_text(config, json::Style::kPretty),
            "{\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"device_id\": 7,\n"
            "      \"root\": \"/home/a/Korvi/Docs\",\n"
            "      \"paused\": false,\n"
            "      \"excluded\": [\n"
            "        3,\n"
            "        -4\n"
            "      ],\n"
            "      \"conflict_label\": null\n"
            "    },\n"
            "    {\n"
            "      \"device_id\": 8,\n"
            "      \"root\": \"/r\",\n"
            "      \"paused\": true,\n"
            "      \"excluded\": [],\n"
            "      \"conflict_label\": \"copy\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json::to_text(config),
            R"({"accounts":[{"device_id":7,"root":"/home/a/Korvi/Docs","paused":false,"excluded":[3,-4],"conflict_label":null},{"device_id":8,"root":"/r","paused":true,"excluded":[],"conflict_label":"copy"}]})");
  auto back = json::read_text<Config>(json::to_text(config, json::Style::kPretty));
  ASSERT_TRUE(back);
  // Config defines no equality, so the two are compared through their compact text.
  EXPECT_EQ(json::to_text(*back), json::to_text(config));
}

TEST(JsonWriteTest, EscapesMinimally) {
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 cannot be written as JSON text; each becomes U+FFFD.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // One U+FFFD for each maximal invalid subpart, as in lossy conversion.
      {"\xE2\x82" "x\xF0\x9F\x98", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\""},
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_text(std::string(c.text)), c.want) << c.text;
}

// Compares values and not texts, so spacing may differ while kinds may not: -0.0 has to come back
// as a float, and the repeated name a has to survive. The second text is a list that 256 keeps
// from being packed.
TEST(JsonWriteTest, ParsedValuesWriteBackUnchanged) {
  const std::string_view texts[] = {
      R"({"b":[],"a":{},"c":[1,-2,3.25,1e300,-0.0,"x",null,true,false,[[]],{"a":1,"a":2}]})",
      R"([0,255,256])",
      R"("\u0000\u001f\"\\")",
  };
  for (std::string_view text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    // The layout must not affect the content, so both styles are parsed again.
    for (json::Style style : {json::Style::kCompact, json::Style::kPretty}) {
      auto again = json::parse(json::to_text(*v, style));
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(*again, *v) << text;
    }
  }
  // The spacing of the input is not remembered; the empty object still stays on one line.
  EXPECT_EQ(json::to_text(*json::parse(R"({"a" : [ 1 , {} ]})"), json::Style::kPretty),
            "{\n  \"a\": [\n    1,\n    {}\n  ]\n}");
  // JSON has no way to write infinity, so null takes its place and the number cannot be read back.
  EXPECT_EQ(json::to_text(json::Value(std::numeric_limits<double>::infinity())), "null");
}

}  // namespace jsontest
