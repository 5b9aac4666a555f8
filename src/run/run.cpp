/*
 * Assembles what one run works with: it builds and owns the RMM client and the report sender, and
 * borrows the settings, transport, ending and state by reference, so those must outlive it.
 */
#include "run/run.hpp"

#include <utility>

#include "larkspur/force.hpp"
#include "notifs/main.hpp"
#include "platform/stop.hpp"
#include "rmm/request.hpp"
#include "startup/login.hpp"
#include "startup/settings.hpp"
#include "startup/transports.hpp"

namespace brindlesync {

// Members are initialised in declaration order, so the owning pointers are set before rmm and
// teams bind to them.
RunContext::RunContext(const JobSettings& settings, const TransportStack& transport,
                       Sessions opened, std::shared_ptr<platform::StopSignal> stop,
                       LoopEnds& ending, RunState& state, bool stdoutClosed)
    : rmmOwned_(std::make_unique<const rmm::Client>(settings.RMM, transport.outer,
                                                    std::move(opened.Token))),
      teamsOwned_(std::make_unique<const notifs::Sender>(transport.outer, settings.Teams)),
      settings(settings),
      transport(transport),
      rmm(*rmmOwned_),
      Cli(std::move(opened.Cli)),
      teams(*teamsOwned_),
      stop(std::move(stop)),
      ending(ending),
      state(state),
      stdoutClosed(stdoutClosed) {}

// Defaulted here because unique_ptr needs the complete client types, which the header only
// forward-declares.
RunContext::~RunContext() = default;

}  // namespace brindlesync
