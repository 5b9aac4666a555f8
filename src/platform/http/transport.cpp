/*
 * Sends each request through a short-lived Client over one lasting pool.
 */
#include "platform/http/transport.hpp"

#include "platform/http/http_pool.hpp"

namespace platform::http {

CurlTransport::CurlTransport(std::size_t max_answer_bytes)
    : max_answer_bytes_(max_answer_bytes), pool_(std::make_unique<ConnectionPool>()) {}

// Defined here, where ConnectionPool is complete, as unique_ptr needs.
CurlTransport::~CurlTransport() = default;

Result CurlTransport::Send(Service, const Request& request) {
  return Client({request.timeout, max_answer_bytes_}, pool_.get()).Do(request);
}

}  // namespace platform::http
