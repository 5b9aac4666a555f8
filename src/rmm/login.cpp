#include "rmm/login.hpp"

#include "platform/http/transport.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "rmm/records.hpp"
#include "rmm/request.hpp"
#include "rmm/vars.hpp"

namespace rmm {

std::string Login() {
  namespace http = platform::http;
  auto& log = platform::Log();

  auto body = platform::json::Encode(loginForm{Username, Password});
  if (!body) {
    log.Fatal(body.error().Text());
    return "";
  }
  http::Request req{"POST", MainURL + "auth/login", {tokenHeader()}, std::move(*body)};
  req.timeout = requestTimeout;
  req.login = true;
  auto res = http::Send(http::Service::rmm, req);
  if (!res) {
    log.Fatal(res.error().Text());
    return "";
  }
  if (res->status >= 400) {
    log.Fatal(badStatus(req.url, "POST", res->status).Text());
    return "";
  }
  // A failed read is reported, and what was read is still decoded.
  if (res->read_error) log.Fatal(res->read_error->Text());
  loginResponse answer;
  if (auto ok = platform::json::Decode(res->body, answer); !ok) {
    log.Fatal(ok.error().Text());
    return "";
  }
  return answer.Token;
}

}  // namespace rmm
