#include "file_sync/settings/config.h"

#include "platform/fs.h"
#include "platform/unicode.h"

namespace file_sync {

namespace json = platform::json;

constexpr auto json_record(json::Tag<Account>) {
  return json::record<Account>(
      "Account", json::required("device_id", &Account::device_id),
      json::required("api_base", &Account::api_base),
      json::required("workspace_id", &Account::workspace_id),
      json::required("workspace_name", &Account::workspace_name),
      json::required("user_id", &Account::user_id),
      json::required("user_name", &Account::user_name), json::required("root", &Account::root),
      json::defaulted("paused", &Account::paused), json::defaulted("excluded", &Account::excluded),
      json::defaulted("conflict_label", &Account::conflict_label));
}

constexpr auto json_record(json::Tag<Config>) {
  return json::record<Config>("Config", json::defaulted("accounts", &Config::accounts));
}

namespace {

// Far above any real list of accounts; a bigger file is not ours.
constexpr std::size_t kMaxConfigBytes = 16 << 20;

}  // namespace

std::expected<std::vector<Account>, json::ReadError> read_accounts(const json::Value& value) {
  return json::read<std::vector<Account>>(value);
}

std::expected<Config, std::string> parse_config(std::string_view text) {
  auto config = json::read_text<Config>(text);
  if (!config) return std::unexpected(config.error().to_string());
  return std::move(*config);
}

std::vector<Account> load_accounts(const std::filesystem::path& data_dir) {
  auto text = platform::read_file(data_dir / kConfigFileName, kMaxConfigBytes);
  if (!text) return {};
  auto config = parse_config(*text);
  if (!config) return {};
  return std::move(config->accounts);
}

std::expected<std::string, platform::Error> config_text(const std::vector<Account>& accounts) {
  for (const Account& account : accounts) {
    if (!platform::is_valid_utf8(account.root.native())) {
      return std::unexpected(platform::make_error(platform::ErrorKind::kInvalidInput,
                                                  "path contains invalid UTF-8 characters"));
    }
  }
  return json::to_text(Config{accounts}, json::Style::kPretty);
}

std::expected<void, platform::Error> save_config(const std::filesystem::path& data_dir,
                                                 const std::vector<Account>& accounts) {
  // The text first: a root that cannot be written fails before anything on disk is touched.
  auto text = config_text(accounts);
  if (!text) return std::unexpected(text.error());
  if (auto made = platform::create_dir_all(data_dir); !made) return made;
  // A fresh temporary file (a stale one or a planted link is removed, never followed), flushed
  // and renamed over the old file: after a crash the file holds the old or the new list.
  const std::filesystem::path path = data_dir / kConfigFileName;
  return platform::write_file_atomic(path, *text, 0666, platform::fixed_temp_name(path));
}

}  // namespace file_sync
