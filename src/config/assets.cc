/*
 * Unpacks Brotli data and answers lookups in the asset table. embedded_asset_table fills the table
 * with views of the embedded files, still compressed, and get unpacks an entry anew on each call,
 * so nothing is cached and lookups change no state.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <memory>

#include "config/embedded.h"

namespace config {
namespace {

constexpr std::string_view kHashedScript = "/bridge.js";

// Refuse to unpack beyond this; the real assets are a few kilobytes.
constexpr std::size_t kMaxUnpacked = 64u << 20;

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::uint8_t buffer[16384];
  for (;;) {
    std::size_t available_out = sizeof buffer;
    // Each round reuses the whole buffer, while next_in and available_in carry on from where the
    // decoder stopped.
    std::uint8_t* next_out = buffer;
    auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                                nullptr);
    // The decoder has moved next_out past what it wrote. This comes before the result is tested
    // because the final round can deliver bytes too.
    out.insert(out.end(), buffer, next_out);
    // Checked per round, so out exceeds the limit by at most one 16384-byte buffer.
    if (out.size() > kMaxUnpacked) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the data is not what we stored.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the input ended before the stream did
  }
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  auto entry = entries.find(path);
  if (entry == entries.end()) return std::nullopt;
  return brotli_decompress(entry->second);
}

std::vector<AssetTable::Entry> AssetTable::list() const {
  std::vector<Entry> out;
  // Each path is a view of a map key, so the list must not outlive the table.
  for (const auto& [path, bytes] : entries) out.push_back(Entry{path, bytes});
  return out;
}

std::vector<std::string> AssetTable::hashes_for(std::string_view path) const {
  std::vector<std::string> out = script_hashes;
  if (auto page = page_hashes.find(path); page != page_hashes.end()) {
    out.insert(out.end(), page->second.begin(), page->second.end());
  }
  return out;
}

AssetTable embedded_asset_table() {
  AssetTable table;
  for (const auto& file : embedded_page_assets()) {
    table.entries.emplace(std::string(file.path), file.bytes);
    if (file.path == kHashedScript) table.script_hashes.push_back("'sha256-" + std::string(file.sha256_base64) + "'");
  }
  return table;
}

}  // namespace config
