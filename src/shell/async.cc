#include "shell/async.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace shell::async {

struct Pool::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // Guarded by mu.
  std::size_t workers = 0;                  // Guarded by mu: started and not ended.
  std::size_t idle = 0;                     // Guarded by mu: workers waiting or about to.
  bool stopping = false;                    // Guarded by mu.
};

void Pool::work(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mu);
  while (true) {
    shared->cv.wait(lock, [&] { return !shared->tasks.empty() || shared->stopping; });
    if (shared->tasks.empty()) break;  // stopping, and nothing left to run
    auto task = std::move(shared->tasks.front());
    shared->tasks.pop_front();
    --shared->idle;
    lock.unlock();
    task();
    task = nullptr;  // whatever the task held goes before the worker waits again
    lock.lock();
    ++shared->idle;
  }
  --shared->idle;
  --shared->workers;
}

bool start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Pool::Pool(std::size_t max_workers, ThreadStarter start_thread)
    : shared_(std::make_shared<Shared>()), max_workers_(max_workers), start_thread_(std::move(start_thread)) {}

Pool::~Pool() {
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->cv.notify_all();
}

void Pool::spawn(std::function<void()> task) {
  bool grow = false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->tasks.push_back(std::move(task));
    // Each queued task needs an idle worker of its own; otherwise one more is made, up to the bound.
    if (shared_->idle < shared_->tasks.size() && shared_->workers < max_workers_) {
      grow = true;
      ++shared_->workers;
      ++shared_->idle;  // the new worker counts as idle from now on
    }
  }
  // Woken in any case: a worker that is idle takes the task, however the start goes.
  shared_->cv.notify_one();
  if (!grow) return;
  if (start_thread_([shared = shared_] { work(shared); })) return;
  // The task stays queued for the workers there are, or for the one a later spawn starts.
  std::lock_guard lock(shared_->mu);
  --shared_->workers;
  --shared_->idle;
}

struct Lane::State {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;  // Guarded by mu.
  std::size_t draining = 0;                 // Guarded by mu: tasks that run them, queued or running.
  std::size_t width = 0;
  Spawner run;
};

Lane::Lane(std::size_t width, Spawner run) : state_(std::make_shared<State>()) {
  state_->width = width;
  state_->run = run ? std::move(run) : Spawner(&async::spawn);
}

void Lane::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    state_->tasks.push_back(std::move(task));
    if (state_->draining == state_->width) return;
    ++state_->draining;
  }
  state_->run([state = state_] { drain(state); });
}

void Lane::drain(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (!state->tasks.empty()) {
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  --state->draining;
}

void spawn(std::function<void()> task) {
  // Never destroyed: detached workers may still run tasks while the process exits.
  static Pool* const pool = new Pool(kWorkers, start_detached_thread);
  pool->spawn(std::move(task));
}

}  // namespace shell::async
