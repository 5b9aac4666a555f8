/*
 * Sends an encoded report to a Teams webhook and logs what goes wrong, with the address in reduced
 * form. postReport gives an empty optional when encoding or sending fails, but hands back an
 * answer whatever its status, so its caller applies its own success test. postTeamsMessage is the
 * classic path: it encodes the message, passes it on and looks at the body alone.
 */
#include "notifs/teams.hpp"

#include <optional>

#include <utility>

#include "platform/url.hpp"

namespace notifs {

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty `from` matches at every position, so the loop below would insert text without end.
  if (from.empty() || from == to) return;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string redactedFailure(const platform::Error& error, const std::string& url) {
  const std::string reduced = platform::url::Redact(url);
  std::string text = error.Text();
  // The text shows the address without its password, and the reason may quote it whole.
  replaceAll(text, url, reduced);
  // The second pass catches texts that quote the address with only its password masked, which the
  // first pass cannot match.
  replaceAll(text, platform::url::RedactPassword(url), reduced);
  return text;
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
