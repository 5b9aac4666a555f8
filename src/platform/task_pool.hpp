#pragma once

// A fixed set of threads that run the tasks given to them, in order of arrival: work that goes
// beside a caller's own, without a thread made and ended for each piece of it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/mutex.hpp"
#include "platform/thread_annotations.hpp"

namespace platform {

class TaskPool {
 public:
  // Starts `threads` threads (at least one).
  explicit TaskPool(std::size_t threads);
  // Runs what is still queued, then ends the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; the future is ready once it has run (or holds what it threw).
  std::future<void> Submit(std::function<void()> task) EXCLUDES(mu_);

 private:
  void work() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> tasks_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform
