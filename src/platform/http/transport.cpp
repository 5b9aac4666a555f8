#include "platform/http/transport.hpp"

#include <utility>

namespace platform::http {

namespace {

// Written once at start-up, before any task exists, and only read afterwards.
std::shared_ptr<Transport>& Installed() {
  static std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
  return transport;
}

}  // namespace

std::string_view ServiceName(Service service) {
  switch (service) {
    case Service::rmm:
      return "rmm";
    case Service::salesforce:
      return "salesforce";
    case Service::teams:
      return "teams";
  }
  return "unknown";
}

Result CurlTransport::Send(Service, const Request& request) {
  return Client({request.timeout, max_answer_bytes_}).Do(request);
}

void Install(std::shared_ptr<Transport> transport) {
  if (transport) Installed() = std::move(transport);
}

Result Send(Service service, const Request& request) { return Installed()->Send(service, request); }

}  // namespace platform::http
