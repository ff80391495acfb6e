#include "app/commands.h"

namespace app {

std::span<const CommandEntry> local_file_commands() { return {}; }

}  // namespace app
