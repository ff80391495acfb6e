// Time as an input. Code that needs the time, or needs to wait, takes a Clock; the system clock
// serves the application and FakeClock serves tests, so no test sleeps.
// Both implementations may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace platform {

using MonotonicTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // The monotonic clock, for schedules and time-outs.
  virtual MonotonicTime monotonic_now() const = 0;
  // Wall time in milliseconds since 1970-01-01T00:00:00Z, for what is written to disk.
  virtual int64_t unix_millis() const = 0;
  // Blocks the calling thread for `d` (a fake clock only advances).
  virtual void sleep_for(Duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  int64_t unix_millis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_for(Duration d) override;
};

// The process-wide system clock.
Clock& system_clock();

// A clock that moves only when told to; sleep_for advances it and records the wait.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_millis = 1'700'000'000'000) : unix_millis_(unix_millis) {}

  MonotonicTime monotonic_now() const override {
    std::lock_guard lock(mu_);
    return MonotonicTime{} + std::chrono::hours(1) + elapsed_;
  }
  int64_t unix_millis() const override {
    std::lock_guard lock(mu_);
    return unix_millis_ + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count();
  }
  void sleep_for(Duration d) override {
    std::lock_guard lock(mu_);
    slept_ += d;
    elapsed_ += d;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }
  // Total time spent in sleep_for.
  Duration slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  mutable std::mutex mu_;
  int64_t unix_millis_;  // Guarded by mu_.
  Duration elapsed_{};   // Guarded by mu_.
  Duration slept_{};     // Guarded by mu_.
};

}  // namespace platform
