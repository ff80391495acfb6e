#include "platform/clock.h"

#include <thread>

namespace platform {

void SystemClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace platform
