/*
 * Judges a redirect by comparing the origins of both addresses, and shapes the request that
 * follows it. RefuseRedirect gives a reason or nullopt; HopAfter gives the method and whether the
 * body goes along.
 */
#include "platform/http/redirect.hpp"

#include "platform/url.hpp"

namespace platform::http {

namespace {

struct Origin {
  std::string scheme;
  std::string host;  // url::CanonicalHost
  std::string port;  // url::EffectivePort
};

std::optional<Origin> OriginOf(std::string_view address) {
  auto u = url::Parse(address);
  if (!u || u->host.empty()) return std::nullopt;
  return Origin{u->scheme, url::CanonicalHost(*u), url::EffectivePort(*u)};
}

}  // namespace

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> RefuseRedirect(std::string_view from, std::string_view to) {
  const auto source = OriginOf(from);
  const auto target = OriginOf(to);
  if (!target) return std::string("redirect to an address that cannot be read refused");
  // A source that cannot be read skips this block and is refused below.
  if (source && source->host == target->host) {
    if (source->scheme == target->scheme && source->port == target->port) return std::nullopt;
    // Ports may differ here: http on 80 to https on 443 passes, the way back does not.
    if (source->scheme == "http" && target->scheme == "https") return std::nullopt;
  }
  return "redirect to " + url::Redact(to) + " refused: another origin than the request's";
}

NextHop HopAfter(long status, std::string_view method) {
  if (status == 307 || status == 308) return {std::string(method), true};
  if (method == "HEAD") return {"HEAD", false};
  // A POST answered with 303 goes on as a GET.
  return {"GET", false};
}

}  // namespace platform::http
