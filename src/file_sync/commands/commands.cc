/*
 * Answers the page's file sync commands: listing the accounts, changing one, opening its folder
 * and settling held changes. Commands that touch an account first reduce the page's address to an
 * origin and then pick the account by workspace id and that origin, so a page reaches only
 * accounts of its own service. Changes are saved to disk before the shared list is replaced, and
 * the worker is woken last so that it finds the new state. Results are JSON text, with "null" for
 * success without a value; failures are plain text. The lists shared with the worker are touched
 * only under their own locks.
 */
#include "file_sync/commands/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "file_sync/commands/enable.h"
#include "file_sync/settings/login_item.h"
#include "file_sync/settings/origins.h"
#include "file_sync/settings/state_file.h"
#include "file_sync/settings/token_store.h"
#include "platform/computer_name.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "platform/url.h"

namespace file_sync {
namespace {

// What `platform` reports to the page on this build.
#if defined(__APPLE__)
constexpr std::string_view kPlatformName = "macos";
#else
// Any build that is not for an Apple system reports this name.
constexpr std::string_view kPlatformName = "linux";
#endif

// file_sync_info shows at most this many recent changes per account, newest first.
constexpr std::size_t kShownRecent = 100;

CommandResult fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Shared by file_sync_open_folder and by file_sync_reveal when it falls back to the sync folder.
// An absent opener is an ordinary error here, so callers need not test for it first.
CommandResult open_with_default_app(const CommandContext& ctx, const std::filesystem::path& folder) {
  if (!ctx.opener) return fail("no opener is available");
  if (auto opened = ctx.opener->open(folder.native()); !opened) return std::unexpected(std::move(opened.error()));
  return "null";
}

// The root of the page's account of `workspace_id`, copied under the `accounts` lock.
std::optional<std::filesystem::path> selected_root(SyncShared& shared, std::int64_t workspace_id,
                                                   std::string_view page) {
  // The lock ends with this function, and an index would be stale after that. Returning a copy of
  // the root lets callers do slow file-system work without holding up other users of the list.
  auto accounts = shared.accounts.lock();
  const auto index = select_account(*accounts, workspace_id, page);
  if (!index) return std::nullopt;
  return (*accounts)[*index].root;
}

// Changes the page's account of `workspace_id` on a copy of the list, writes file-sync.json from the
// copy and only then replaces the shared list, all under the `accounts` lock; then wakes the worker.
template <class Change>
CommandResult change_account(const CommandContext& ctx, std::int64_t workspace_id, Change&& change) {
  auto page = page_origin(ctx.page_url);
  if (!page) return std::unexpected(std::move(page.error()));
  {
    auto accounts = ctx.shared.accounts.lock();
    // A failed save returns before the assignment below, so the shared list keeps its old value.
    // Holding the lock across the disk write keeps two concurrent changes from each starting from
    // the same list and losing one of them.
    std::vector<Account> copy = *accounts;
    const auto index = select_account(copy, workspace_id, *page);
    if (!index) return fail(kNotOnText);
    change(copy[*index]);
    if (auto saved = save_config(ctx.shared.data_dir, copy); !saved) return std::unexpected(saved.error().system_text());
    *accounts = std::move(copy);
  }
  // The inner block has ended, so the accounts lock is already released when the worker is woken.
  wake_sync(ctx.shared);
  return "null";
}

void write_account_info(platform::json::Writer& w, const Account& account, const AccountStatus& status) {
  w.begin_object();
  w.member("workspace_id", account.workspace_id);
  w.member("workspace_name", account.workspace_name);
  w.member("user_id", account.user_id);
  w.member("user_name", account.user_name);
  w.member("device_id", account.device_id);
  // A file name on disk need not be valid UTF-8, while JSON text must be. The result is for
  // display and may not lead back to the same path.
  w.member("root", platform::lossy_utf8(account.root.native()));
  w.member("paused", account.paused);
  w.key("state");
  // The account's own flag wins over the last reported state, so a pause shows at once, even
  // before the worker has updated its status.
  w.string(account.paused ? std::string_view("paused") : account_state_text(status.state));
  w.member("activity", status.current);
  w.member("last_synced_at", status.last_synced_at);
  w.member("synced_files", status.synced_files);

  w.key("problems");
  w.begin_array();
  for (const Problem& problem : status.problems) {
    w.begin_object();
    w.member("path", problem.path);
    w.member("code", problem.code);
    w.member("message", problem.message);
    w.end_object();
  }
  w.end_array();

  w.key("top_folders");
  w.begin_array();
  for (const TopFolder& folder : status.top_folders) {
    w.begin_object();
    w.member("id", folder.id);
    w.member("name", folder.name);
    // The account stores the folders left out, and the page gets the opposite. With 5 excluded and
    // top folders 5 and 7, folder 5 is written as false and folder 7 as true.
    w.member("included", std::find(account.excluded.begin(), account.excluded.end(), folder.id) ==
                             account.excluded.end());
    w.end_object();
  }
  w.end_array();

  w.key("holds");
  w.begin_array();
  for (const Hold& hold : status.holds) {
    w.begin_object();
    w.member("side", hold.side);
    w.member("files", hold.files);
    w.member("folders", hold.folders);
    w.member("paths", hold.paths);
    // The page hands this key back to file_sync_decide, which finds the hold by it.
    w.member("key", hold.key);
    w.end_object();
  }
  w.end_array();

  // New entries sit at the end of status.recent, so reading backwards gives newest first. Of 250
  // entries the last 100 are taken; of 3, all 3, since the minimum keeps the end iterator inside
  // the list.
  const std::size_t shown = std::min(status.recent.size(), kShownRecent);
  std::vector<Activity> recent(status.recent.rbegin(), status.recent.rbegin() + static_cast<std::ptrdiff_t>(shown));
  serialize_activity_list(w, "recent", recent);
  w.end_object();
}

// Splits a "/"-separated relative path into its names; none when a name is empty, "." or "..".
std::optional<std::vector<std::string_view>> relative_pieces(std::string_view path) {
  // The pieces are views into the caller's text and must not outlive it. "a/b" gives "a" and "b";
  // "a//b" and "/a" give none because one piece is empty, and so does an empty path.
  path = trim_trailing_slashes(path);
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    pieces.push_back(piece);
    if (slash == std::string_view::npos) return pieces;
    path.remove_prefix(slash + 1);
  }
}

// A link whose target is gone counts as not existing, as does anything else stat fails on, such as
// a folder that may not be searched.
bool exists_following_links(const std::filesystem::path& path) {
  // A name with a NUL byte names nothing; the system would see only the part before it.
  if (path.native().find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Whether `path` is `folder` or lies below it, compared name by name.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto names = platform::path_names(path);
  const auto folder_names = platform::path_names(folder);
  // The size test must come first, since std::equal reads as many names from the path as the
  // folder has. Comparing whole names keeps "/a/bc" out of "/a/b", which a text prefix test would
  // let in.
  return names.size() >= folder_names.size() && std::equal(folder_names.begin(), folder_names.end(), names.begin());
}

}  // namespace

std::expected<std::string, std::string> page_origin(const std::expected<std::string, std::string>& page_url) {
  if (!page_url) return std::unexpected(page_url.error());
  if (page_url->empty()) return std::unexpected(std::string("the page has not finished loading"));
  auto url = platform::url::parse(*page_url);
  if (!url) return std::unexpected("the page's address is not a URL: " + url.error().message);
  return url->origin().serialize();
}

// Origins that cannot be expressed serialize as "null", so two unrelated ones would compare equal;
// the second test refuses them.
bool origin_belongs_to_page(std::string_view account_origin, std::string_view page_origin) {
  return account_origin == page_origin && page_origin != "null";
}

bool api_base_belongs_to_page(std::string_view api_base, std::string_view page_origin) {
  const auto origin = url_origin(api_base);
  return origin && origin_belongs_to_page(*origin, page_origin);
}

// Returns the first match. The index holds only for the list passed in, so callers use it under
// the same lock or on the same copy.
std::optional<std::size_t> select_account(const std::vector<Account>& accounts, std::int64_t workspace_id,
                                          std::string_view page_origin) {
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (accounts[i].workspace_id == workspace_id && api_base_belongs_to_page(accounts[i].api_base, page_origin))
      return i;
  }
  return std::nullopt;
}

