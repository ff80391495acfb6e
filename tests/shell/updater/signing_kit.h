// Minisign key pairs and signatures made at test time with the minisign tool, in a temporary
// folder that goes away with the kit: the configured key form (Base64 of the public-key file), a
// second key pair for "signed with another key", and signatures with and without the prehash.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "file_sync/settings/test_files.h"
#include "platform/crypto.h"

namespace test_support {

class SigningKit {
 public:
  SigningKit() : dir_(temp_.path()) {
    ok_ = run("minisign -G -W -p " + q(dir_ / "key.pub") + " -s " + q(dir_ / "key.sec")) &&
          run("minisign -G -W -p " + q(dir_ / "other.pub") + " -s " + q(dir_ / "other.sec"));
    if (ok_) {
      pubkey_ = platform::base64_encode(read(dir_ / "key.pub"));
      other_pubkey_ = platform::base64_encode(read(dir_ / "other.pub"));
    }
  }
  ~SigningKit() = default;
  SigningKit(const SigningKit&) = delete;
  SigningKit& operator=(const SigningKit&) = delete;

  // False when the tool is missing or failed; the kit's values are then empty.
  bool ok() const { return ok_; }
  const std::string& pubkey() const { return pubkey_; }
  const std::string& other_pubkey() const { return other_pubkey_; }

  // The signature file's text for `package`: "ED" (BLAKE2b-512 prehash) unless `legacy` ("Ed").
  std::string sign(std::string_view package, bool legacy = false, bool other_key = false,
                   std::string_view trusted_comment = "timestamp:1766700000\tfile:korvi") {
    const auto file = dir_ / ("package-" + std::to_string(++count_));
    file_sync::testing::write_text(file, std::string(package));
    const auto signature = file.string() + ".minisig";
    const bool signed_ok = run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " +
                               q(dir_ / (other_key ? "other.sec" : "key.sec")) + " -m " + q(file) + " -x " +
                               q(std::filesystem::path(signature)) + " -t " + quote(trusted_comment));
    return signed_ok ? read(signature) : std::string();
  }

 private:
  static std::string q(const std::filesystem::path& path) { return quote(path.string()); }
  static std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static bool run(const std::string& command) {
    return std::system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0;
  }
  static std::string read(const std::filesystem::path& path) { return file_sync::testing::read_text(path); }

  file_sync::testing::TempDir temp_;
  std::filesystem::path dir_;
  bool ok_ = false;
  std::string pubkey_;
  std::string other_pubkey_;
  int count_ = 0;
};

// Tests that share one kit, made once per suite.
class SigningKitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kit_ = new SigningKit(); }
  static void TearDownTestSuite() {
    delete kit_;
    kit_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(kit_->ok()) << "the minisign tool is needed (scripts/install-deps)"; }

  static inline SigningKit* kit_ = nullptr;
};

}  // namespace test_support
