#pragma once

// The layers of the transport that every request of the run goes through, composed once from the
// settings and handed to the entry point, which gives the outer one to each client it makes and
// keeps the others to read at the end (the metrics, the dry run's plan).
//
//   call site -> recording -> retrying -> gate -> allowance -> time-out -> in-flight limit ->
//                (dry run)    (fleet)    (always)  (always)    (fleet)     (concurrency>1)
//   counting -> libcurl
//   (always)

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "larkspur/allowance.hpp"
#include "larkspur/force.hpp"
#include "notifs/teams.hpp"
#include "platform/http/transport.hpp"
#include "platform/http/transport_counting.hpp"
#include "platform/http/transport_recording.hpp"
#include "platform/http/transport_retrying.hpp"
#include "platform/stop.hpp"
#include "rmm/request.hpp"

namespace brindlesync {

// The services the job sends to, under the names their clients give their requests: the RMM,
// Salesforce, the Teams webhook. The metrics count the requests of each, in this order.
inline constexpr std::array<platform::http::Service, 3> kServices{rmm::kService, larkspur::kService,
                                                                  notifs::kService};

struct TransportOptions {
  bool dryRun = false;  // writes kept, not sent
  // Fleet mode: transient failures retried within `retryBudget`, Salesforce and Teams requests
  // bounded by `requestTimeout`.
  bool fleet = false;
  std::size_t perService = 0;      // requests in flight to each service at once; 0: no limit
  std::size_t maxAnswerBytes = 0;  // largest answer body read
  std::chrono::milliseconds retryBudget{0};
  std::chrono::milliseconds requestTimeout{0};
  // Salesforce writes held once fewer requests than this are left of the org's API allowance;
  // 0: never.
  std::int64_t apiReserve = 0;
  // A dry run's answer to each write it keeps (the plan's dryRunAnswer, given by the entry).
  platform::http::RecordingTransport::Answer keptAnswer;
};

struct TransportStack {
  std::shared_ptr<platform::http::Transport> outer;  // what the call sites send through
  std::shared_ptr<platform::http::CountingTransport> counting;
  std::shared_ptr<platform::http::RecordingTransport> recording;  // a dry run's only
  std::shared_ptr<platform::http::RetryingTransport> retrying;    // fleet mode's only
  std::shared_ptr<larkspur::AllowanceTransport> allowance;
  // Fleet mode's: the wait before retry number `retry` of a record Salesforce refused for a
  // passing reason, under the retrying layer's rules and budget; false when none may follow.
  std::function<bool(int retry)> recordRetryWait;
};

// Builds the layers; `stop` closes the gate and cuts retry waits short.
TransportStack buildTransport(const TransportOptions& options,
                              std::shared_ptr<platform::StopSignal> stop);

}  // namespace brindlesync