CommandResult file_sync_info(const CommandContext& ctx) {
  auto page = page_origin(ctx.page_url);
  if (!page) return std::unexpected(std::move(page.error()));
  // The two copies are taken one after the other and may show slightly different moments. An
  // account with no status entry yet is written with default values.
  const std::vector<Account> accounts = ctx.shared.accounts.copy();
  const StatusMap status = ctx.shared.status.copy();

  platform::json::Writer w;
  w.begin_object();
  w.member("device_name", platform::computer_name());
  w.key("platform");
  w.string(kPlatformName);
  w.key("accounts");
  w.begin_array();
  const AccountStatus no_status;
  for (const Account& account : accounts) {
    if (!api_base_belongs_to_page(account.api_base, *page)) continue;
    const auto entry = status.find(account.workspace_id);
    write_account_info(w, account, entry != status.end() ? entry->second : no_status);
  }
  w.end_array();
  w.end_object();
  return w.take();
}

CommandResult file_sync_disable(const CommandContext& ctx, std::int64_t workspace_id) {
  auto page = page_origin(ctx.page_url);
  if (!page) return std::unexpected(std::move(page.error()));
  SyncShared& shared = ctx.shared;
  Account removed;
  {
    auto accounts = shared.accounts.lock();
    const auto index = select_account(*accounts, workspace_id, *page);
    // Turning off an account that is not on counts as success, so a repeated call does no harm.
    if (!index) return "null";
    std::vector<Account> copy = *accounts;
    removed = copy[*index];
    copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(*index));
    if (auto saved = save_config(shared.data_dir, copy); !saved) return std::unexpected(saved.error().system_text());
    *accounts = std::move(copy);
  }
  // Clean-up starts only once the account has left the saved list. Had the save failed, the
  // account would still be on and would need its token and state file.
  forget_token(ctx.keychain, shared.data_dir, removed);
  // The account is already off at this point, so a state file that cannot be removed does not fail
  // the command.
  std::error_code ignored;
  std::filesystem::remove(state_file_path(shared.data_dir, removed), ignored);
  shared.status.lock()->erase(removed.workspace_id);
  shared.decisions.lock()->erase(removed.workspace_id);
  sync_login_item(shared);
  wake_sync(shared);
  return std::to_string(removed.device_id);
}

