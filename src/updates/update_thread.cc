#include "updates/update_thread.h"

namespace updates {

// Stand-in until the updater lands: no update checks.
void start_update_thread(shell::App& /*app*/) {}

}  // namespace updates
