#include "updates/update_thread.h"

namespace updates {

// stand-in until localfiles lands: no local-files state exists yet, so no document can have been
// handed to the application.
bool may_restart(shell::App& /*app*/) { return true; }

}  // namespace updates
