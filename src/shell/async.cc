#include "shell/async.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace shell::async {

namespace {

// Workers live for the rest of the process; they are never joined.
class Pool {
 public:
  void spawn(std::function<void()> task) {
    bool grow = false;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      // Each queued task needs an idle worker of its own; otherwise one more worker is made.
      if (idle_ < tasks_.size()) {
        grow = true;
        ++idle_;  // the new worker counts as idle from now on
      }
    }
    if (grow) {
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      --idle_;
      lock.unlock();
      task();
      task = nullptr;  // whatever the task held goes before the worker waits again
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // Guarded by mu_.
  std::size_t idle_ = 0;                     // Guarded by mu_: workers waiting or about to.
};

Pool& pool() {
  // Never destroyed: detached workers may still use it while the process exits.
  static Pool* instance = new Pool;
  return *instance;
}

}  // namespace

void spawn(std::function<void()> task) { pool().spawn(std::move(task)); }

}  // namespace shell::async
