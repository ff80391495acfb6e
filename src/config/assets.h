// The asset table: the files that the shell serves on its own local origin, stored
// Brotli-compressed, with the content-security hashes that apply to its pages. Built once from
// the embedded data and read-only afterwards; every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

class AssetTable {
 public:
  struct Entry {
    std::string_view path;
    std::span<const std::uint8_t> compressed;  // constant data of the program
  };

  // Keys are compared as exact, case-sensitive texts.
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> entries;
  std::vector<std::string> script_hashes;  // apply to every page
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;

  // The first of the table's four operations, called once when the application is set up (then
  // get, list and hashes_for). Nothing to get ready: the entries are constant data.
  void prepare() const {}

  // The unpacked bytes of the entry `path` ("/index.html"); nothing for a path that the table
  // lacks, or whose stored bytes do not unpack.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  // Every entry, in path order.
  std::vector<Entry> list() const;

  // The hash texts for the page `path`: every script hash, then the page's own (none here).
  std::vector<std::string> hashes_for(std::string_view path) const;
};

// The table of the embedded page assets, "/bridge.js" and "/index.html", with the script hash
// "'sha256-<Base64 of the unpacked bridge.js>'".
AssetTable embedded_asset_table();

// The Brotli decoder, for the table and its tests.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace config
