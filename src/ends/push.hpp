#pragma once

// The run's metrics pushed to a Prometheus Pushgateway, for jobs whose host does not outlive
// them (a pod, a container): the same text as the metrics file, in one PUT that replaces the
// job's group for this instance.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.hpp"

#include "startup/settings.hpp"

namespace brindlesync {

// Where and how to push.
struct PushTarget {
  // The group's address, without the user information of the gateway's address.
  std::string url;
  // "Basic ..." when the gateway's address carries a user name (and password).
  std::optional<std::string> authorization;
};

// The group `<gateway>/metrics/job/brindlesync/instance/<instance>`. The instance is escaped as
// the Pushgateway's path rules require: a value holding "/" (or empty) takes the
// "instance@base64/<base64url>" form. The error says why the address is unusable, without it.
tl::expected<PushTarget, platform::Error> pushAddress(std::string_view gatewayURL,
                                                      std::string_view instance);

// `text` with the label tenant="<tenant>" on every sample, first among its labels, as
// publish-metrics gives the textfile metrics: the tenant's series carry the same label on both
// paths (the group's key adds job and instance). The value is escaped as the text format wants.
std::string withTenantLabel(std::string_view text, std::string_view tenant);

// Sends `text` to the settings' PushgatewayURL for their MetricsInstance (or the host name), in
// at most 10 s, each sample labelled with that instance as its tenant. A failure is one error line
// that names the gateway by scheme and host only.
void pushMetrics(const std::string& text, const MetricsSettings& settings);

// The error line of a push to `gatewayURL` that failed for `reason`.
void logPushFailure(std::string_view gatewayURL, std::string_view reason);

}  // namespace brindlesync
