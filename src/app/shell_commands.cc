#include "app/commands.h"

namespace app {

std::span<const CommandEntry> shell_commands() { return {}; }

}  // namespace app
