/*
 * Checks how a token gets its key and how storing, reading and forgetting split between the key
 * store and a JSON fallback file. The fixture gives a test its own temporary folder and fake
 * keychain; refuse() turns the keychain off, which sends a store to the file. File texts are
 * compared byte for byte, so the tests also fix the compact form in which the file is written.
 */
#include "file_sync/settings/token_store.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace file_sync {
namespace {

using platform::FakeKeychain;
using platform::KeychainError;
using testing::mode_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

Account account(std::string api_base, std::int64_t device_id) {
  Account a;
  a.api_base = std::move(api_base);
  a.device_id = device_id;
  return a;
}

const KeychainError kRefused{KeychainError::Kind::kNoStorageAccess, "no bus", ""};

class TokenStoreTest : public ::testing::Test {
 protected:
  // Nothing in the fixture creates the data folder, so a fallback store into a fresh fixture has
  // to make it.
  std::filesystem::path file() const { return dir_.path() / "data" / "file-sync-tokens.json"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  TempDir dir_;
  FakeKeychain keychain_;
};

// Path and default port fall away, another port stays, and a negative id keeps its sign: ":443"
// with -42 gives "api.korvi.example#-42". Text that is no URL is used whole.
TEST(TokenKeyTest, Table) {
  const struct {
    Account account;
    const char* key;
  } cases[] = {
      {account("https://api.korvi.example/api", 7), "api.korvi.example#7"},
      {account("https://api.korvi.example:8443/api", 7), "api.korvi.example:8443#7"},
      {account("https://api.korvi.example:443", -42), "api.korvi.example#-42"},
      {account("not a url", 1), "not a url#1"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_key(c.account), c.key);
}

TEST_F(TokenStoreTest, WorkingStoreLeavesTheFileAloneAndTheFileWinsOnRead) {
  const Account a = account("https://api.korvi.example/api", 7);
  write_text(file(), R"({"api.korvi.example#7":"old"})");
  ASSERT_TRUE(store_token(keychain_, data(), a, "new"));
  EXPECT_EQ(read_text(file()), R"({"api.korvi.example#7":"old"})");
  EXPECT_EQ(keychain_.items().at({"com.korvi.file-sync", "api.korvi.example#7"}), "new");
  // An entry left in the file hides the newer token in the key store.
  EXPECT_EQ(read_token(keychain_, data(), a).value(), "old");
}

TEST_F(TokenStoreTest, RefusingStoreFallsBackToAPrivateFile) {
  keychain_.refuse(kRefused);
  ASSERT_TRUE(store_token(keychain_, data(), account("https://api.korvi.example", -3), "t1"));
  EXPECT_EQ(read_text(file()), R"({"api.korvi.example#-3":"t1"})");
  EXPECT_EQ(mode_of(file()), 0600u);
  // The quote in this token checks JSON escaping both ways. The store after it replaces the first
  // token and has to keep this one.
  ASSERT_TRUE(store_token(keychain_, data(), account("https://b.example:8443", 4), "t\"2"));
  ASSERT_TRUE(store_token(keychain_, data(), account("https://api.korvi.example", -3), "t3"));
  EXPECT_EQ(load_token_file(data()),
            (TokenMap{{"api.korvi.example#-3", "t3"}, {"b.example:8443#4", "t\"2"}}));
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

TEST_F(TokenStoreTest, LooserOldFileIsReplacedWithMode0600) {
  keychain_.refuse(kRefused);
  write_text(file(), "{}");
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  ASSERT_TRUE(store_token(keychain_, data(), account("https://a.example", 1), "t"));
  // Writing into the existing file would keep its 0644; the token has to end up in a file with the
  // tighter mode.
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(TokenStoreTest, FailedFallbackWriteIsTheError) {
  keychain_.refuse(kRefused);
  std::filesystem::create_directories(file() / "x");  // a folder in the way of the rename
  auto stored = store_token(keychain_, data(), account("https://a.example", 1), "secret-token");
  ASSERT_FALSE(stored);
  // This is the error of the rename, EISDIR on Linux, and not the keychain's "no bus".
  EXPECT_EQ(stored.error(), "Is a directory (os error 21)");
}

TEST_F(TokenStoreTest, DamagedFileReadsEmpty) {
  EXPECT_TRUE(load_token_file(data()).empty());
  // One bad part empties the whole result: trailing text, a top level that is no object, a value
  // that is no string, or no text.
  for (const char* text : {"{}x", "[]", R"({"a":1})", R"({"a":"b"} c)", "", "\"a\""}) {
    write_text(file(), text);
    EXPECT_TRUE(load_token_file(data()).empty()) << text;
  }
  write_text(file(), " {\"a\":\"b\"}\n");
  EXPECT_EQ(load_token_file(data()), (TokenMap{{"a", "b"}}));
  keychain_.refuse(kRefused);
  write_text(file(), "{}x");
  // A store over a damaged file succeeds and starts from an empty map.
  ASSERT_TRUE(store_token(keychain_, data(), account("https://a.example", 1), "t"));
  EXPECT_EQ(read_text(file()), R"({"a.example#1":"t"})");
}

TEST_F(TokenStoreTest, ForgetRemovesFromBothPlaces) {
  const Account a = account("https://a.example", 1);
  ASSERT_TRUE(store_token(keychain_, data(), a, "in-store"));
  write_text(file(), R"({"a.example#1":"x","b.example#2":"y"})");
  forget_token(keychain_, data(), a);
  EXPECT_TRUE(keychain_.items().empty());
  EXPECT_EQ(read_text(file()), R"({"b.example#2":"y"})");
  EXPECT_EQ(read_token(keychain_, data(), a).value(), std::nullopt);
}

TEST_F(TokenStoreTest, ForgetOfAnUnknownKeyWritesNothing) {
  write_text(file(), R"({ "b.example#2" : "y" })");
  // Replacing the file by a rename would change the inode, and a rewrite would lose the odd
  // spacing above.
  const auto inode = testing::inode_of(file());
  keychain_.refuse(kRefused);
  forget_token(keychain_, data(), account("https://a.example", 1));
  EXPECT_EQ(testing::inode_of(file()), inode);
  EXPECT_EQ(read_text(file()), R"({ "b.example#2" : "y" })");
  TempDir empty;
  forget_token(keychain_, empty.path(), account("https://a.example", 1));
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "file-sync-tokens.json"));
}

TEST_F(TokenStoreTest, ReadTokenReportsAStoreThatCannotBeAsked) {
  keychain_.refuse(kRefused);
  auto token = read_token(keychain_, data(), account("https://a.example", 1));
  // With no file entry to answer from, the refusal has to come back as an error; an empty optional
  // would read as "no token".
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, KeychainError::Kind::kNoStorageAccess);
}

}  // namespace
}  // namespace file_sync
