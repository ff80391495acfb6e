// Reading the service's records and writing request bodies.
#include <gtest/gtest.h>

#include "file_sync/api/records_json.h"

namespace file_sync {
namespace {

// A tree needs no more than its stamp. The aggregate spells out, in declaration order, what the
// reader fills in for the rest: unchanged is false, three optionals are empty and both lists are
// empty.
TEST(TreeReaderTest, Defaults) {
  auto tree = read_tree(R"({"stamp":"s1"})");
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(*tree, (Tree{"s1", false, std::nullopt, std::nullopt, std::nullopt, {}, {}}));

  // The keys come in another order, white space surrounds the object, and records appear in both
  // accepted forms, object and array. The file array has five elements for seven fields: 5, null,
  // "a.txt", 3 and 2 become id, folder_id, name, size and version, and the two optional fields at
  // the end stay empty.
  auto full = read_tree(R"( {"files":[[5,null,"a.txt",3,2]],"stamp":"s2","unchanged":true,"as_of":null,
      "workspace":{"name":"W","id":9},"user":[null,"U"],"folders":[{"id":4,"name":"Docs","extra":[1,{}]}]} )");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_TRUE(full->unchanged);
  EXPECT_EQ(full->as_of, std::nullopt);
  EXPECT_EQ(full->workspace, (Named{9, "W"}));
  EXPECT_EQ(full->user, (Named{std::nullopt, "U"}));
  // The folder object has no parent key, which reads as no parent, and its unknown key `extra` is
  // skipped together with the values nested in it.
  EXPECT_EQ(full->folders, (std::vector<RemoteFolder>{{4, std::nullopt, "Docs"}}));
  EXPECT_EQ(full->files, (std::vector<RemoteFile>{{5, std::nullopt, "a.txt", 3, 2, std::nullopt, std::nullopt}}));
}

// Each bad answer names what is wrong; HttpSyncApi wraps the text in "Unexpected answer from Korvi: ".
TEST(RecordReaderTest, RefusesWhatDoesNotFit) {
  struct Case {
    std::string_view what;
    // A plain function pointer is enough because the lambdas below capture nothing. Each lambda
    // drops the record it read and passes on the error, so that readers with different result
    // types fit one table.
    std::expected<void, std::string> (*read)(std::string_view);
    std::string_view text;
    std::string_view error_part;  // "" for success
  };
  auto tree = [](std::string_view t) -> std::expected<void, std::string> {
    auto r = read_tree(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto file = [](std::string_view t) -> std::expected<void, std::string> {
    auto r = read_remote_file(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto folder_body = [](std::string_view t) -> std::expected<void, std::string> {
    auto r = read_folder_body(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto target = [](std::string_view t) -> std::expected<void, std::string> {
    auto r = read_upload_target(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto gone = [](std::string_view t) -> std::expected<void, std::string> {
    auto r = read_gone(t);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Some rows sit right at a limit: 9223372036854775808 is one above the largest i64, and the file
  // array `[1]` ends before required fields such as the name, unlike an array that lacks just the
  // optional ones at the end.
  const Case cases[] = {
      {"tree without stamp", tree, R"({"unchanged":false})", "missing field `stamp`"},
      {"folders null", tree, R"({"stamp":"s","folders":null})", "invalid type: null"},
      {"empty body", tree, "", "line 1"},
      {"html page", tree, "<html></html>", "line 1"},
      {"trailing value", tree, R"({"stamp":"s"} {})", "trailing"},
      {"tree array too short", tree, "[]", "struct Tree with 7 elements"},
      {"tree not an object", tree, "7", "struct Tree"},
      {"workspace without name", tree, R"({"stamp":"s","workspace":{"id":1}})", "missing field `name`"},
      {"file without size", file, R"({"id":1,"name":"a","version":1})", "missing field `size`"},
      {"negative size", file, R"({"id":1,"name":"a","size":-1,"version":1})", "integer `-1`"},
      {"fractional size", file, R"({"id":1,"name":"a","size":1.5,"version":1})", "1.5"},
      {"string id", file, R"({"id":"1","name":"a","size":1,"version":1})", "invalid type"},
      {"id beyond i64", file, R"({"id":9223372036854775808,"name":"a","size":1,"version":1})", "i64"},
      {"duplicate key", file, R"({"id":1,"id":2,"name":"a","size":1,"version":1})", "duplicate field `id`"},
      {"array without folder_id", file, R"([1])", "struct RemoteFile with 7 elements"},
      {"file minimal", file, R"({"id":1,"name":"a","size":0,"version":1})", ""},
      {"file as array", file, R"([1,null,"a",0,1,null,null])", ""},
      {"folder twice", folder_body, R"({"folder":{"id":1,"name":"a"},"folder":{"id":1,"name":"a"}})",
       "duplicate field `folder`"},
      {"folder as array", folder_body, R"({"folder":[3,null,"Docs"]})", ""},
      {"folder array without parent", folder_body, R"({"folder":[3]})", "struct RemoteFolder with 3 elements"},
      {"target without headers", target, R"({"token":"t","url":"http://x/u"})", ""},
      {"target header number", target, R"({"token":"t","url":"http://x/u","headers":{"a":1}})", "invalid type"},
      {"gone empty", gone, "{}", ""},
      {"gone ids not integers", gone, R"({"missing":{"files":["1"]}})", "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = c.read(c.text);
    // Success needs its own branch: an empty fragment is found at position 0 of any message, so a
    // refused row would pass the search below.
    if (c.error_part.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    }
  }
}

TEST(RecordReaderTest, ReadsUploadTargetsAndGone) {
  auto target = read_upload_target(R"({"headers":{"x-sig":"abc"},"url":"https://s/u","token":"t1"})");
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_EQ(target->headers, (std::map<std::string, std::string>{{"x-sig", "abc"}}));
  // `files` is absent inside `missing` and reads as an empty list, so the ids 4 and 5 land in the
  // folders alone.
  auto gone = read_gone(R"({"missing":{"folders":[4,5]}})");
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_EQ(gone->missing, (RestoreBody{{}, {4, 5}}));
}

// The bodies are compared as exact text, so key order, spacing and escapes all count. For example,
// base_version comes before upload_token, and an absent folder is written as null instead of being
// left out.
TEST(RequestBodyTest, CompactWithKeysInByteOrder) {
  // The argument holds real quotes and a real line break; the raw string holds the backslash
  // escapes that must stand for them in the body.
  EXPECT_EQ(upload_request_json("a \"b\"\n.txt", 12), R"({"name":"a \"b\"\n.txt","size":12})");
  EXPECT_EQ(create_file_request_json(std::nullopt, "up1"), R"({"folder_id":null,"upload_token":"up1"})");
  EXPECT_EQ(create_file_request_json(-4, "up1"), R"({"folder_id":-4,"upload_token":"up1"})");
  EXPECT_EQ(new_version_request_json(3, "up2"), R"({"base_version":3,"upload_token":"up2"})");
  EXPECT_EQ(patch_file_request_json(7, "b.txt"), R"({"folder_id":7,"name":"b.txt"})");
  EXPECT_EQ(folder_request_json("Docs", std::nullopt), R"({"name":"Docs","parent_id":null})");
  EXPECT_EQ(restore_request_json(RestoreBody{}), R"({"files":[],"folders":[]})");
  EXPECT_EQ(restore_request_json(RestoreBody{{1, 2}, {3}}), R"({"files":[1,2],"folders":[3]})");
  // The two UTF-8 bytes of the letter pass through unchanged, while the control byte 1 is escaped.
  // The expected text is an ordinary literal because a raw string would not interpret the hex
  // escapes.
  EXPECT_EQ(folder_request_json("\xc3\xa5\x01", 1), "{\"name\":\"\xc3\xa5\\u0001\",\"parent_id\":1}");
}

}  // namespace
}  // namespace file_sync
