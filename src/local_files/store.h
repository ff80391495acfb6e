// local-files.json in the application data folder: which local file became which web file, so that
// a document opened again is uploaded under its old web file id. Read by open_local_documents,
// rewritten whole by local_file_bind. Written to a temporary file that is renamed over the old one,
// so a reader on another thread sees the old list or the new one, never a part. Any thread; no
// lock of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "shell/shell.h"

namespace local_files {

struct Remembered {
  std::filesystem::path path;  // exactly as it was handed to the application
  std::uint64_t file_id = 0;

  friend bool operator==(const Remembered&, const Remembered&) = default;
};

constexpr auto json_record(platform::json::Tag<Remembered>) {
  namespace json = platform::json;
  return json::record<Remembered>("Remembered", json::required("path", &Remembered::path),
                                  json::required("file_id", &Remembered::file_id));
}

struct Store {
  std::vector<Remembered> files;
};

constexpr auto json_record(platform::json::Tag<Store>) {
  namespace json = platform::json;
  return json::record<Store>("Store", json::required("files", &Store::files));
}

inline constexpr const char* kStoreFileName = "local-files.json";

// The JSON reader of one Remembered (an object, or the array [path, file_id]).
std::expected<Remembered, platform::json::ReadError> read_remembered(const platform::json::Value& value);

// The path of local-files.json, or none when the application data folder cannot be worked out.
std::optional<std::filesystem::path> local_files_store_path(const shell::App& app);

// The remembered list of `text`; empty for anything that is not a valid store.
std::vector<Remembered> parse_local_files_store(std::string_view text);

// The remembered list on disk; empty when the file is missing, unreadable or invalid. Never fails.
std::vector<Remembered> load_local_files_store(const shell::App& app);

// The text written to the file: pretty JSON, two-space indent, no final line feed. Fails with
// "path contains invalid UTF-8 characters" for a path that is not UTF-8.
std::expected<std::string, std::string> local_files_store_text(const std::vector<Remembered>& files);

// Writes the list to `path` (its folder created when missing) through a temporary file renamed over
// the old one. The error is the text the page gets.
std::expected<void, std::string> save_local_files_store(const std::filesystem::path& path,
                                                        const std::vector<Remembered>& files);

}  // namespace local_files
