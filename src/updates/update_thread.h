// The update thread: checks for a signed update at start and every six hours, installs it, and
// restarts the application when nothing holds it back.
//
// The thread is one plain, unnamed thread that is never stopped; each attempt runs on the async
// run time while the thread waits for it. The only shared state it reads is the local-files state,
// once, after the first attempt installed an update.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "shell/shell.h"

namespace updates {

// The pause between two attempts.
inline constexpr std::chrono::seconds kUpdateInterval{21'600};

// Starts the update thread with an application handle (setup's last step). A thread that cannot
// be started stops the process with "failed to spawn thread".
void start_update_thread(shell::App& app);

// Whether the application may restart into an installed update: true unless documents have been
// handed to it since it started (the local-files state's token_paths), or when there is no such
// state. Any thread.
bool may_restart(shell::App& app);

// The thread's body. Makes one attempt at once, then one every kUpdateInterval (a sleep cut short
// sleeps on for the rest), writing "[updates] {}" for each failed attempt, until an attempt
// installs an update. After an install by the first attempt it restarts the application when
// `restart_allowed` says so (the restart ends the process; should it fail, that is logged); in
// every other case it returns. `clock` gives the time and does the sleeping.
void run_update_thread(shell::App& app, platform::Clock& clock,
                       const std::function<bool(shell::App&)>& restart_allowed = may_restart);

// One attempt, on the calling thread: gets the updater, checks, downloads and verifies the
// package, writes "[updates] installing {} (running {})" and installs it. True when an update was
// installed, false when there was none.
std::expected<bool, std::string> check_and_install_update(shell::App& app);

}  // namespace updates
