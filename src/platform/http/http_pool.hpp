#pragma once

// The HTTP client's process-wide state: libcurl's global set-up, the connection pool (connections,
// TLS sessions and DNS answers) shared by every request, and easy handles kept for reuse.

#include <curl/curl.h>

#include <cstddef>
#include <memory>

namespace platform::http {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// The share object that holds the process's connections, TLS sessions and DNS answers.
CURLSH* SharedConnections();

// Easy handles kept idle at most: as many as there can be requests in flight, so that a run at
// its widest makes each handle once instead of freeing and making them over and over. The
// transport lets SYNC_CONCURRENCY + 1 requests (at most 64 + 1) go to each of the three services
// at once.
inline constexpr std::size_t kMaxIdleHandles = 3 * (64 + 1);

// An idle easy handle (a new one when none is idle), and the giving back of one, reset.
EasyPtr TakeHandle();
void GiveHandle(EasyPtr h);
// The handles idle now.
std::size_t IdleHandles();

// A handle from the pool for one request, given back (reset) afterwards.
class Lease {
 public:
  Lease() : h_(TakeHandle()) {}
  ~Lease() {
    if (h_) GiveHandle(std::move(h_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return h_.get(); }

 private:
  EasyPtr h_;
};

}  // namespace platform::http
