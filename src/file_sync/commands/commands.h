// The page's file-sync commands: turning sync on and off for a workspace, pausing it, asking for a
// cycle now, the status report, the excluded folders, the answers to held deletions, and opening
// or revealing synced items. The dispatcher's rows (app/file_sync_commands.cc) look up SyncShared,
// read the arguments and call these bodies; everything a body needs from the shell comes in the
// CommandContext, so the bodies run the same against the real shell and the fake one.
//
// A page only ever sees and changes the accounts whose api_base has its own origin. The bodies run
// on the main thread, one at a time. They take the SyncShared locks one at a time, except that a
// change of the account list keeps `accounts` across the write of file-sync.json (and, when file
// sync is turned on, the token store); callers hold none of them. Keys are never logged or put into
// an answer. A failed file operation answers the system's text for its error
// (platform::Error::system_text), never the path it was working on, except where a body says so.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_sync/settings/config.h"
#include "file_sync/settings/shared.h"
#include "platform/keychain.h"
#include "shell/services.h"

namespace file_sync {

// What a command answers: the JSON text of its result, or one English error text.
using CommandResult = std::expected<std::string, std::string>;

// What a command needs besides its arguments. Borrowed for the call.
struct CommandContext {
  SyncShared& shared;
  // The committed URL of the calling page, or the shell's error text when it cannot give one.
  std::expected<std::string, std::string> page_url;
  shell::Opener* opener = nullptr;  // null: opening and revealing fail
  platform::Keychain& keychain;     // where the per-device keys go
};

inline constexpr std::string_view kNotOnText = "File sync is not on for this workspace.";
inline constexpr std::string_view kNotInFolderText = "Not a path in the synced folder.";

// The origin of the calling page, serialized as the URL standard serializes an origin ("https://
// host", with ":port" only for a port that is not the scheme's default); the shell's error, or a
// text saying the page has no address, when there is none.
std::expected<std::string, std::string> page_origin(const std::expected<std::string, std::string>& page_url);

// Whether an account whose api_base has the origin `account_origin` belongs to a page of
// `page_origin`: the two texts are equal byte for byte. An opaque origin ("null") belongs to no
// one, since two opaque origins are never the same origin.
bool origin_belongs_to_page(std::string_view account_origin, std::string_view page_origin);

// Whether an account with this api_base belongs to a page of `page_origin`: the api_base parses and
// its origin belongs to the page.
bool api_base_belongs_to_page(std::string_view api_base, std::string_view page_origin);

// The first account, in list order, of `workspace_id` whose api_base has the page's origin.
std::optional<std::size_t> select_account(const std::vector<Account>& accounts, std::int64_t workspace_id,
                                          std::string_view page_origin);

// The bodies. Each answers "null" on success unless said otherwise.

// A SyncInfo object: the computer's name, the platform, and the accounts of the page's origin with
// their status.
CommandResult file_sync_info(const CommandContext& ctx);
// Removes the workspace's account of the page's origin with its key, state file, status and queued
// decisions (the sync folder stays); answers the removed account's device_id, or null when there
// was none.
CommandResult file_sync_disable(const CommandContext& ctx, std::int64_t workspace_id);
CommandResult file_sync_pause(const CommandContext& ctx, std::int64_t workspace_id, bool paused);
// Wakes the worker; looks at neither the page nor the accounts.
CommandResult file_sync_now(const CommandContext& ctx);
// Creates the sync folder when it is missing and opens it with the default application.
CommandResult file_sync_open_folder(const CommandContext& ctx, std::int64_t workspace_id);
// Stores the ids sorted, each once.
CommandResult file_sync_set_excluded(const CommandContext& ctx, std::int64_t workspace_id,
                                     std::vector<std::int64_t> folder_ids);
// Takes the hold named `key` out of the status and queues the decision; "changed" when the hold is
// gone.
CommandResult file_sync_decide(const CommandContext& ctx, std::int64_t workspace_id, std::string_view key,
                               bool keep);
// Shows the item at the "/"-separated relative `path` (or, when it is missing, the nearest folder
// above it that exists) in the file manager; the sync folder itself is opened.
CommandResult file_sync_reveal(const CommandContext& ctx, std::int64_t workspace_id, std::string_view path);

}  // namespace file_sync
