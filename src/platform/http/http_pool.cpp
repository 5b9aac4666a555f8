#include "platform/http/http_pool.hpp"

#include <array>
#include <mutex>
#include <vector>

namespace platform::http {

namespace {

// libcurl's global set-up, once, before any handle exists.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Connections, TLS sessions and DNS answers shared by every handle of the process.
class SharedPool {
 public:
  SharedPool() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  CURLSH* share() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedPool*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedPool*>(self)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Easy handles kept for reuse, so that a request does not pay for setting one up.
class HandlePool {
 public:
  EasyPtr Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        EasyPtr h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return EasyPtr(curl_easy_init());
  }
  void Give(EasyPtr h) {
    curl_easy_reset(h.get());
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }
  size_t Idle() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  std::mutex mu_;
  std::vector<EasyPtr> idle_;
};

// Never destroyed: tasks may still be sending while the process ends, and the shared pool must
// outlive every handle.
SharedPool& Shared() {
  GlobalInit();
  static SharedPool* pool = new SharedPool();
  return *pool;
}

HandlePool& Handles() {
  static HandlePool* pool = new HandlePool();
  return *pool;
}

}  // namespace

CURLSH* SharedConnections() { return Shared().share(); }

EasyPtr TakeHandle() { return Handles().Take(); }

void GiveHandle(EasyPtr h) { Handles().Give(std::move(h)); }

size_t IdleHandles() { return Handles().Idle(); }

}  // namespace platform::http
