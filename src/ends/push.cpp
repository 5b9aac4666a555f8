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

// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool isNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

}  // namespace

std::string withTenantLabel(std::string_view text, std::string_view tenant) {
  const std::string label = "tenant=\"" + labelValue(tenant) + "\"";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    size_t name = 0;
    while (name < line.size() && isNameChar(line[name], name == 0)) ++name;
    if (name == 0) {
      // A comment, or a blank line: as it stands.
      out += line;
    } else if (line.substr(name, 2) == "{}") {
      out += line.substr(0, name);
      out += "{" + label + "}";
      out += line.substr(name + 2);
    } else if (name < line.size() && line[name] == '{') {
      out += line.substr(0, name);
      out += "{" + label + ",";
      out += line.substr(name + 1);
    } else {
      out += line.substr(0, name);
      out += "{" + label + "}";
      out += line.substr(name);
    }
    if (end != std::string_view::npos) out += '\n';
  }
  return out;
}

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
  platform::http::Request request{"PUT", target->url, {}, withTenantLabel(text, instance)};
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
