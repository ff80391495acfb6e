// The update thread: checks for a signed update at start and every six hours, installs it, and
// restarts the application when nothing holds it back.
#pragma once

#include "shell/shell.h"

namespace updates {

// Starts the update thread with an application handle (setup's last step). A thread that cannot
// be started stops the process with "failed to spawn thread".
void start_update_thread(shell::App& app);

}  // namespace updates
