// Addresses from answers: the user Id of an identity address, the instance address of a login
// answer and its https check, and the redirect policy of the HTTP client, on any pair of
// addresses ("<from>\n<to>").

#include <cstddef>
#include <cstdint>
#include <string>

#include "canary.hpp"
#include "check.hpp"
#include "larkspur/force.hpp"
#include "larkspur/oauth.hpp"
#include "platform/http/redirect.hpp"
#include "platform/log.hpp"
#include "platform/output.hpp"
#include "platform/strings.hpp"
#include "platform/url.hpp"

namespace {

void CheckUserID(std::string_view address) {
  const std::string id = larkspur::userIDOf(address);
  if (address.find("/id/") == std::string_view::npos) {
    fuzz::Require(id.empty(), "a user Id from an address without /id/");
  } else {
    fuzz::Require(id == address.substr(address.rfind('/') + 1),
                  "the user Id is not the last segment");
  }
}

void CheckHost(std::string_view address) {
  const std::string host = larkspur::parseHost(address);
  auto parsed = platform::url::Parse(address);
  if (!parsed) {
    fuzz::Require(host == "Failed to parse URL input", "an unreadable address gave a host");
    return;
  }
  fuzz::Require(host == parsed->scheme + "://" + parsed->host, "the host is not scheme://host");
}

void CheckInstance(std::string_view login, std::string_view instance) {
  // A refusal is logged: kept here, out of the fuzzer's output.
  platform::StringOutput lines;
  platform::ScopedLogCapture capture(nullptr, &lines);
  auto checked = larkspur::checkInstanceURL(login, instance);
  if (checked) return;
  auto parsedLogin = platform::url::Parse(login);
  auto parsedInstance = platform::url::Parse(instance);
  fuzz::Require(parsedLogin && parsedLogin->scheme == "https",
                "an instance refused after a login that was not over https");
  fuzz::Require(
      parsedInstance && !parsedInstance->host.empty() && parsedInstance->scheme != "https",
      "an https or unreadable instance address refused");
  fuzz::Require(!fuzz::HoldsCanary(checked.error().Text()) && !fuzz::HoldsCanary(lines.Text()),
                "the refusal shows the instance address's path or query");
}

void CheckRedirect(std::string_view from, std::string_view to, std::string_view marked) {
  const auto refusal = platform::http::RefuseRedirect(from, to);
  const auto markedRefusal = platform::http::RefuseRedirect(from, marked);
  fuzz::Require(refusal.has_value() == markedRefusal.has_value(),
                "the path or query changed the redirect's verdict");
  if (markedRefusal) {
    fuzz::Require(!fuzz::HoldsCanary(*markedRefusal),
                  "the redirect refusal shows the target's path or query");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const size_t newline = input.find('\n');
  const std::string_view from = input.substr(0, newline);
  const std::string_view to =
      newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  CheckUserID(input);
  CheckUserID(to);
  CheckHost(from);
  CheckHost(to);

  // The marker must come from the insertion only; schemes and hosts are read in lower case, so
  // "...canarY" in the input would make it too.
  if (fuzz::HoldsCanary(platform::ToLower(input))) return 0;
  const std::string marked = fuzz::WithCanary(to);
  fuzz::Require(!fuzz::HoldsCanary(larkspur::parseHost(marked)),
                "the instance address keeps a path or query");
  CheckInstance(from, to);
  CheckInstance(from, marked);
  CheckRedirect(from, to, marked);
  return 0;
}
