// The rows of the file-sync commands: each looks up SyncShared, reads its arguments in order, runs
// the body (file_sync/commands) and answers. What the bodies need of the shell is gathered here: the
// committed URL of window "main" (the only window whose pages may call these commands), the opener,
// and the secret store for the per-device keys.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

// The arguments under `keys`, read in order; the first that fails ends the reading with its text.
template <class... T>
std::expected<std::tuple<T...>, std::string> read_in_order(const Args& args,
                                                           const std::array<std::string_view, sizeof...(T)>& keys) {
  std::tuple<T...> values;
  std::optional<std::string> error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (error) return;
          auto value = args.read<T>(keys[I]);
          if (value)
            std::get<I>(values) = std::move(*value);
          else
            error = std::move(value.error());
        }(),
        ...);
  }(std::index_sequence_for<T...>{});
  if (error) return std::unexpected(std::move(*error));
  return values;
}

// Looks SyncShared up first, then reads the arguments `keys` as T..., runs `body` with the context
// and the values, and answers.
template <class... T, class Body>
void run_sync_command(shell::InvokeRequest& call, const std::array<std::string_view, sizeof...(T)>& keys,
                      Body body) {
  auto shared = state_for<file_sync::SyncShared>(call);
  if (!shared) return call.responder.reject(shared.error());
  auto values = read_in_order<T...>(Args::of(call), keys);
  if (!values) return call.responder.reject(values.error());

  const auto keychain = keychain_for(*call.app);
  const auto opener = call.app->service<shell::Opener>();
  const CommandContext ctx{**shared, main_page_url(*call.app), opener.get(), *keychain};
  const CommandResult result =
      std::apply([&](auto&&... value) { return body(ctx, std::move(value)...); }, std::move(*values));
  if (result)
    call.responder.resolve_json(*result);
  else
    call.responder.reject(result.error());
}

void info(shell::InvokeRequest& call) { run_sync_command<>(call, {}, file_sync::file_sync_info); }

void enable(shell::InvokeRequest& call) {
  run_sync_command<file_sync::EnableConfig>(call, {"config"}, file_sync::file_sync_enable);
}

void disable(shell::InvokeRequest& call) {
  run_sync_command<std::int64_t>(call, {"workspaceId"}, file_sync::file_sync_disable);
}

void pause(shell::InvokeRequest& call) {
  run_sync_command<std::int64_t, bool>(call, {"workspaceId", "paused"}, file_sync::file_sync_pause);
}

void now(shell::InvokeRequest& call) { run_sync_command<>(call, {}, file_sync::file_sync_now); }

void open_folder(shell::InvokeRequest& call) {
  run_sync_command<std::int64_t>(call, {"workspaceId"}, file_sync::file_sync_open_folder);
}

void set_excluded(shell::InvokeRequest& call) {
  run_sync_command<std::int64_t, std::vector<std::int64_t>>(call, {"workspaceId", "folderIds"},
                                                            file_sync::file_sync_set_excluded);
}

void decide(shell::InvokeRequest& call) {
  run_sync_command<std::int64_t, std::string, bool>(call, {"workspaceId", "key", "keep"},
                                                    file_sync::file_sync_decide);
}

void reveal(shell::InvokeRequest& call) {
  run_sync_command<std::int64_t, std::string>(call, {"workspaceId", "path"}, file_sync::file_sync_reveal);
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
