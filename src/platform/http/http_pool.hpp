#pragma once

// libcurl's global set-up, and the connection pool of one transport: the connections, TLS
// sessions and DNS answers its requests share, and the easy handles kept for reuse.

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mutex.hpp"

namespace platform::http {

// libcurl's global set-up. Called once, by the process entry, before any other thread exists;
// it is never undone, since threads may still send while the process ends.
void InitLibcurl();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// Easy handles kept idle at most: as many as there can be requests in flight, so that a run at
// its widest makes each handle once instead of freeing and making them over and over. The
// transport lets SYNC_CONCURRENCY + 1 requests (at most 64 + 1) go to each of the three services
// at once.
inline constexpr std::size_t kMaxIdleHandles = 3 * (64 + 1);

class ConnectionPool {
 public:
  ConnectionPool();
  // Every handle taken must have been given back.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The share object that holds the connections, TLS sessions and DNS answers.
  CURLSH* share() const { return share_; }

  // An idle easy handle (a new one when none is idle), and the giving back of one, reset.
  EasyPtr Take();
  void Give(EasyPtr h);
  // The handles idle now.
  std::size_t Idle();

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);
  static std::size_t Index(curl_lock_data data);

  CURLSH* share_;
  // One lock per kind of shared data, taken and released by libcurl through the two calls above
  // (around libcurl's own data, which no annotation can name).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  Mutex mu_;
  std::vector<EasyPtr> idle_ GUARDED_BY(mu_);
};

// A handle for one request: from the pool and given back (reset) afterwards, or without a pool
// one of its own, freed afterwards.
class Lease {
 public:
  explicit Lease(ConnectionPool* pool)
      : pool_(pool), h_(pool != nullptr ? pool->Take() : EasyPtr(curl_easy_init())) {}
  ~Lease() {
    if (h_ && pool_ != nullptr) pool_->Give(std::move(h_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return h_.get(); }

 private:
  ConnectionPool* pool_;
  EasyPtr h_;
};

}  // namespace platform::http
