// Minisign signatures, checked with Ed25519 (libsodium). Pure functions, safe on any thread.
//
// A public key is the Base64 text of a minisign public-key file (an untrusted comment line, then
// the Base64 of the algorithm "Ed", an 8-byte key id and the 32-byte key). A signature is the
// minisign signature file: an untrusted comment line; the Base64 of the algorithm, the key id and
// the 64-byte signature; a "trusted comment: " line; the Base64 of the global signature over the
// signature and the trusted comment. The algorithm "Ed" signs the data itself, "ED" its BLAKE2b-512
// hash. Errors name what failed and never quote the key or the signature.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace shell::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key from its configured form: Base64 of the two-line public-key file.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view base64_key_file);

// Checks `data` against `signature`, which is the signature file's text or the Base64 of it.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                 std::string_view data);

}  // namespace shell::updater
