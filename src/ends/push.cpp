#include "ends/push.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "platform/http/http.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "platform/url.hpp"

namespace brindlesync {

namespace {

// The Pushgateway's job label for every group of this job; the instance label follows.
constexpr std::string_view kJobPath = "/metrics/job/brindlesync/";
constexpr auto kTimeout = std::chrono::seconds(10);
// The part of a refusal's body kept in the error line: the gateway's reason fits in it.
constexpr size_t kReasonBytes = 200;
// The gateway answers with an empty body or a one-line reason: nothing longer is read.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// A path segment for the instance label. The gateway decodes escapes in a segment but cannot
// take a "/" in it, nor an empty segment: those go base64-encoded, URL alphabet.
std::string instanceSegment(std::string_view instance) {
  if (instance.empty()) return "instance@base64/=";
  if (instance.find('/') != std::string_view::npos) {
    return "instance@base64/" + platform::Base64URL(instance);
  }
  return "instance/" + platform::url::EscapeSegmentStrict(instance);
}

std::string basicAuthorization(std::string_view userInfo) {
  const size_t colon = userInfo.find(':');
  std::string user = platform::url::UnescapeSegment(userInfo.substr(0, colon));
  std::string password = colon == std::string_view::npos
                             ? std::string()
                             : platform::url::UnescapeSegment(userInfo.substr(colon + 1));
  return "Basic " + platform::Base64(user + ":" + password);
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The first line of a refusal's body, cut short.
std::string reasonOf(std::string_view body) {
  body = body.substr(0, body.find('\n'));
  if (body.size() > kReasonBytes) body = body.substr(0, kReasonBytes);
  return std::string(platform::TrimBlanks(body));
}

}  // namespace

tl::expected<PushTarget, platform::Error> pushAddress(std::string_view gatewayURL,
                                                      std::string_view instance) {
  auto parsed = platform::url::Parse(gatewayURL);
  if (!parsed)
    return tl::unexpected(parsed.error().WithText("invalid address: " + parsed.error().Text()));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return tl::unexpected(platform::Error("not an http or https address"));
  }
  std::string path = parsed->path;
  while (path.ends_with('/')) path.pop_back();
  PushTarget target;
  target.url = platform::url::SchemeAndHost(*parsed) + path + std::string(kJobPath) +
               instanceSegment(instance);
  if (!parsed->raw_query.empty()) target.url += "?" + parsed->raw_query;
  if (!parsed->user_info.empty()) target.authorization = basicAuthorization(parsed->user_info);
  return target;
}

void logPushFailure(std::string_view gatewayURL, std::string_view reason) {
  platform::Log().Errorf("Failed pushing the metrics to '%v' : %v",
                         platform::url::Redact(gatewayURL), std::string(reason));
}

void pushMetrics(const std::string& text, const MetricsSettings& settings) {
  auto fail = [&settings](const std::string& reason) {
    logPushFailure(settings.PushgatewayURL, reason);
  };
  const std::string instance =
      settings.MetricsInstance.empty() ? hostName() : settings.MetricsInstance;
  auto target = pushAddress(settings.PushgatewayURL, instance);
  if (!target) return fail(target.error().Text());
  platform::http::Request request{"PUT", target->url, {}, text};
  request.headers.push_back({"Content-Type", "text/plain; version=0.0.4; charset=utf-8"});
  if (target->authorization) request.headers.push_back({"Authorization", *target->authorization});
  request.timeout = kTimeout;
  auto response = platform::http::Client({kTimeout, kMaxAnswerBytes}).Do(request);
  if (!response) return fail(response.error().Text());
  if (response->status < 200 || response->status > 299) {
    std::string reason = "received " + std::to_string(response->status);
    if (const std::string why = reasonOf(response->body); !why.empty()) reason += " : " + why;
    fail(reason);
  }
}

}  // namespace brindlesync
