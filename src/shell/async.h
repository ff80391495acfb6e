// The process-wide async run time: a bounded pool of worker threads, made on first use, on which
// tasks run. Tasks may block (a network transfer, the single-instance listener), so the pool is
// sized for blocking work: a task that finds no idle worker gets a new one while there are fewer
// than kWorkers; beyond that it waits in the queue until a worker is free. A worker that cannot be
// started (the system's thread or process limit) costs nothing but time: no exception reaches the
// caller and the task stays queued, for a worker that finishes or for one started by a later spawn.
// Work that a page or a peer can make last (transfers, a slow daemon) keeps to a Lane, so that it
// never takes every worker. A task answers its call through the call's responder. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace shell::async {

inline constexpr std::size_t kWorkers = 16;

// Runs `task` on a worker thread, later. A task must not let an exception escape.
void spawn(std::function<void()> task);

// Runs `task` on a worker thread and waits for its result (the update thread's way of blocking on
// the run time). Never call it from a worker's own task chain in a way that waits on itself.
template <class F>
auto block_on(F task) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  spawn([promise, task = std::move(task)]() mutable {
    if constexpr (std::is_void_v<R>) {
      task();
      promise->set_value();
    } else {
      promise->set_value(task());
    }
  });
  return result.get();
}

// Tasks that run at most `width` at a time, each on a worker of the pool, started in the order
// given; the others wait in the lane and hold no worker. For work that may block for long (a
// transfer from a slow peer, calls over one shared connection): a burst of it takes at most
// `width` workers and leaves the rest of the pool to the rest of the process. `run` hands a task
// to the pool (null: spawn); `width` is at least 1. Tasks still queued run even after the Lane is
// gone. Any thread.
class Lane {
 public:
  using Spawner = std::function<void(std::function<void()> task)>;
  explicit Lane(std::size_t width, Spawner run = nullptr);

  // Queues `task` after those given before; it must not let an exception escape.
  void spawn(std::function<void()> task);

 private:
  struct State;
  static void drain(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// A lane of width one: its tasks run one after another, in the order given.
class Serial : public Lane {
 public:
  explicit Serial(Spawner run = nullptr) : Lane(1, std::move(run)) {}
};

// Starts a detached thread that runs `body`; false when the system would not start one.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
bool start_detached_thread(std::function<void()> body);

// The pool behind spawn, with its bound and its way of starting threads given, so that tests can
// make thread starts fail. Its workers share its queue: destroying the pool lets them run what is
// queued and then end, so no worker ever uses a pool that has gone.
class Pool {
 public:
  Pool(std::size_t max_workers, ThreadStarter start_thread);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void spawn(std::function<void()> task);

 private:
  struct Shared;
  static void work(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  const std::size_t max_workers_;
  const ThreadStarter start_thread_;
};

}  // namespace shell::async
