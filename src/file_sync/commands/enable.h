// Turning file sync on for one workspace (file_sync_enable) and the helpers it is built from. See
// commands.h for the context and the locking rules that all file-sync commands share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_sync/commands/commands.h"
#include "file_sync/settings/config.h"
#include "platform/error.h"
#include "platform/json.h"

namespace file_sync {

// The argument "config" of file_sync_enable, as the web application hands it over. `token` is the
// device's key: it is stored in the token store and nowhere else.
struct EnableConfig {
  std::string token;
  std::string api_base;
  std::int64_t device_id = 0;
  std::int64_t workspace_id = 0;
  std::string workspace_name;
  std::int64_t user_id = 0;
  std::string user_name;
  std::optional<std::string> conflict_label;  // absent or null: none
};

constexpr auto json_record(platform::json::Tag<EnableConfig>) {
  namespace json = platform::json;
  return json::record<EnableConfig>("EnableConfig", json::required("token", &EnableConfig::token),
                                    json::required("api_base", &EnableConfig::api_base),
                                    json::required("device_id", &EnableConfig::device_id),
                                    json::required("workspace_id", &EnableConfig::workspace_id),
                                    json::required("workspace_name", &EnableConfig::workspace_name),
                                    json::required("user_id", &EnableConfig::user_id),
                                    json::required("user_name", &EnableConfig::user_name),
                                    json::defaulted("conflict_label", &EnableConfig::conflict_label));
}

// Checks that the page may turn sync on for config.api_base and that the key looks like a
// file-sync key, picks (or keeps) the sync folder, stores the key, records the account in
// file-sync.json and the shared list (replacing the workspace's account of the same user in its
// place, keeping its folder and excluded folders), resets its status, brings the login item in
// step and wakes the worker. Holds `accounts` from the copy of the list until the shared list is
// replaced; a failed write of file-sync.json leaves the list and the file as they were.
CommandResult file_sync_enable(const CommandContext& ctx, const EnableConfig& config);

// The four bytes that begin every file-sync key: three lower-case ASCII letters and "_".
std::string_view sync_key_prefix();

// True when `token` is 4 to 200 bytes long and begins with the key prefix (byte for byte).
bool is_sync_key(std::string_view token);

// The folder for a new account: home/Korvi/<workspace name>, else "<name> (<user name>)", else
// "<stem> (n)<extension>" for n = 2..9999, else "<stem> (<process_id>)<extension>". A candidate is
// taken when it equals (component by component) the root of any account in `accounts`; the disk is
// not looked at.
std::filesystem::path sync_root_for(const std::filesystem::path& home, const std::vector<Account>& accounts,
                                    const EnableConfig& config, long process_id);

// The text without the "/" characters at its end.
std::string_view trim_trailing_slashes(std::string_view text);

// The label when it has a character that is not white space and is under 60 bytes; else none.
std::optional<std::string> usable_conflict_label(const std::optional<std::string>& label);

// "{folder}: {system text}", the system text as the page gets it for any failed file operation
// ("Not a directory (os error 20)").
std::string folder_error_text(const std::filesystem::path& folder, const platform::Error& error);

}  // namespace file_sync
