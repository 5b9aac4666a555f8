// The pool that runs the accounts' organisation writes beside their other work.

#include "platform/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every task runs once, on the pool's own threads, and its future is ready once it has.
TEST(TaskPoolTest, RunsEveryTaskOnceOnItsOwnThreads) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::future<void>> done;
  {
    platform::TaskPool pool(3);
    for (int i = 0; i < 100; ++i) {
      done.push_back(pool.Submit([&] {
        ++ran;
        std::lock_guard<std::mutex> lock(mu);
        threads.insert(std::this_thread::get_id());
      }));
    }
    for (auto& d : done) d.wait();
    EXPECT_EQ(ran.load(), 100);
  }
  EXPECT_LE(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Tasks go beside each other: as many at once as the pool has threads.
TEST(TaskPoolTest, AsManyTasksAtOnceAsThreads) {
  platform::TaskPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  auto first = pool.Submit([&] {
    ++waiting;
    released.wait();
  });
  auto second = pool.Submit([&] {
    ++waiting;
    released.wait();
  });
  for (int i = 0; i < 500 && waiting.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.load(), 2);
  release.set_value();
  first.wait();
  second.wait();
}

// What is still queued when the pool ends is run first; a task that throws leaves its exception
// in its future, and the pool goes on.
TEST(TaskPoolTest, EndsAfterWhatIsQueuedAndKeepsWhatATaskThrew) {
  std::atomic<int> ran{0};
  std::future<void> failed;
  {
    platform::TaskPool pool(1);
    failed = pool.Submit([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 20; ++i) pool.Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
  EXPECT_THROW(failed.get(), std::runtime_error);
}

}  // namespace
