#include "platform/clock.h"

#include <thread>

namespace platform {

void SystemClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

Clock& system_clock() {
  // Never destroyed: detached threads (the update thread, the worker) sleep on it until the very
  // end of the process, after static objects are gone.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

}  // namespace platform
