/*
 * Each Salesforce request first meets the hold flags under the mutex, then goes out with the mutex
 * released, and its answer may set flags for the requests after it. The usage header drives the
 * hold on writes; a refused answer, judged by the policy's callback, drives the hold on
 * everything. Nothing here clears a hold, so it lasts as long as the object, and requests already
 * on their way when it begins still complete.
 */
#include "larkspur/allowance.hpp"

#include <charconv>
#include <utility>

#include "larkspur/force.hpp"
#include "platform/http/transport_recording.hpp"
#include "platform/http/transport_retrying.hpp"
#include "platform/strings.hpp"

namespace larkspur {

namespace {

constexpr std::string_view kLimitHeader = "Sforce-Limit-Info";
constexpr std::string_view kApiUsage = "api-usage=";

// The whole text must be digits: from_chars stops quietly at the first other character, so "25x"
// is caught by comparing `end`, "-1" by the sign test and an overflowing number by `ec`.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return std::nullopt;
  }
  return n;
}

std::optional<ApiUsage> usageItem(std::string_view item) {
  item = platform::TrimBlanks(item);
  // A prefix test, not a search: an item such as "per-app-api-usage=17/250" also contains the key
  // but must not be taken for the org's figures.
  if (!item.starts_with(kApiUsage)) return std::nullopt;
  item.remove_prefix(kApiUsage.size());
  const std::size_t slash = item.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto used = wholeNumber(item.substr(0, slash));
  auto limit = wholeNumber(item.substr(slash + 1));
  if (!used || !limit) return std::nullopt;
  return ApiUsage{*used, *limit};
}

namespace http = platform::http;

http::Result heldBack(const http::Request& request, std::string_view why) {
  return tl::unexpected(
      platform::Error::Budget(http::FailureText(request.method, request.url, why)));
}

}  // namespace

std::optional<ApiUsage> ParseApiUsage(std::string_view value) {
  while (!value.empty()) {
    const std::size_t end = value.find_first_of(";,");
    if (auto usage = usageItem(value.substr(0, end))) return usage;
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return std::nullopt;
}

http::Result AllowanceTransport::Send(http::Service service, const http::Request& request) {
  if (service != kService) return inner_->Send(service, request);
  {
    platform::MutexLock lock(mu_);
    if (allHeld_) {
      ++held_;
      return heldBack(request, "not sent: the org's API allowance is spent");
    }
    if (writesHeld_ && http::IsWrite(request)) {
      ++held_;
      return heldBack(request, "not sent: the org's API allowance is down to its reserve");
    }
  }
  http::Result result = inner_->Send(service, request);
  note(result);
  return result;
}

void AllowanceTransport::note(const http::Result& result) {
  if (!result) return;
  const auto header = http::HeaderValue(*result, kLimitHeader);
  const std::optional<ApiUsage> usage = header ? ParseApiUsage(*header) : std::nullopt;
  const bool refused = result->status < 200 || result->status > 299;
  const bool spent = refused && policy_.spent && policy_.spent(*result);
  bool nearLimit = false, belowReserve = false, nowSpent = false;
  ApiUsage latest;
  {
    platform::MutexLock lock(mu_);
    if (usage) usage_ = usage;
    if (usage_) latest = *usage_;
    if (usage && usage->limit > 0) {
      // In floating point: a hostile header's numbers must not overflow.
      const double share = static_cast<double>(usage->used) / static_cast<double>(usage->limit);
      if (!warned_ && share * 100 >= kWarnPercent) {
        nearLimit = warned_ = true;
      }
      // With a limit of 15000 and a reserve of 1000, 14000 used leaves 1000 and holds nothing;
      // 14001 leaves 999 and holds the writes.
      if (!writesHeld_ && policy_.reserve > 0 && usage->limit - usage->used < policy_.reserve) {
        belowReserve = writesHeld_ = true;
      }
    }
    if (spent && policy_.holdWhenSpent && !allHeld_) nowSpent = allHeld_ = true;
  }
  // The listeners run after the lock is released, so one that calls Usage() or Holding() does not
  // deadlock. The flags set above make each event fire once, even with answers arriving on several
  // threads.
  if (nearLimit && listener_.nearLimit) listener_.nearLimit(latest);
  if (belowReserve && listener_.belowReserve) listener_.belowReserve(latest, policy_.reserve);
  if (nowSpent && listener_.spent) listener_.spent();
}

std::optional<ApiUsage> AllowanceTransport::Usage() const {
  platform::MutexLock lock(mu_);
  return usage_;
}

bool AllowanceTransport::Holding() const {
  platform::MutexLock lock(mu_);
  return writesHeld_ || allHeld_;
}

bool AllowanceTransport::HeldOrSpent() const {
  platform::MutexLock lock(mu_);
  return held_ > 0 || allHeld_;
}

}  // namespace larkspur
