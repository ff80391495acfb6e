/*
 * Parses a minisign public key and checks a package against a minisign signature. Both inputs are
 * peeled in the same way: Base64 to text, text to lines, and the key or signature line from Base64
 * to bytes of an exact length. Those length checks come before any fixed offset is read or
 * libsodium is called. Verification then goes from the key id to the package signature and last to
 * the global signature, and the first mismatch ends it with an error.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/crypto.h"

namespace shell::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// 2 + 8 + 64 = 74 bytes: algorithm, key id, signature. The key line below has the same layout with
// a 32-byte key, 42 bytes in all.
constexpr std::size_t kSignatureLineBytes = 2 + 8 + crypto_sign_BYTES;
constexpr std::size_t kKeyLineBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;

// The static makes the first caller initialise the library while concurrent callers wait for the
// result. sodium_init returns 1 when it was already initialised, so only a negative value is a
// failure.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The text's lines, each without its line feed (and a carriage return before it); a final line
// feed ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, whose owner must outlive them. "a\r\nb\n" gives "a" and "b";
  // "a\n\n" gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode(std::string_view base64) {
  auto bytes = platform::base64_decode(base64);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// libsodium reads crypto_sign_BYTES from `signature` without knowing its length, so callers must
// have checked the size.
bool ed25519_verify(std::string_view signature, std::string_view message, const MinisignKey& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.public_key.data()) == 0;
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view base64_key_file) {
  if (base64_key_file.empty()) return std::unexpected(std::string("no updater public key is configured"));
  auto file = decode(base64_key_file);
  if (!file) return std::unexpected(std::string("the updater public key is not Base64"));
  auto lines = split_lines(*file);
  // Exactly two lines: one final line feed is accepted, but an extra blank line makes three and is
  // refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string("the updater public key is not a minisign public-key file"));
  }
  auto line = decode(lines[1]);
  if (!line || line->size() != kKeyLineBytes) {
    return std::unexpected(std::string("the updater public key's key line is malformed"));
  }
  if (line->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("the updater public key is not an Ed25519 minisign key"));
  }
  MinisignKey key;
  // The size check above guarantees 42 bytes, so bytes 2 to 9 are the key id and 10 to 41 the key.
  std::memcpy(key.key_id.data(), line->data() + 2, key.key_id.size());
  std::memcpy(key.public_key.data(), line->data() + 10, key.public_key.size());
  return key;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                 std::string_view data) {
  auto fail = [](std::string_view why) { return std::unexpected("signature verification failed: " + std::string(why)); };
  if (!sodium_ready()) return fail("the crypto library could not be initialised");

  std::string text(signature);
  // The plain text form is recognised by its first line; anything else has to decode as Base64 to
  // that text.
  if (!signature.starts_with(kUntrustedPrefix)) {
    auto decoded = decode(signature);
    if (!decoded) return fail("the signature is neither a minisign signature nor its Base64");
    text = std::move(*decoded);
  }
  // `lines` views `text`, so `text` must not change from here on.
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the signature is not a whole minisign signature");
  }
  auto signature_line = decode(lines[1]);
  if (!signature_line || signature_line->size() != kSignatureLineBytes) {
    return fail("the signature line is malformed");
  }
  auto global_signature = decode(lines[3]);
  if (!global_signature || global_signature->size() != crypto_sign_BYTES) {
    return fail("the global signature line is malformed");
  }

  const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("unsupported signature algorithm");
  // Comparing ids first tells a wrong key apart from a changed package. The cast matters where
  // char is signed: byte 0x80 would otherwise compare as -128 against 128.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature_line->begin() + 2,
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return fail("the package was signed with another key (the key ids differ)");
  }
  const std::string_view package_signature = std::string_view(*signature_line).substr(10);

  // For "ED" the signed message is the 64-byte unkeyed hash, not the package itself.
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    std::string_view hashed(reinterpret_cast<const char*>(hash.data()), hash.size());
    if (!ed25519_verify(package_signature, hashed, key)) return fail("the package does not match its signature");
  } else if (!ed25519_verify(package_signature, data, key)) {
    return fail("the package does not match its signature");
  }

  // Rebuilds the message of the global signature: the 64 raw signature bytes, then the comment
  // without its prefix or line ending. An edited comment fails here even when the package matched.
  std::string signed_comment(package_signature);
  signed_comment += lines[2].substr(kTrustedPrefix.size());
  if (!ed25519_verify(*global_signature, signed_comment, key)) {
    return fail("the trusted comment does not match its global signature");
  }
  return {};
}

}  // namespace shell::updater
