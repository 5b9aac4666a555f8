/*
 * Worker threads share one queue under a single mutex: submitting a task wakes one of them, and
 * destruction sets the closing flag, wakes them all and joins them.
 */
#include "platform/task_pool.hpp"

#include <algorithm>
#include <utility>

namespace platform {

TaskPool::TaskPool(std::size_t threads) {
  const std::size_t n = std::max<std::size_t>(threads, 1);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::future<void> TaskPool::Submit(std::function<void()> task) {
  std::packaged_task<void()> packaged(std::move(task));
  std::future<void> done = packaged.get_future();
  {
    MutexLock lock(mu_);
    tasks_.push_back(std::move(packaged));
  }
  ready_.notify_one();
  return done;
}

void TaskPool::work() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      MutexLock lock(mu_);
      while (tasks_.empty() && !closing_) lock.Wait(ready_);
      if (tasks_.empty()) return;  // closing, nothing left
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the mutex released, so other workers can take tasks meanwhile. The packaged_task
    // stores an exception in its future instead of letting it end the thread.
    task();
  }
}

}  // namespace platform
