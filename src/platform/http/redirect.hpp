#pragma once

// Which redirects the HTTP client follows. Requests carry credentials (a session token, a
// bearer token, a login body), so a redirect is followed only where those may go: to the same
// origin (scheme, host and port), or from http to https on the same host.

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// 301, 302, 303, 307 and 308.
bool IsRedirect(long status);

// The refusal's reason when a request to `from` may not follow a redirect to `to` (both
// absolute); nullopt when it may. The reason names the target's scheme and host (with port),
// never its path or query, which may hold a credential.
std::optional<std::string> RefuseRedirect(std::string_view from, std::string_view to);

// What a redirect answer makes of the next request: 301, 302 and 303 go on as GET without the
// body (a HEAD stays HEAD); 307 and 308 repeat the method and the body.
struct NextHop {
  std::string method;
  bool keep_body = false;
};
NextHop HopAfter(long status, std::string_view method);

}  // namespace platform::http
