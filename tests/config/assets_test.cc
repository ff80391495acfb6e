/*
 * Checks the asset table through its public calls: the two unpacked files, exact path lookup, the
 * script hash derived from the bridge, and the Brotli decoder's refusal of damaged input. Each
 * test builds its own table, so no state passes between them. The sizes and text markers pinned
 * here must change together with the embedded files.
 */
#include "config/assets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.h"

namespace config {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AssetTable, UnpacksTheEmbeddedFiles) {
  auto table = embedded_asset_table();
  table.prepare();
  auto bridge = table.get("/bridge.js");
  auto index = table.get("/index.html");
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(index);
  EXPECT_EQ(bridge->size(), 1926u);
  EXPECT_EQ(index->size(), 1264u);
  EXPECT_NE(text(*bridge).find("Korvi Chat Desktop Bridge"), std::string::npos);
  EXPECT_NE(text(*index).find("<title>Korvi Chat</title>"), std::string::npos);

  auto listed = table.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, "/bridge.js");
  EXPECT_EQ(listed[1].path, "/index.html");
  // Stored compressed, not as they are.
  EXPECT_LT(listed[0].compressed.size(), bridge->size());
  EXPECT_LT(listed[1].compressed.size(), index->size());
}

TEST(AssetTable, LooksUpExactPathsOnly) {
  auto table = embedded_asset_table();
  for (std::string_view path : {"/", "", "/bridge", "/Bridge.js", "/BRIDGE.JS", "bridge.js", "/bridge.js/", "/index.htm"}) {
    EXPECT_FALSE(table.get(path)) << path;
  }
}

TEST(AssetTable, ScriptHashIsTheDigestOfTheUnpackedBridge) {
  auto table = embedded_asset_table();
  auto bridge = table.get("/bridge.js");
  ASSERT_TRUE(bridge);
  auto expected = "'sha256-" + platform::base64_encode(platform::sha256(text(*bridge))) + "'";
  // Two quotes, the seven characters of "sha256-" and 44 of base64 make 53: a 32-byte digest fills
  // eleven groups of four, the last one padded.
  EXPECT_EQ(expected.size(), 53u);
  EXPECT_EQ(table.script_hashes, std::vector<std::string>{expected});
  EXPECT_TRUE(table.page_hashes.empty());
  EXPECT_EQ(table.hashes_for("/index.html"), std::vector<std::string>{expected});
  EXPECT_EQ(table.hashes_for("/bridge.js"), std::vector<std::string>{expected});
}

TEST(BrotliDecompress, RefusesDamagedData) {
  auto table = embedded_asset_table();
  auto stored = table.list()[0].compressed;
  std::vector<std::uint8_t> bytes(stored.begin(), stored.end());

  // The damaged copies come from a stream that the decoder accepts, as the last check shows, so
  // the four missing bytes or the one extra byte alone cause the refusal.
  std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 4);
  EXPECT_FALSE(brotli_decompress(truncated));
  std::vector<std::uint8_t> trailing = bytes;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing));
  EXPECT_FALSE(brotli_decompress(std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff}));
  EXPECT_FALSE(brotli_decompress({}));
  EXPECT_TRUE(brotli_decompress(bytes));
}

}  // namespace
}  // namespace config
