#pragma once

// What the run tells the end of the run (ends/ending.hpp) about its accounts loop: the loop's
// entry and exit, between which a stop lets the run wind down rather than end it at once, and
// fleet mode's failed listing, which ends the run once what was queued is sent. Declared here, on
// the run's side, so that the run needs nothing of the ends but this.

#include "platform/progress.hpp"
#include "rmm/listing.hpp"

namespace brindlesync {

class LoopEnds {
 public:
  // From EnterLoop to LeaveLoop a stop lets the run wind down; `bar` is the loop's, whose line a
  // stop ends.
  virtual void EnterLoop(platform::ProgressBar* bar) = 0;
  // Leaves the loop; a stop that came during it ends the run here, once what was queued is sent.
  virtual void LeaveLoop() = 0;
  // Fleet mode's failed listing, once everything under way is done and what was queued is sent:
  // the metrics of a failed run, then the fatal line.
  virtual void OnFailedListing(const rmm::ListingFailure& failure) = 0;

 protected:
  ~LoopEnds() = default;
};

}  // namespace brindlesync
