// The per-device keys (tokens) of the file-sync accounts. A token lives in the system's secret
// store (platform/keychain.h) as the item of service "com.korvi.file-sync" whose account name is
// the token key; only when the store refuses it, in the fallback file file-sync-tokens.json in the
// data folder, readable by the user alone. Tokens are never logged, shown or written anywhere
// else; error texts never contain them.
//
// No lock of its own: the writers run inside commands on the main thread (file_sync_enable holds
// the `accounts` lock of SyncShared around store_token); the worker reads from its thread. The
// fallback file is replaced by a rename, so a reader never sees it half-written.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "file_sync/settings/config.h"
#include "platform/error.h"
#include "platform/keychain.h"

namespace file_sync {

inline constexpr std::string_view kKeychainService = "com.korvi.file-sync";
inline constexpr const char* kTokenFileName = "file-sync-tokens.json";

using TokenMap = std::map<std::string, std::string>;

// normalized_api_base of the account's api_base, "#", its device id in decimal.
std::string token_key(const Account& account);

// The secret-store item for a token key.
struct KeychainEntry {
  platform::Keychain* store = nullptr;
  std::string service;
  std::string account;

  std::expected<void, platform::KeychainError> set_password(std::string_view secret) const {
    return store->set_password(service, account, secret);
  }
  std::expected<std::string, platform::KeychainError> get_password() const {
    return store->get_password(service, account);
  }
  std::expected<void, platform::KeychainError> delete_password() const {
    return store->delete_password(service, account);
  }
};

std::expected<KeychainEntry, platform::KeychainError> keychain_entry(platform::Keychain& store,
                                                                     std::string_view key);

// Puts the token into the secret store; when the store fails in any way, into the fallback file
// instead (replacing an older value under the key). Fails only when that file cannot be written,
// with the system's text for the error (no path in it).
std::expected<void, std::string> store_token(platform::Keychain& store,
                                             const std::filesystem::path& data_dir,
                                             const Account& account, std::string_view token);

// Deletes the token from the secret store and from the fallback file (written only when it held
// the key). Never fails; what cannot be deleted stays.
void forget_token(platform::Keychain& store, const std::filesystem::path& data_dir,
                  const Account& account);

// The fallback file as a map; empty when it is missing, unreadable or anything but one JSON
// object of texts.
TokenMap load_token_file(const std::filesystem::path& data_dir);

// Writes the fallback file compact, as a new file of mode 0600 renamed over the old one, so that
// it never exists with looser permissions and never half-written.
std::expected<void, platform::Error> write_token_file(const std::filesystem::path& data_dir,
                                                      const TokenMap& tokens);

// The account's token from the fallback file, or, when the file holds none, from the secret store.
// None when neither holds it; the store's error when it could not be asked. The worker does not
// use it: it asks the secret store first and falls back to the file (read_account_token).
std::expected<std::optional<std::string>, platform::KeychainError> read_token(
    platform::Keychain& store, const std::filesystem::path& data_dir, const Account& account);

}  // namespace file_sync
