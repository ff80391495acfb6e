/*
 * Loads and saves the list that ties local paths to web file ids. Loading goes from path to text
 * to parsed list and turns each failure on the way into an empty list, while saving reports its
 * failures as text. Nothing is cached, so each load reads the disk again.
 */
#include "local_files/store.h"

#include "platform/fs.h"
#include "platform/unicode.h"

namespace local_files {

namespace json = platform::json;

// Far larger than any list of documents a person opens; keeps a damaged file from filling memory.
constexpr std::size_t kMaxStoreBytes = 64u << 20;

// Accepts whatever the json_record description of Remembered accepts; the fields are named there,
// not here.
std::expected<Remembered, json::ReadError> read_remembered(const json::Value& value) {
  return json::read<Remembered>(value);
}

std::optional<std::filesystem::path> local_files_store_path(const shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kStoreFileName;
}

std::vector<Remembered> parse_local_files_store(std::string_view text) {
  auto store = json::read_text<Store>(text);
  if (!store) return {};
  return std::move(store->files);
}

// A missing folder, an unreadable file and a damaged one all look like an empty list, so callers
// cannot tell them apart.
std::vector<Remembered> load_local_files_store(const shell::App& app) {
  auto path = local_files_store_path(app);
  if (!path) return {};
  auto text = platform::read_file(*path, kMaxStoreBytes);
  if (!text) return {};
  return parse_local_files_store(*text);
}

std::expected<std::string, std::string> local_files_store_text(const std::vector<Remembered>& files) {
  for (const Remembered& entry : files) {
    // One bad path refuses the whole list, rather than dropping that entry unnoticed.
    if (!platform::is_valid_utf8(entry.path.native())) return std::unexpected("path contains invalid UTF-8 characters");
  }
  return json::to_text(Store{files}, json::Style::kPretty);
}

std::expected<void, std::string> save_local_files_store(const std::filesystem::path& path,
                                                        const std::vector<Remembered>& files) {
  if (auto made = platform::create_dir_all(path.parent_path()); !made) {
    return std::unexpected(made.error().system_text());
  }
  // Built in full before the write, so a refused path leaves the existing file untouched, though
  // the folder may already have been created.
  auto text = local_files_store_text(files);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = platform::write_file_atomic(path, *text); !written) {
    return std::unexpected(written.error().system_text());
  }
  return {};
}

}  // namespace local_files
