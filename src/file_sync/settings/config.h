// The accounts file `file-sync.json` in the application data folder: the list of accounts, one
// per synced workspace. Read once at start-up into SyncShared (shared.h) and written whole, from a
// changed copy of the list, by whoever changes it while holding the `accounts` lock. Nothing here
// takes a lock; all functions may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace file_sync {

// One synced workspace of one user on this computer.
struct Account {
  std::int64_t device_id = 0;
  std::string api_base;  // without trailing "/"
  std::int64_t workspace_id = 0;
  std::string workspace_name;
  std::int64_t user_id = 0;
  std::string user_name;
  std::filesystem::path root;  // the sync folder
  bool paused = false;
  std::vector<std::int64_t> excluded;         // top-level folder ids that are not synced
  std::optional<std::string> conflict_label;  // none: the default label

  friend bool operator==(const Account&, const Account&) = default;
};

// The root record of the accounts file.
struct Config {
  std::vector<Account> accounts;

  friend bool operator==(const Config&, const Config&) = default;
};

inline constexpr const char* kConfigFileName = "file-sync.json";

// Reads the value of "accounts": an array of accounts (objects or arrays of their values).
std::expected<std::vector<Account>, platform::json::ReadError> read_accounts(
    const platform::json::Value& value);

// Reads the text of an accounts file strictly: a Config object or array, white space around it.
// The error is the reader's text ("missing field `root`", ...); it is never shown to anyone.
std::expected<Config, std::string> parse_config(std::string_view text);

// The start-up read: the accounts of `data_dir`/file-sync.json, or none when the file is missing,
// unreadable or invalid in any way. Never fails and reports nothing.
std::vector<Account> load_accounts(const std::filesystem::path& data_dir);

// The exact text save_config writes: pretty JSON with a two-space indent, no final newline.
// Fails with "path contains invalid UTF-8 characters" for a root that is not UTF-8.
std::expected<std::string, platform::Error> config_text(const std::vector<Account>& accounts);

// Writes `data_dir`/file-sync.json (creating the folder) through a temporary file beside it that
// is renamed over the old one, so the file always holds the old or the new list. On failure the
// old file is untouched and the caller keeps its list.
std::expected<void, platform::Error> save_config(const std::filesystem::path& data_dir,
                                                 const std::vector<Account>& accounts);

}  // namespace file_sync
