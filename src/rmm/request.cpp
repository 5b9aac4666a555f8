#include "rmm/request.hpp"

#include "platform/http/transport.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "rmm/vars.hpp"

namespace rmm {

namespace http = platform::http;

http::Header tokenHeader() { return {"X-Connect-Token", Token}; }

platform::Error badStatus(std::string_view address, std::string_view method, long status) {
  return platform::Error(platform::Sprintf("bad status code from '%v' with method %v. received %v",
                                           platform::url::RedactPassword(address), method, status));
}

platform::Error notAList(std::string_view What, std::string_view Path,
                         const platform::Error& reason) {
  const std::string address = MainURL + "v1/" + std::string(Path);
  return platform::Error(
      platform::Sprintf("unreadable answer from '%v' with method GET: not a JSON list of %v (%v)",
                        platform::url::RedactPassword(address), What, reason));
}

requestResult request(std::string_view Method, std::string_view Path, std::string_view Body) {
  http::Request req;
  req.method = std::string(Method);
  req.url = MainURL + "v1/" + std::string(Path);
  if (Method == "POST" || Method == "PUT") req.body = std::string(Body);
  req.headers.push_back(tokenHeader());

  req.timeout = requestTimeout;
  // Every call of this routine reads, or writes a whole record under its Id: sending it twice
  // leaves what sending it once does.
  req.idempotent = true;
  auto res = http::Send(http::Service::rmm, req);
  if (!res) return {"", platform::Error(res.error().Text())};
  if (res->status >= 400) return {"", badStatus(req.url, Method, res->status)};
  return {std::move(res->body), res->read_error};
}

}  // namespace rmm
