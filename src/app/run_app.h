// The process entry and the start-up: the TLS layer's process-wide set-up, the shell's
// registrations in their order, the built-in configuration built on a thread with an 8 MiB stack,
// the application built on the GTK shell, and the event loop.
//
// Main thread only (the thread that calls main).
#pragma once

#include <string>
#include <vector>

#include "config/app_config.h"

namespace app {

// The process entry: runs run_app and ends the process with its code. Threads that run without
// end (file sync, tray, updates) are not stopped first, and nothing is torn down under them.
[[noreturn]] void main_entry(int argc, char** argv);

// Starts the application built for this program's built-in settings and returns the exit code the
// process should end with: the event loop's, or 101 when the configuration or the application
// could not be built (after one line on standard error). A later launch while another instance
// runs hands its arguments over and exits 0 while the application is being built. The built
// application is left in place when this returns, for the threads that still use it.
int run_app(int argc, char** argv);

// The same for other settings (a loopback stand-in of the service as app_origin); `args` holds the
// program path first.
int run_app(const config::BuildSettings& settings, std::vector<std::string> args);

}  // namespace app
