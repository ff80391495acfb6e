// Whether another process of this computer is still running, for clear-ups that must not take a
// live process's files for the leftovers of one that ended. Any thread.
#pragma once

#include <cstdint>

namespace platform {

// True while a process with this id exists (one of another user's counts too: it may not be
// signalled, but it runs). Ids of 0 and below name no single process and give false.
bool process_running(std::int64_t pid);

}  // namespace platform
