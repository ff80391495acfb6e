/*
 * Turns sync on for one workspace in two stages: checks that touch nothing, then changes made on a
 * private copy of the account list. The page's origin and the form of the key are checked first.
 * Under the `accounts` lock the sync folder is chosen and created, the key is stored and the list
 * is written to disk, and only then does the copy replace the shared list. Resetting the status,
 * the login item and waking the worker follow once that lock is released.
 */
#include "file_sync/commands/enable.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "file_sync/names/names.h"
#include "file_sync/settings/login_item.h"
#include "file_sync/settings/origins.h"
#include "file_sync/settings/shared.h"
#include "file_sync/settings/token_store.h"
#include "platform/fs.h"
#include "platform/unicode.h"

#ifndef KORVI_SYNC_KEY_PREFIX
#error "KORVI_SYNC_KEY_PREFIX must be set by the build"
#endif

namespace file_sync {
namespace {

constexpr std::string_view kKeyPrefix = KORVI_SYNC_KEY_PREFIX;

// Being constexpr, this runs in the static_assert below, so a build with a malformed prefix stops
// at compile time.
constexpr bool is_key_prefix_form(std::string_view prefix) {
  if (prefix.size() != 4 || prefix[3] != '_') return false;
  return std::all_of(prefix.begin(), prefix.begin() + 3, [](char c) { return c >= 'a' && c <= 'z'; });
}
static_assert(is_key_prefix_form(kKeyPrefix), "the key prefix is three lower-case ASCII letters and \"_\"");

constexpr std::size_t kMinKeyBytes = 4;
constexpr std::size_t kMaxKeyBytes = 200;
constexpr std::size_t kMaxConflictLabelBytes = 59;
constexpr int kLastNumberedCandidate = 9999;

constexpr std::string_view kForeignPageText = "This page cannot turn on file sync.";
constexpr std::string_view kNotAKeyText = "Not a file sync key.";

bool root_taken(const std::vector<Account>& accounts, const std::filesystem::path& candidate) {
  const auto names = platform::path_names(candidate);
  return std::any_of(accounts.begin(), accounts.end(),
                     [&](const Account& account) { return platform::path_names(account.root) == names; });
}

}  // namespace

std::string_view sync_key_prefix() { return kKeyPrefix; }

// Sizes are in bytes, and both limits are inclusive. The lower limit equals the prefix's own
// length.
bool is_sync_key(std::string_view token) {
  return token.size() >= kMinKeyBytes && token.size() <= kMaxKeyBytes && token.starts_with(kKeyPrefix);
}

// With "Team" taken and a user called Ann, the candidates run "Team", "Team (Ann)", "Team (2)",
// "Team (3)" and so on. The number goes before the extension, so that the extension stays at the
// end of the name.
std::filesystem::path sync_root_for(const std::filesystem::path& home, const std::vector<Account>& accounts,
                                    const EnableConfig& config, long process_id) {
  const std::filesystem::path base = home / "Korvi";
  const std::string first = local_name_for(platform::trim_white_space(config.workspace_name));

  std::filesystem::path candidate = base / first;
  if (!root_taken(accounts, candidate)) return candidate;

  candidate = base / local_name_for(fmt::format("{} ({})", first, platform::trim_white_space(config.user_name)));
  if (!root_taken(accounts, candidate)) return candidate;

  const auto [stem, extension] = split_extension(first);
  for (int n = 2; n <= kLastNumberedCandidate; ++n) {
    candidate = base / cap_name(fmt::format("{} ({}){}", stem, n, extension));
    if (!root_taken(accounts, candidate)) return candidate;
  }
  // Reached only when all the numbered names are taken; this last name is returned without being
  // compared with the list.
  return base / cap_name(fmt::format("{} ({}){}", stem, process_id, extension));
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Trimming serves only the test for blankness: the size is measured on the whole label, which is
// returned with its outer white space.
std::optional<std::string> usable_conflict_label(const std::optional<std::string>& label) {
  if (!label || platform::trim_white_space(*label).empty() || label->size() > kMaxConflictLabelBytes)
    return std::nullopt;
  return label;
}

std::string folder_error_text(const std::filesystem::path& folder, const platform::Error& error) {
  return fmt::format("{}: {}", platform::lossy_utf8(folder.native()), error.system_text());
}

CommandResult file_sync_enable(const CommandContext& ctx, const EnableConfig& config) {
  auto page = page_origin(ctx.page_url);
  if (!page) return std::unexpected(std::move(page.error()));
  // The page's origin is checked before the key is looked at, so a page of another service learns
  // nothing about it.
  if (!api_base_belongs_to_page(config.api_base, *page)) return std::unexpected(std::string(kForeignPageText));
  if (!is_sync_key(config.token)) return std::unexpected(std::string(kNotAKeyText));

  SyncShared& shared = ctx.shared;
  {
    auto accounts = shared.accounts.lock();
    std::vector<Account> copy = *accounts;

    // Found by the api_base as given, before its trailing slashes are cut.
    const auto existing = std::find_if(copy.begin(), copy.end(), [&](const Account& account) {
      return same_origin(account.api_base, config.api_base) && account.workspace_id == config.workspace_id;
    });
    // Refused before the folder, the key store or the list is touched, so the other user's account
    // stays as it is.
    if (existing != copy.end() && existing->user_id != config.user_id)
      return std::unexpected(fmt::format("{} already syncs this workspace on this computer.", existing->user_name));

    const std::filesystem::path root = existing != copy.end()
                                           ? existing->root
                                           : sync_root_for(shared.home_dir, copy, config, static_cast<long>(::getpid()));
    if (auto made = platform::create_dir_all(root); !made) return std::unexpected(folder_error_text(root, made.error()));

    Account account;
    account.device_id = config.device_id;
    account.api_base = std::string(trim_trailing_slashes(config.api_base));
    account.workspace_id = config.workspace_id;
    account.workspace_name = config.workspace_name;
    account.user_id = config.user_id;
    account.user_name = config.user_name;
    account.root = root;
    // Turning sync on again also resumes an account that was paused.
    account.paused = false;
    if (existing != copy.end()) account.excluded = existing->excluded;
    // Unlike the excluded folders, the label is not carried over: a call without a usable one
    // clears the earlier label.
    account.conflict_label = usable_conflict_label(config.conflict_label);

    // Stored before the list is saved, so a failure here returns with file-sync.json and the
    // shared list unchanged.
    if (auto stored = store_token(ctx.keychain, shared.data_dir, account, config.token); !stored)
      return std::unexpected(std::move(stored.error()));

    if (existing != copy.end()) {
      if (existing->device_id != account.device_id) forget_token(ctx.keychain, shared.data_dir, *existing);
      *existing = std::move(account);
    } else {
      copy.push_back(std::move(account));
    }

    if (auto saved = save_config(shared.data_dir, copy); !saved) return std::unexpected(saved.error().system_text());
    *accounts = std::move(copy);
  }

  set_idle_status(shared, config.workspace_id);
  sync_login_item(shared);
  wake_sync(shared);
  return "null";
}

}  // namespace file_sync
