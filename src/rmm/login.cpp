#include "rmm/login.hpp"

#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "rmm/records.hpp"
#include "rmm/request.hpp"

namespace rmm {

std::string Login(const Settings& settings, platform::http::Transport& transport) {
  namespace http = platform::http;
  auto& log = platform::Log();

  auto body = platform::json::Encode(LoginForm{settings.Username, settings.Password});
  if (!body) {
    log.Fatal(body.error().Text());
    return "";
  }
  // No session yet: the token header goes out empty.
  http::Request req{"POST", settings.MainURL + "auth/login", {tokenHeader("")}, std::move(*body)};
  req.timeout = kRequestTimeout;
  req.login = true;
  auto res = transport.Send(kService, req);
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
  LoginResponse answer;
  if (auto ok = platform::json::Decode(res->body, answer); !ok) {
    log.Fatal(ok.error().Text());
    return "";
  }
  return answer.Token;
}

}  // namespace rmm
