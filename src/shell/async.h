// The process-wide async run time: worker threads, made on first use, on which tasks run. Tasks may
// block (a network transfer, the single-instance listener): a task that finds no idle worker gets a
// new one, so a blocked task never holds another back. A task answers its call through the call's
// responder. Any thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace shell::async {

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

}  // namespace shell::async