CommandResult file_sync_pause(const CommandContext& ctx, std::int64_t workspace_id, bool paused) {
  return change_account(ctx, workspace_id, [paused](Account& account) { account.paused = paused; });
}

// Needs no page origin, as it reads and changes no account; the wake is not tied to one workspace.
CommandResult file_sync_now(const CommandContext& ctx) {
  wake_sync(ctx.shared);
  return "null";
}

CommandResult file_sync_open_folder(const CommandContext& ctx, std::int64_t workspace_id) {
  auto page = page_origin(ctx.page_url);
  if (!page) return std::unexpected(std::move(page.error()));
  const auto root = selected_root(ctx.shared, workspace_id, *page);
  if (!root) return fail(kNotOnText);
  // The folder may have been deleted or not yet made, and the opener needs something to open.
  if (auto made = platform::create_dir_all(*root); !made) return std::unexpected(made.error().system_text());
  return open_with_default_app(ctx, *root);
}

CommandResult file_sync_set_excluded(const CommandContext& ctx, std::int64_t workspace_id,
                                     std::vector<std::int64_t> folder_ids) {
  // std::unique drops only neighbouring repeats, hence the sort: 7, 3, 7 becomes 3, 7. The result
  // replaces the earlier exclusions, so an empty list includes every folder again.
  std::sort(folder_ids.begin(), folder_ids.end());
  folder_ids.erase(std::unique(folder_ids.begin(), folder_ids.end()), folder_ids.end());
  return change_account(ctx, workspace_id,
                        [&folder_ids](Account& account) { account.excluded = std::move(folder_ids); });
}

CommandResult file_sync_decide(const CommandContext& ctx, std::int64_t workspace_id, std::string_view key,
                               bool keep) {
  auto page = page_origin(ctx.page_url);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!selected_root(ctx.shared, workspace_id, *page)) return fail(kNotOnText);

  // Declared outside the block so that the status lock is released before the decisions lock is
  // taken; the two are not held together here.
  Decision decision;
  {
    auto status = ctx.shared.status.lock();
    const auto entry = status->find(workspace_id);
    if (entry == status->end()) return fail("changed");
    auto& holds = entry->second.holds;
    const auto hold = std::find_if(holds.begin(), holds.end(), [&](const Hold& h) { return h.key == key; });
    // The page may act on an old listing. A hold that was already decided or is no longer there
    // gives "changed".
    if (hold == holds.end()) return fail("changed");
    decision = Decision{std::move(hold->items), std::move(hold->side), keep};
    // Finding and removing the hold under one lock means that of two answers to the same key only
    // the first is queued. The fields are moved out before the erase destroys them.
    holds.erase(hold);
  }
  (*ctx.shared.decisions.lock())[workspace_id].push_back(std::move(decision));
  // The decision is queued before the wake, otherwise the worker could run and find nothing to act
  // on.
  wake_sync(ctx.shared);
  return "null";
}

CommandResult file_sync_reveal(const CommandContext& ctx, std::int64_t workspace_id, std::string_view path) {
  auto page = page_origin(ctx.page_url);
  if (!page) return std::unexpected(std::move(page.error()));
  const auto root = selected_root(ctx.shared, workspace_id, *page);
  if (!root) return fail(kNotOnText);

  const auto pieces = relative_pieces(path);
  if (!pieces) return fail(kNotInFolderText);
  std::filesystem::path candidate = *root;
  for (std::string_view piece : *pieces) candidate /= piece;

  // Up to the nearest item that exists; after as many steps as there are pieces it is the sync
  // folder itself, which is opened whether it exists or not.
  std::size_t depth = pieces->size();
  // For "a/b/c.txt" where only "a" exists, depth goes from 3 to 1 and "a" is revealed. Counting
  // the steps stops the climb at the sync folder, so its parents are not reached.
  while (depth > 0 && !exists_following_links(candidate)) {
    candidate = candidate.parent_path();
    --depth;
  }
  if (!lies_in(candidate, *root)) return fail(kNotInFolderText);

  if (depth == 0) return open_with_default_app(ctx, *root);
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(candidate, error);
  // The item can vanish after the loop saw it; the system's error is then returned.
  if (error) return std::unexpected(platform::error_from_errno(error.value()).system_text());
  if (!ctx.opener) return fail("no opener is available");
  if (auto revealed = ctx.opener->reveal(resolved); !revealed) return std::unexpected(std::move(revealed.error()));
  return "null";
}

}  // namespace file_sync
