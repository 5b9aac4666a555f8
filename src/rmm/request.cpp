/*
 * Builds, sends and judges the RMM's HTTP calls: Client::request joins the address, adds the
 * session token, hands the request to the shared transport and turns the outcome into bytes plus
 * an optional error. badStatus and notAList word refused statuses and undecodable listings.
 */
#include "rmm/request.hpp"

#include <utility>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace rmm {

namespace http = platform::http;

http::Header tokenHeader(std::string_view Token) { return {"X-Connect-Token", std::string(Token)}; }

platform::Error badStatus(std::string_view address, std::string_view method, long status) {
  // Picks the statuses that may pass by themselves: 503 gives a transient error, 404 or 501 a
  // lasting one.
  const bool transient =
      status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
  return platform::Error::Refused(
      platform::Sprintf("bad status code from '%v' with method %v. received %v",
                        platform::url::RedactPassword(address), method, status),
      platform::Refusal{"", status, {}, {}}, transient);
}

platform::Error notAList(std::string_view What, std::string_view address,
                         const platform::Error& reason) {
  return platform::Error::Decode(
      platform::Sprintf("unreadable answer from '%v' with method GET: not a JSON list of %v (%v)",
                        platform::url::RedactPassword(address), What, reason));
}

Client::Client(Settings settings, std::shared_ptr<http::Transport> transport, std::string Token)
    : settings_(std::move(settings)), transport_(std::move(transport)), token_(std::move(Token)) {}

std::string Client::URL(std::string_view Path) const {
  // Plain joining without escaping: a caller with an Id in the path escapes it first, as
  // postRecord does.
  return settings_.MainURL + "v1/" + std::string(Path);
}

RequestResult Client::request(std::string_view Method, std::string_view Path, std::string_view Body,
                              std::string_view What, std::string_view ID) const {
  http::Request req;
  req.method = std::string(Method);
  req.url = URL(Path);
  if (Method == "POST" || Method == "PUT") req.body = std::string(Body);
  req.headers.push_back(tokenHeader(token_));

  req.timeout = kRequestTimeout;
  // Every call of this routine reads, or writes a whole record under its Id: sending it twice
  // leaves what sending it once does.
  req.idempotent = true;
  req.record_kind = std::string(What);
  req.record_id = std::string(ID);
  auto res = transport_->Send(kService, req);
  if (!res) return {"", std::move(res.error())};
  // The body of a refused answer is dropped; a 399 would still pass.
  if (res->status >= 400) return {"", badStatus(req.url, Method, res->status)};
  // A read error travels with the partial body, so callers have to check Err before using Body.
  return {std::move(res->body), res->read_error};
}

}  // namespace rmm
