#include "platform/process.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>

namespace platform {

bool process_running(std::int64_t pid) {
  // kill(0) and kill(-n) would ask about process groups, not one process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace platform
