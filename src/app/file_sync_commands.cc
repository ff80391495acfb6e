#include "app/commands.h"

namespace app {

std::span<const CommandEntry> file_sync_commands() { return {}; }

}  // namespace app
