/*
 * Reads a PNG's size from the start of its bytes without decoding pixels, and returns it with a
 * copy of the whole input. Each refusal is built by not_png, so callers see one error kind.
 */
#include "shell/tray.h"

#include <algorithm>
#include <array>

namespace shell {

namespace {

// Most significant byte first, as PNG stores integers: 00 00 01 00 gives 256. The caller must pass
// at least four bytes.
std::uint32_t big_endian_u32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

platform::Error not_png(std::string message) {
  return platform::make_error(platform::ErrorKind::kInvalidInput, std::move(message), "read PNG image");
}

}  // namespace

std::expected<Image, platform::Error> read_png_header(std::span<const std::uint8_t> png) {
  static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the first chunk: length, "IHDR", width, height.
  if (png.size() < 8 + 8 + 13 + 4) return std::unexpected(not_png("too short for a PNG"));
  if (!std::equal(kSignature.begin(), kSignature.end(), png.begin())) {
    return std::unexpected(not_png("no PNG signature"));
  }
  auto chunk = png.subspan(8);
  if (big_endian_u32(chunk.subspan(0, 4)) != 13 || chunk[4] != 'I' || chunk[5] != 'H' || chunk[6] != 'D' ||
      chunk[7] != 'R') {
    return std::unexpected(not_png("the first chunk is not the image header"));
  }
  std::uint32_t width = big_endian_u32(chunk.subspan(8, 4));
  std::uint32_t height = big_endian_u32(chunk.subspan(12, 4));
  // Checked while still unsigned, so the casts below cannot turn negative: 65536 passes, 65537 is
  // refused.
  if (width == 0 || height == 0 || width > 1u << 16 || height > 1u << 16) {
    return std::unexpected(not_png("the image size is out of range"));
  }
  Image image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.png.assign(png.begin(), png.end());
  return image;
}

}  // namespace shell
