#pragma once

// The run object: what the run is given once start-up has read the settings and the logins have
// opened the two sessions. Made by the process entry and passed down, read-only but for its
// state, to the accounts loop, the departures and the report.

#include <memory>
#include <utility>

#include "ends/ending.hpp"
#include "larkspur/force.hpp"
#include "startup/login.hpp"
#include "notifs/main.hpp"
#include "platform/stop.hpp"
#include "rmm/request.hpp"
#include "run/runState.hpp"
#include "startup/settings.hpp"
#include "startup/transports.hpp"

namespace brindlesync {

struct RunContext {
  // The clients are made here, each with the transport's outer layer.
  RunContext(const JobSettings& settings, const TransportStack& transport, Sessions opened,
             std::shared_ptr<platform::StopSignal> stop, RunEnding& ending, RunState& state,
             bool stdoutClosed = false)
      : settings(settings),
        transport(transport),
        rmm(settings.RMM, transport.outer, std::move(opened.Token)),
        Cli(std::move(opened.Cli)),
        teams(transport.outer, settings.Teams),
        stop(std::move(stop)),
        ending(ending),
        state(state),
        stdoutClosed(stdoutClosed) {}

  const JobSettings& settings;
  // The layers every request goes through; the clients below hold its outer one.
  const TransportStack& transport;
  // The RMM session (with its Token) and the Salesforce one (`Cli`).
  const rmm::Client rmm;
  const std::shared_ptr<larkspur::Client> Cli;
  // What posts the report.
  const notifs::Sender teams;
  std::shared_ptr<platform::StopSignal> stop;
  RunEnding& ending;
  // The tallies, counted by the tasks.
  RunState& state;
  // Standard output was closed when the job started (it is /dev/null now): a plan for it would
  // be lost.
  const bool stdoutClosed;
};

}  // namespace brindlesync
