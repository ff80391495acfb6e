/*
 * Checks SHA-256, in one call and in pieces, its hexadecimal form, and Base64 in both directions.
 * Hashes are compared with published digests and then with each other, while Base64 is held to one
 * accepted spelling for each byte string.
 */
#include "platform/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The 56-byte input is one where the padding no longer fits the same 64-byte block, and the
// million letters run through many blocks.
TEST(CryptoTest, Sha256KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  for (const Case& c : {
           Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           Case{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size();
  }
}

// One hasher serves every round, so finish must leave it ready for a new message; leftover state
// would spoil the next digest.
TEST(CryptoTest, StreamingMatchesOneShotAndRestartsAfterFinish) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
  const Sha256Digest whole = sha256(data);
  Sha256 hasher;
  // The splits lie around the 64-byte block edge, and 0 and 300 make one of the two updates empty.
  for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 299u, 300u}) {
    hasher.update(std::string_view(data).substr(0, split));
    hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()) + split,
                                                data.size() - split));
    EXPECT_EQ(hasher.finish(), whole) << split;
  }
  Sha256 moved = std::move(hasher);
  moved.update("abc");
  EXPECT_EQ(hex_digest(moved.finish()), sha256_hex("abc"));
}

// Bytes below 0x10 keep their leading zero, so 0x0f becomes 0f.
TEST(CryptoTest, HexDigestIsLowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_digest(bytes), "000fa0ff");
  EXPECT_EQ(hex_digest({}), "");
  EXPECT_EQ(hex_digest(sha256("x")).size(), 64u);
}

TEST(CryptoTest, Base64RoundTripsStandardVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  for (const Case& c : {
           Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
           Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
           Case{std::string("\xfb\xff\x00", 3), "+/8A"},  // the two alphabet letters beyond 0-9
       }) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// Padding must be exact and its unused bits zero. In Zh== the h stands for 33, binary 100001,
// whose last four bits would be lost; Zg== is the accepted form.
TEST(CryptoTest, Base64RejectsAnythingButCanonicalText) {
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zm9v\n", " Zm9v", "Zm-_", "Zh==", "Zm9=", "====", "Z===",
                               "Zg==Zg==", "Zm9vY===", "Zm\x80v"}) {
    auto decoded = base64_decode(bad);
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_EQ(decoded.error().kind, ErrorKind::kInvalidInput);
  }
}

}  // namespace
}  // namespace platform
