#include "app/handle_invoke.h"

#include <array>

#include "app/commands.h"

namespace app {

bool handle_invoke(shell::InvokeRequest& call) {
  const std::array tables = {shell_commands(), file_sync_commands(), local_file_commands(), download_commands()};
  for (const auto& table : tables) {
    for (const auto& entry : table) {
      if (entry.name == call.command) {
        entry.body(call);
        return true;
      }
    }
  }
  return false;
}

}  // namespace app
