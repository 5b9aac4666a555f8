/*
 * Reads pass to the inner transport; writes are stored and answered locally by the callback.
 */
#include "platform/transport_recording.hpp"

namespace platform::http {

Result RecordingTransport::Send(Service service, const Request& request) {
  if (!request.changes_data) return inner_->Send(service, request);
  {
    std::lock_guard lock(mu_);
    kept_.push_back({service, request});
  }
  // The lock is released by now, so the callback may call Kept().
  return answer_(service, request);
}

std::vector<RecordingTransport::Recorded> RecordingTransport::Kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}

}  // namespace platform::http
