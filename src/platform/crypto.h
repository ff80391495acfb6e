// SHA-256 and Base64. Sha256 is a plain object for one thread at a time; the free functions are
// pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256: feed pieces with update(), then finish() once. After finish() the hasher
// starts over, as if newly made.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of all of `bytes`.
Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal text of the bytes, two digits each: 64 digits for a SHA-256 digest.
std::string hex_digest(std::span<const std::uint8_t> bytes);

// hex_digest(sha256(bytes)).
std::string sha256_hex(std::string_view bytes);

// Base64 with the standard alphabet and "=" padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of a Base64 text with the standard alphabet and padding. Anything else (white space,
// the URL-safe alphabet, missing or extra padding, stray bits in the last character) is an error
// of kind kInvalidInput.
std::expected<std::string, Error> base64_decode(std::string_view text);

}  // namespace platform
