// The rows of the file-sync commands: each looks up SyncShared, reads its arguments in order, runs
// the body (file_sync/commands) and answers. What the bodies need of the shell is gathered here: the
// committed URL of window "main" (the only window whose pages may call these commands), the opener,
// and the secret store for the per-device keys.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/args.h"
#include "app/commands.h"
#include "file_sync/commands/commands.h"
#include "file_sync/commands/enable.h"
#include "file_sync/settings/shared.h"
#include "platform/keychain.h"
#include "shell/services.h"
#include "shell/shell.h"

namespace app {
namespace {

using file_sync::CommandContext;
using file_sync::CommandResult;

std::expected<std::string, std::string> main_page_url(shell::App& app) {
  auto window = app.window("main");
  if (!window) return std::unexpected(std::string("window `main` not found"));
  return window->url();
}

// A secret store managed as state wins (tests give a fake one); otherwise the system's, made once.
std::shared_ptr<platform::Keychain> keychain_for(const shell::App& app) {
  if (auto managed = app.get_state<platform::Keychain>()) return std::move(*managed);
  static const std::shared_ptr<platform::Keychain> system_store = platform::make_libsecret_keychain();
  return system_store;
}

// Looks SyncShared up first, then lets `run` read the arguments and call the body, and answers.
template <class Run>
void run_sync_command(shell::InvokeRequest& call, Run&& run) {
  auto shared = state_for<file_sync::SyncShared>(call);
  if (!shared) return call.responder.reject(shared.error());
  const auto keychain = keychain_for(*call.app);
  const auto opener = call.app->service<shell::Opener>();
  const CommandContext ctx{**shared, main_page_url(*call.app), opener.get(), *keychain};
  const CommandResult result = run(ctx, Args::of(call));
  if (result)
    call.responder.resolve_json(*result);
  else
    call.responder.reject(result.error());
}

void info(shell::InvokeRequest& call) {
  run_sync_command(call, [](const CommandContext& ctx, const Args&) { return file_sync::file_sync_info(ctx); });
}

void enable(shell::InvokeRequest& call) {
  run_sync_command(call, [](const CommandContext& ctx, const Args& args) -> CommandResult {
    auto config = args.read<file_sync::EnableConfig>("config");
    if (!config) return std::unexpected(std::move(config.error()));
    return file_sync::file_sync_enable(ctx, *config);
  });
}

void disable(shell::InvokeRequest& call) {
  run_sync_command(call, [](const CommandContext& ctx, const Args& args) -> CommandResult {
    auto workspace_id = args.read<std::int64_t>("workspaceId");
    if (!workspace_id) return std::unexpected(std::move(workspace_id.error()));
    return file_sync::file_sync_disable(ctx, *workspace_id);
  });
}

void pause(shell::InvokeRequest& call) {
  run_sync_command(call, [](const CommandContext& ctx, const Args& args) -> CommandResult {
    auto workspace_id = args.read<std::int64_t>("workspaceId");
    if (!workspace_id) return std::unexpected(std::move(workspace_id.error()));
    auto paused = args.read<bool>("paused");
    if (!paused) return std::unexpected(std::move(paused.error()));
    return file_sync::file_sync_pause(ctx, *workspace_id, *paused);
  });
}

void now(shell::InvokeRequest& call) {
  run_sync_command(call, [](const CommandContext& ctx, const Args&) { return file_sync::file_sync_now(ctx); });
}

void open_folder(shell::InvokeRequest& call) {
  run_sync_command(call, [](const CommandContext& ctx, const Args& args) -> CommandResult {
    auto workspace_id = args.read<std::int64_t>("workspaceId");
    if (!workspace_id) return std::unexpected(std::move(workspace_id.error()));
    return file_sync::file_sync_open_folder(ctx, *workspace_id);
  });
}

void set_excluded(shell::InvokeRequest& call) {
  run_sync_command(call, [](const CommandContext& ctx, const Args& args) -> CommandResult {
    auto workspace_id = args.read<std::int64_t>("workspaceId");
    if (!workspace_id) return std::unexpected(std::move(workspace_id.error()));
    auto folder_ids = args.read<std::vector<std::int64_t>>("folderIds");
    if (!folder_ids) return std::unexpected(std::move(folder_ids.error()));
    return file_sync::file_sync_set_excluded(ctx, *workspace_id, std::move(*folder_ids));
  });
}

void decide(shell::InvokeRequest& call) {
  run_sync_command(call, [](const CommandContext& ctx, const Args& args) -> CommandResult {
    auto workspace_id = args.read<std::int64_t>("workspaceId");
    if (!workspace_id) return std::unexpected(std::move(workspace_id.error()));
    auto key = args.read<std::string>("key");
    if (!key) return std::unexpected(std::move(key.error()));
    auto keep = args.read<bool>("keep");
    if (!keep) return std::unexpected(std::move(keep.error()));
    return file_sync::file_sync_decide(ctx, *workspace_id, *key, *keep);
  });
}

void reveal(shell::InvokeRequest& call) {
  run_sync_command(call, [](const CommandContext& ctx, const Args& args) -> CommandResult {
    auto workspace_id = args.read<std::int64_t>("workspaceId");
    if (!workspace_id) return std::unexpected(std::move(workspace_id.error()));
    auto path = args.read<std::string>("path");
    if (!path) return std::unexpected(std::move(path.error()));
    return file_sync::file_sync_reveal(ctx, *workspace_id, *path);
  });
}

constexpr CommandEntry kFileSyncCommands[] = {
    {"file_sync_now", now},
    {"file_sync_info", info},
    {"file_sync_pause", pause},
    {"file_sync_enable", enable},
    {"file_sync_decide", decide},
    {"file_sync_reveal", reveal},
    {"file_sync_disable", disable},
    {"file_sync_open_folder", open_folder},
    {"file_sync_set_excluded", set_excluded},
};

}  // namespace

std::span<const CommandEntry> file_sync_commands() { return kFileSyncCommands; }

}  // namespace app
