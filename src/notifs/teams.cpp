#include "notifs/teams.hpp"

#include <optional>

#include <utility>

#include "platform/url.hpp"

namespace notifs {

std::string redactedFailure(platform::http::TransportError error, const std::string& url) {
  std::string reduced = platform::url::Redact(url);
  if (!url.empty()) {
    for (size_t at = error.reason.find(url); at != std::string::npos;
         at = error.reason.find(url, at + reduced.size())) {
      error.reason.replace(at, url.size(), reduced);
    }
  }
  error.url = reduced;
  return error.Text();
}

std::optional<platform::http::Response> postReport(platform::http::Transport& transport,
                                                   tl::expected<std::string, platform::Error> body,
                                                   const std::string& url,
                                                   platform::PlainLogger& log) {
  if (!body) {
    log.Fatal(body.error().Text());
    return std::nullopt;
  }
  platform::http::Request request{
      "POST", url, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(*body)};
  // No overall time-out.
  auto response = transport.Send(kService, request);
  if (!response) {
    log.Fatal(redactedFailure(std::move(response.error()), url));
    return std::nullopt;
  }
  // A body cut short still counts as what was read; the read error itself is not reported.
  if (response->status < 200 || response->status > 299) {
    log.Printf("Erreur pour la requete POST vers '%v' code de retour HTTP : %v\n",
               platform::url::Redact(url), response->status);
    log.Print(response->body);
  }
  return std::move(*response);
}

bool postTeamsMessage(platform::http::Transport& transport, MsftTeamsMessage message,
                      const std::string& url, platform::PlainLogger& log) {
  auto response = postReport(transport, platform::json::Encode(message), url, log);
  return response && response->body == "1";
}

}  // namespace notifs
