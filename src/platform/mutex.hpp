#pragma once

// A mutex that Clang's thread-safety analysis knows (platform/thread_annotations.hpp), and the
// lock that holds it for a scope. The standard library's are not annotated: data GUARDED_BY one
// of these is checked at compile time to be touched only with the lock held.

#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.hpp"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex before the end of the scope.
  void Unlock() RELEASE() { lock_.unlock(); }

  // Waits for `cv` to be notified (or a spurious wake-up): the mutex is released meanwhile and
  // held again on return, so callers wait in a loop on the condition they need.
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace platform
