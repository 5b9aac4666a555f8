/*
 * Sorts requests by IsWrite: reads and logins go to the inner transport, writes are copied under
 * the lock and answered by answer_.
 */
#include "platform/http/transport_recording.hpp"

namespace platform::http {

bool IsWrite(const Request& request) {
  const std::string& method = request.method;
  return !request.login && !method.empty() && method != "GET" && method != "HEAD";
}

Result RecordingTransport::Send(Service service, const Request& request) {
  if (!IsWrite(request)) return inner_->Send(service, request);
  {
    MutexLock lock(mu_);
    kept_.push_back({std::string(service), request});
  }
  // Called with the lock released, so a slow answer does not hold up other threads.
  return answer_(service, request);
}

std::vector<RecordingTransport::Recorded> RecordingTransport::Kept() const {
  MutexLock lock(mu_);
  return kept_;
}

}  // namespace platform::http
