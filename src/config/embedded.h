// Files of assets/ embedded into the program when it is built (see tools/embed_assets.cc): the
// page assets stored Brotli-compressed, the default window icon as raw pixels. Constant data with
// static storage; safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace config {

struct EmbeddedFile {
  std::string_view path;              // "/bridge.js"
  std::span<const std::uint8_t> bytes;  // as stored: Brotli-compressed or raw
  std::size_t unpacked_size = 0;
  std::string_view sha256_base64;  // of the unpacked bytes, standard Base64 with padding
};

// "/bridge.js" and "/index.html", Brotli-compressed, in path order.
std::span<const EmbeddedFile> embedded_page_assets();

// The default window icon: 32 x 32 pixels, 8-bit RGBA, rows from the top; stored raw.
std::span<const EmbeddedFile> embedded_icons();

// The shell's page API scripts (assets/page_api/<service>.js), stored raw, each under its
// service's name ("core", "notification", ...), in name order.
std::span<const EmbeddedFile> embedded_page_api_scripts();

// The shell's own scripts (assets/shell/<name>.js), stored raw, each under its name ("frames").
std::span<const EmbeddedFile> embedded_shell_scripts();

}  // namespace config
