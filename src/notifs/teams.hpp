#pragma once

#include <optional>

// The Microsoft Teams incoming webhook: one JSON message posted per run.

#include <string>
#include <tuple>

#include "platform/http/http.hpp"
#include "platform/http/transport.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace notifs {

// The name of the webhook's requests on the transport.
inline constexpr platform::http::Service kService = "teams";

// The message as the webhook takes it; the text may hold simple HTML tags.
struct MsftTeamsMessage {
  std::string Title;
  std::string Text;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::F("title", &MsftTeamsMessage::Title),
                           platform::json::F("text", &MsftTeamsMessage::Text));
  }
};

// Posts the message to the webhook through `transport` and returns true when it answered exactly
// "1", whatever the status. A status outside 2xx is logged on the plain logger (two lines: the
// address reduced to scheme and host with the status, then the body). A message that cannot be
// encoded or a request that cannot be built or sent is a fatal print; the address appears in no
// output with its path or query, which carry the webhook's credential. Logs on `log` (the plain
// logger; tests pass one whose fatal print returns).
bool postTeamsMessage(platform::http::Transport& transport, MsftTeamsMessage message,
                      const std::string& url, platform::PlainLogger& log);

// The failure's text with every mention of the webhook address reduced to scheme and host: the
// path and query of a Teams webhook are its credential.
std::string redactedFailure(const platform::Error& error, const std::string& url);

// Posts an encoded report to the webhook through `transport`. A body that could not be encoded or a
// send that fails is a fatal print (address reduced); a status outside 2xx gives the two failure
// lines. The answer, when one came.
std::optional<platform::http::Response> postReport(platform::http::Transport& transport,
                                                   tl::expected<std::string, platform::Error> body,
                                                   const std::string& url,
                                                   platform::PlainLogger& log);

}  // namespace notifs
