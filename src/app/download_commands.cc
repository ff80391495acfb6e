#include "app/commands.h"

namespace app {

std::span<const CommandEntry> download_commands() { return {}; }

}  // namespace app
