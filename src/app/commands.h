// The application's command tables. Each area of the application keeps the commands whose bodies
// it owns in a table of its own; handle_invoke looks a call's name up in every table, byte for byte.
//
// A command's entry function runs on the main thread: it takes the application handle and the state
// it needs from the call, reads its arguments in order (app/args.h), runs its body and answers
// through the call's responder (now, or later from a task).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/invoke.h"

namespace app {

using CommandBody = void (*)(shell::InvokeRequest& call);

struct CommandEntry {
  std::string_view name;
  CommandBody body;
};

// Answers null for a body that succeeded, else its error text.
inline void answer_null(const shell::Responder& responder, const std::expected<void, std::string>& result) {
  if (!result) return responder.reject(result.error());
  responder.resolve_json("null");
}

// Badge, tray tooltip, notifications, settings, external URLs, the language (app/shell_commands.cc).
std::span<const CommandEntry> shell_commands();
// The file-sync commands (app/file_sync_commands.cc).
std::span<const CommandEntry> file_sync_commands();
// Editing documents from this computer (app/local_file_commands.cc).
std::span<const CommandEntry> local_file_commands();
// Saving files from the page (app/download_commands.cc).
std::span<const CommandEntry> download_commands();

}  // namespace app
