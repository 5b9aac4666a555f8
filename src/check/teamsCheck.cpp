/*
 * Sorts the configured Teams address into one report line, and the first case that matches
 * decides. The sentinel for no report comes first, then addresses that cannot be used, then the
 * posting code's own choice of form; only an address left over is examined to pick the fitting
 * failure hint.
 */
#include "check/teamsCheck.hpp"

#include <fmt/format.h>

#include "notifs/workflows.hpp"
#include "platform/strings.hpp"
#include "platform/url.hpp"

namespace brindlesync::check {

namespace {

constexpr std::string_view kMoving =
    "docs/operations.md, \"Moving to the OAuth logins and Teams Workflows\"";

// An Office 365 connector's address: https://<tenant>.webhook.office.com/webhookb2/...
bool isConnectorURL(const platform::url::URL& url) {
  const std::string host = platform::ToLower(url.hostname);
  // The leading dot demands a true subdomain: tenant.webhook.office.com matches,
  // mywebhook.office.com does not. The path test catches connector paths on other hosts.
  return host == "webhook.office.com" || host.ends_with(".webhook.office.com") ||
         url.path.find("/webhookb2/") != std::string::npos;
}

}  // namespace

CheckLine TeamsCheck(const std::string& url, const notifs::Settings& settings) {
  // Must precede parsing, since this word has no scheme or host and would fail below.
  if (url == "default") return Ok("teams: no report is posted (TEAMS_URL=default)");
  auto parsed = platform::url::Parse(url);
  if (!parsed || parsed->scheme.empty() || parsed->hostname.empty()) {
    // The value is not echoed, as even a malformed one may carry the credential.
    return Fail("teams: TEAMS_URL is not an absolute address",
                fmt::format("set it to the channel's Workflows webhook address ({})", kMoving));
  }
  const std::string where = platform::url::SchemeAndHost(*parsed);
  if (notifs::useWorkflows(settings, url)) {
    return Ok(fmt::format("teams: {} takes the report as a Workflows Adaptive Card", where));
  }
  if (isConnectorURL(*parsed)) {
    return Fail(fmt::format("teams: {} is a classic Office 365 connector webhook, which Microsoft "
                            "retires",
                            where),
                fmt::format("create the channel's webhook with the Workflows app and set TEAMS_URL "
                            "to its address ({})",
                            kMoving));
  }
  // Reached when the host and path do not look like a connector's, so the format setting may be
  // all that needs changing.
  return Fail(
      fmt::format("teams: the report to {} would go as a classic connector message "
                  "(TEAMS_FORMAT=classic), which Microsoft retires",
                  where),
      fmt::format("set TEAMS_FORMAT=workflows if this is a Workflows webhook, or create one ({})",
                  kMoving));
}

}  // namespace brindlesync::check
