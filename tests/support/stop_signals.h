// StopSignals: SIGINT, SIGTERM and SIGHUP (a closed terminal) held back from the whole process,
// for the small programs in tests/support that serve until interrupted. Make it on the main thread
// before any other thread starts, as threads take the signal mask of the thread that starts them. Header only.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace test_support {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Returns once one of them has been sent to the process.
  void wait() const {
    int signal = 0;
    sigwait(&signals_, &signal);
  }

 private:
  sigset_t signals_;
};

}  // namespace test_support
