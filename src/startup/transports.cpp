#include "startup/transports.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "larkspur/errorHelpers.hpp"
#include "platform/http/transport_deadline.hpp"
#include "platform/http/transport_gate.hpp"
#include "platform/http/transport_limit.hpp"
#include "platform/log.hpp"

namespace brindlesync {

namespace {

// Salesforce refuses every request with this code (and 403) once the org's allowance is spent;
// the SOAP login's fault names it with its namespace prefix.
bool allowanceSpent(const platform::http::Response& response) {
  if (response.status != 403) return false;
  const std::string code = larkspur::ParseSalesforceError(response.status, response.body).ErrorCode;
  return code == "REQUEST_LIMIT_EXCEEDED" || code.ends_with(":REQUEST_LIMIT_EXCEEDED");
}

// The lines that tell the operator about the allowance, each once a run.
larkspur::AllowanceTransport::Listener allowanceLines() {
  using larkspur::ApiUsage;
  return {
      [](ApiUsage usage) {
        // In floating point: the figures come from the answer and must not overflow.
        const double share = static_cast<double>(usage.used) / static_cast<double>(usage.limit);
        const auto percent = static_cast<std::int64_t>(std::min(100.0 * share, 1e9));
        platform::Log().Warnf(
            "The org's Salesforce API use has reached %v%% of its allowance: %v of %v requests "
            "over the last 24 hours",
            percent, usage.used, usage.limit);
      },
      [](ApiUsage usage, std::int64_t reserve) {
        platform::Log().Errorf(
            "%v requests are left of the org's Salesforce API allowance (%v of %v used), fewer "
            "than SALESFORCE_API_RESERVE (%v): no further Salesforce write is sent in this run",
            std::max<std::int64_t>(usage.limit - usage.used, 0), usage.used, usage.limit, reserve);
      },
      [] {
        platform::Log().Error(
            "Salesforce refused a request with REQUEST_LIMIT_EXCEEDED: the org's API allowance is "
            "spent; no further Salesforce request is sent in this run");
      },
  };
}

}  // namespace

TransportStack buildTransport(const TransportOptions& options,
                              std::shared_ptr<platform::StopSignal> stop) {
  namespace http = platform::http;
  TransportStack stack;
  stack.counting = std::make_shared<http::CountingTransport>(
      std::make_shared<http::CurlTransport>(options.maxAnswerBytes),
      std::vector<http::Service>(kServices.begin(), kServices.end()));
  std::shared_ptr<http::Transport> outer = stack.counting;
  if (options.perService != 0) {
    outer = std::make_shared<http::LimitingTransport>(outer, options.perService);
  }
  if (options.fleet) {
    // The RMM keeps the time-out of its own requests.
    outer = std::make_shared<http::DeadlineTransport>(
        outer,
        std::vector<http::DeadlineTransport::Timeout>{{larkspur::kService, options.requestTimeout},
                                                      {notifs::kService, options.requestTimeout}});
  }
  // A spent allowance stops fleet mode's Salesforce requests, and any run's with a reserve; one
  // account at a time without a reserve, every request is still sent, as it always was.
  stack.allowance = std::make_shared<larkspur::AllowanceTransport>(
      outer,
      larkspur::AllowanceTransport::Policy{
          options.apiReserve, options.fleet || options.apiReserve > 0, &allowanceSpent},
      allowanceLines());
  outer = std::make_shared<http::GateTransport>(stack.allowance, stop);
  if (options.fleet) {
    stack.retrying = std::make_shared<http::RetryingTransport>(
        outer, std::make_shared<http::RetryBudget>(options.retryBudget), stop);
    stack.recordRetryWait = [retrying = stack.retrying](int retry) {
      return retrying->WaitBeforeRetry(retry);
    };
    outer = stack.retrying;
  }
  if (options.dryRun) {
    stack.recording = std::make_shared<http::RecordingTransport>(outer, options.keptAnswer);
    outer = stack.recording;
  }
  stack.outer = std::move(outer);
  return stack;
}

}  // namespace brindlesync
