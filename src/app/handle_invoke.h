// The application's command dispatcher, registered as the shell's invoke handler. Called on the
// main thread, one call at a time, after the shell has checked the call's invoke key and access.
#pragma once

#include "shell/invoke.h"

namespace app {

// True when the command is one of the application's (it has answered or will answer); false for
// any other name, which the shell answers "Command {} not found". The names come from the tables
// of app/commands.h.
bool handle_invoke(shell::InvokeRequest& call);

}  // namespace app
