// The rows of the local-file commands: each looks up LocalFiles, reads its arguments in order and
// answers with what its body (local_files/commands.h) gives.
#include <cstdint>
#include <string>

#include "app/args.h"
#include "app/commands.h"
#include "local_files/commands.h"
#include "local_files/local_files.h"
#include "platform/json.h"

namespace app {
namespace {

using local_files::LocalFiles;

void local_pending(shell::InvokeRequest& call) {
  auto local = state_for<LocalFiles>(call);
  if (!local) return call.responder.reject(local.error());
  call.responder.resolve_json(platform::json::to_text(local_files::local_pending(**local)));
}

void local_file_read(shell::InvokeRequest& call) {
  auto local = state_for<LocalFiles>(call);
  if (!local) return call.responder.reject(local.error());
  auto token = read_arg<std::string>(call, "token");
  if (!token) return call.responder.reject(token.error());
  auto bytes = local_files::local_file_read(**local, *token);
  if (!bytes) return call.responder.reject(bytes.error());
  call.responder.resolve_bytes(std::move(*bytes));
}

void local_file_bind(shell::InvokeRequest& call) {
  auto local = state_for<LocalFiles>(call);
  if (!local) return call.responder.reject(local.error());
  auto args = Args::of(call);
  auto token = args.read<std::string>("token");
  if (!token) return call.responder.reject(token.error());
  auto file_id = args.read<std::uint64_t>("fileId");
  if (!file_id) return call.responder.reject(file_id.error());
  answer_null(call.responder, local_files::local_file_bind(*call.app, **local, *token, *file_id));
}

void local_file_drop(shell::InvokeRequest& call) {
  auto local = state_for<LocalFiles>(call);
  if (!local) return call.responder.reject(local.error());
  auto token = read_arg<std::string>(call, "token");
  if (!token) return call.responder.reject(token.error());
  local_files::local_file_drop(**local, *token);
  call.responder.resolve_json("null");
}

void local_file_known(shell::InvokeRequest& call) {
  auto local = state_for<LocalFiles>(call);
  if (!local) return call.responder.reject(local.error());
  auto file_id = read_arg<std::uint64_t>(call, "fileId");
  if (!file_id) return call.responder.reject(file_id.error());
  call.responder.resolve_json(local_files::local_file_known(**local, *file_id) ? "true" : "false");
}

void local_file_write(shell::InvokeRequest& call) {
  auto local = state_for<LocalFiles>(call);
  if (!local) return call.responder.reject(local.error());
  answer_null(call.responder,
              local_files::local_file_write(**local, shell::find_header(call.headers, "x-korvi-file-id"), call.body));
}

constexpr CommandEntry kCommands[] = {
    {"local_pending", local_pending},       {"local_file_read", local_file_read},
    {"local_file_bind", local_file_bind},   {"local_file_drop", local_file_drop},
    {"local_file_known", local_file_known}, {"local_file_write", local_file_write},
};

}  // namespace

std::span<const CommandEntry> local_file_commands() { return kCommands; }

}  // namespace app
