/*
 * Lets concurrent requests share libcurl's connections, TLS sessions and DNS answers, and reuses
 * easy handles. libcurl calls Lock and Unlock around the shared data, while mu_ guards only the
 * idle list. A handle leaves through Take and returns through Give.
 */
#include "platform/http/http_pool.hpp"

namespace platform::http {

void InitLibcurl() { curl_global_init(CURL_GLOBAL_DEFAULT); }

ConnectionPool::ConnectionPool() : share_(curl_share_init()) {
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

ConnectionPool::~ConnectionPool() {
  // The handles first: an idle one may still hold a connection of the share.
  idle_.clear();
  curl_share_cleanup(share_);
}

void ConnectionPool::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<ConnectionPool*>(self)->locks_[Index(data)].lock();
}

void ConnectionPool::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<ConnectionPool*>(self)->locks_[Index(data)].unlock();
}

std::size_t ConnectionPool::Index(curl_lock_data data) {
  auto i = static_cast<std::size_t>(data);
  // Lock and Unlock map alike, so a kind out of range still locks and unlocks one and the same
  // mutex.
  return i < CURL_LOCK_DATA_LAST ? i : 0;
}

EasyPtr ConnectionPool::Take() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      EasyPtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  // Made outside the lock; null if libcurl fails.
  return EasyPtr(curl_easy_init());
}

void ConnectionPool::Give(EasyPtr h) {
  curl_easy_reset(h.get());
  MutexLock lock(mu_);
  // At 195 idle handles h stays unmoved and is freed on return.
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

std::size_t ConnectionPool::Idle() {
  MutexLock lock(mu_);
  return idle_.size();
}

}  // namespace platform::http
