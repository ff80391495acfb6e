/*
 * Keeps one secret text per account under a key built from its service host and device id, in the
 * system's secret store or in a JSON file used when the store refuses. Storing tries the store
 * first and touches the file only after a failure, while reading looks in the file first. Changes
 * to the file load the whole map, alter one key and write the map back, so the other accounts'
 * entries are carried along. Nothing here locks, so callers must keep two such changes from
 * overlapping.
 */
#include "file_sync/settings/token_store.h"

#include "file_sync/settings/origins.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace file_sync {
namespace {

namespace json = platform::json;

constexpr std::size_t kMaxTokenFileBytes = 4 << 20;

std::filesystem::path token_file(const std::filesystem::path& data_dir) {
  return data_dir / kTokenFileName;
}

}  // namespace

std::string token_key(const Account& account) {
  return normalized_api_base(account.api_base) + "#" + std::to_string(account.device_id);
}

std::expected<KeychainEntry, platform::KeychainError> keychain_entry(platform::Keychain& store,
                                                                     std::string_view key) {
  // Only fills in the names without asking the store, which is borrowed and must outlive the
  // entry.
  return KeychainEntry{&store, std::string(kKeychainService), std::string(key)};
}

std::expected<void, std::string> store_token(platform::Keychain& store,
                                             const std::filesystem::path& data_dir,
                                             const Account& account, std::string_view token) {
  const std::string key = token_key(account);
  if (auto entry = keychain_entry(store, key); entry && entry->set_password(token)) return {};
  // The store's error says nothing the user can act on; the file serves instead.
  TokenMap tokens = load_token_file(data_dir);
  tokens[key] = std::string(token);
  if (auto written = write_token_file(data_dir, tokens); !written) {
    // The system's text alone: the answer reaches the page, which has no business with our paths.
    return std::unexpected(written.error().system_text());
  }
  return {};
}

void forget_token(platform::Keychain& store, const std::filesystem::path& data_dir,
                  const Account& account) {
  const std::string key = token_key(account);
  // The result is dropped so that a store failure does not keep the file's copy from being
  // removed.
  if (auto entry = keychain_entry(store, key)) (void)entry->delete_password();
  TokenMap tokens = load_token_file(data_dir);
  if (tokens.erase(key) == 0) return;
  (void)write_token_file(data_dir, tokens);
}

TokenMap load_token_file(const std::filesystem::path& data_dir) {
  auto text = platform::read_file(token_file(data_dir), kMaxTokenFileBytes);
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return {};
  TokenMap tokens;
  for (const json::Member& member : *value->as_object()) {
    const std::string* token = member.value.as_string();
    // One value that is not a text discards the whole map: {"a":"x","b":1} gives an empty map, not
    // just "a".
    if (!token) return {};
    tokens.insert_or_assign(member.name, *token);
  }
  return tokens;
}

std::expected<void, platform::Error> write_token_file(const std::filesystem::path& data_dir,
                                                      const TokenMap& tokens) {
  if (auto made = platform::create_dir_all(data_dir); !made) return made;
  // Created anew with 0600 (the mask can only narrow it) and renamed over the old file: an older
  // file with looser permissions is replaced, not reused.
  const std::filesystem::path path = token_file(data_dir);
  return platform::write_file_atomic(path, json::to_text(tokens), 0600, platform::fixed_temp_name(path));
}

std::expected<std::optional<std::string>, platform::KeychainError> read_token(
    platform::Keychain& store, const std::filesystem::path& data_dir, const Account& account) {
  const std::string key = token_key(account);
  TokenMap tokens = load_token_file(data_dir);
  if (auto it = tokens.find(key); it != tokens.end()) return it->second;
  auto entry = keychain_entry(store, key);
  if (!entry) return std::unexpected(entry.error());
  auto secret = entry->get_password();
  if (secret) return std::optional<std::string>(std::move(*secret));
  // A missing item is an answer, not a failure, so callers can tell "no token" from "the store
  // could not be asked".
  if (secret.error().kind == platform::KeychainError::Kind::kNoEntry) return std::nullopt;
  return std::unexpected(secret.error());
}

}  // namespace file_sync
