#pragma once

// The run object: what the run is given once start-up has read the settings and the logins have
// opened the two sessions. Made by the process entry and passed down, read-only but for its
// state, to the accounts loop, the departures and the report. Only declared here: a file that
// takes a run includes the headers of what it uses of it, not every package's.

#include <memory>

namespace larkspur {
struct Client;
}
namespace notifs {
class Sender;
}
namespace platform {
class StopSignal;
}
namespace rmm {
class Client;
}

namespace brindlesync {

struct JobSettings;
struct TransportStack;
struct Sessions;
class LoopEnds;
struct RunState;

struct RunContext {
  // The clients are made here, each with the transport's outer layer.
  RunContext(const JobSettings& settings, const TransportStack& transport, Sessions opened,
             std::shared_ptr<platform::StopSignal> stop, LoopEnds& ending, RunState& state,
             bool stdoutClosed = false);
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

 private:
  // The clients this object makes and owns; the members below name them.
  std::unique_ptr<const rmm::Client> rmmOwned_;
  std::unique_ptr<const notifs::Sender> teamsOwned_;

 public:
  const JobSettings& settings;
  // The layers every request goes through; the clients below hold its outer one.
  const TransportStack& transport;
  // The RMM session (with its Token) and the Salesforce one (`Cli`).
  const rmm::Client& rmm;
  const std::shared_ptr<larkspur::Client> Cli;
  // What posts the report.
  const notifs::Sender& teams;
  std::shared_ptr<platform::StopSignal> stop;
  // The end of the run, as the accounts loop tells it its entry, its exit and a failed listing.
  LoopEnds& ending;
  // The tallies, counted by the tasks.
  RunState& state;
  // Standard output was closed when the job started (it is /dev/null now): a plan for it would
  // be lost.
  const bool stdoutClosed;
};

}  // namespace brindlesync
