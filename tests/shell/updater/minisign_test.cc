/*
 * Runs the minisign key parser and verifier on keys and signatures that the minisign tool makes at
 * test time. The tests share the suite's kit: they parse its public key first, then pass good or
 * altered signature text to the verifier. Refusals are matched on part of their error text, so a
 * refusal for the wrong reason fails as well.
 */
#include "shell/updater/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto.h"
#include "shell/updater/signing_kit.h"

namespace shell::updater {
namespace {

using ::testing::HasSubstr;

using MinisignTest = test_support::SigningKitTest;

// Replaces line `index` (0-based) of a signature file with `line`.
std::string with_line(const std::string& signature, std::size_t index, std::string_view line) {
  // An index past the last line gives the lines back unchanged.
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; start < signature.size(); ++i) {
    std::size_t end = signature.find('\n', start);
    out += i == index ? std::string(line) : signature.substr(start, end - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}

TEST_F(MinisignTest, VerifiesBothAlgorithmsInTextAndBase64Form) {
  const std::string package = "the new executable\n";
  auto key = parse_minisign_key(kit_->pubkey());
  ASSERT_TRUE(key) << key.error();
  for (bool legacy : {false, true}) {
    const std::string signature = kit_->sign(package, legacy);
    ASSERT_THAT(signature, HasSubstr(legacy ? "untrusted comment" : "trusted comment"));
    EXPECT_TRUE(verify_minisign(*key, signature, package)) << "legacy " << legacy;
    // The whole signature file as Base64 is the form in which an update document carries it.
    EXPECT_TRUE(verify_minisign(*key, platform::base64_encode(signature), package)) << "legacy " << legacy;
  }
}

TEST_F(MinisignTest, RefusesWhatDoesNotVerify) {
  const std::string package = "the new executable\n";
  auto key = parse_minisign_key(kit_->pubkey());
  ASSERT_TRUE(key) << key.error();
  const std::string prehashed = kit_->sign(package);
  const std::string legacy = kit_->sign(package, true);
  // The third argument picks the kit's second key pair. The package is the same, so only the key
  // differs.
  const std::string other = kit_->sign(package, false, true);

  struct Case {
    const char* name;
    std::string signature;
    std::string package;
    const char* error;
  };
  const Case cases[] = {
      {"tampered package (prehashed)", prehashed, package + "x", "the package does not match its signature"},
      {"tampered package (legacy)", legacy, "The new executable\n", "the package does not match its signature"},
      {"another key", other, package, "signed with another key"},
      {"tampered trusted comment", with_line(prehashed, 2, "trusted comment: timestamp:1\tfile:evil"), package,
       "the trusted comment does not match its global signature"},
      {"truncated after two lines", prehashed.substr(0, prehashed.find("\ntrusted comment: ") + 1),
       package, "not a whole minisign signature"},
      {"truncated signature line", with_line(prehashed, 1, "RUQLX2Ny3Hx6ECdpzd1j"), package,
       "signature line is malformed"},
      {"unknown algorithm", with_line(prehashed, 1, platform::base64_encode("Xx" + std::string(72, 'a'))), package,
       "unsupported signature algorithm"},
      {"neither text nor Base64", "not a signature", package, "neither a minisign signature nor its Base64"},
      {"empty", "", package, "not a whole minisign signature"},
  };
  for (const auto& c : cases) {
    auto verified = verify_minisign(*key, c.signature, c.package);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_THAT(verified.error(), HasSubstr("signature verification failed: ")) << c.name;
    EXPECT_THAT(verified.error(), HasSubstr(c.error)) << c.name;
  }
}

TEST_F(MinisignTest, ReadsOnlyAWholeEd25519PublicKeyFile) {
  auto key = parse_minisign_key(kit_->pubkey());
  ASSERT_TRUE(key) << key.error();
  auto file = platform::base64_decode(kit_->pubkey());
  ASSERT_TRUE(file);
  // The key line is 56 Base64 characters, which decode to 42 bytes: 2 of algorithm, 8 of key id
  // and 32 of key.
  const std::string key_line = file->substr(file->find('\n') + 1, 56);
  auto raw = platform::base64_decode(key_line);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(key->key_id.begin(), key->key_id.end()), raw->substr(2, 8));

  const std::string comment = "untrusted comment: minisign public key 0\n";
  // The cases fail one step later each time. Cutting the key line to 40 characters leaves 30 bytes
  // instead of 42, while "Xy" replaces just the algorithm and keeps the length right.
  const std::pair<std::string, const char*> bad[] = {
      {"", "no updater public key is configured"},
      {"RWQ not base64!", "not Base64"},
      {platform::base64_encode(key_line + "\n"), "not a minisign public-key file"},
      {platform::base64_encode(comment + key_line.substr(0, 40) + "\n"), "key line is malformed"},
      {platform::base64_encode(comment + platform::base64_encode("Xy" + raw->substr(2)) + "\n"), "not an Ed25519"},
  };
  for (const auto& [text, error] : bad) {
    auto parsed = parse_minisign_key(text);
    ASSERT_FALSE(parsed) << error;
    EXPECT_THAT(parsed.error(), HasSubstr(error));
  }
}

}  // namespace
}  // namespace shell::updater
