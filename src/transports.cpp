/*
 * Stacks the transport layers from the inside out: `outer` holds the layer wrapped last, and each
 * step wraps it again. A request therefore meets them in reverse, a dry run's recording first and
 * counting last, just before libcurl. The order decides what a layer sees: the gate and the
 * counter lie inside the retrying layer, so each new attempt passes both.
 */
#include "transports.hpp"

#include <utility>

#include "plan.hpp"
#include "platform/http/transport_deadline.hpp"
#include "platform/http/transport_gate.hpp"
#include "platform/http/transport_limit.hpp"

namespace brindlesync {

transportStack buildTransport(const transportOptions& options,
                              std::shared_ptr<platform::StopSignal> stop) {
  namespace http = platform::http;
  transportStack stack;
  stack.counting = std::make_shared<http::CountingTransport>(
      std::make_shared<http::CurlTransport>(options.maxAnswerBytes));
  std::shared_ptr<http::Transport> outer = stack.counting;
  if (options.perService != 0) {
    outer = std::make_shared<http::LimitingTransport>(outer, options.perService);
  }
  if (options.fleet) {
    // The RMM keeps the time-out of its own requests.
    outer = std::make_shared<http::DeadlineTransport>(
        outer, http::DeadlineTransport::Timeouts{std::chrono::milliseconds(0),
                                                 options.requestTimeout, options.requestTimeout});
  }
  outer = std::make_shared<http::GateTransport>(outer, stop);
  if (options.fleet) {
    stack.retrying = std::make_shared<http::RetryingTransport>(
        outer, std::make_shared<http::RetryBudget>(options.retryBudget), stop);
    // The lambda holds its own share of the retrying layer, so it outlives the stack. Without
    // fleet mode the function stays empty, and calling it would throw.
    stack.recordRetryWait = [retrying = stack.retrying](int retry) {
      return retrying->WaitBeforeRetry(retry);
    };
    outer = stack.retrying;
  }
  if (options.dryRun) {
    stack.recording = std::make_shared<http::RecordingTransport>(outer, &dryRunAnswer);
    outer = stack.recording;
  }
  stack.outer = std::move(outer);
  return stack;
}

}  // namespace brindlesync
