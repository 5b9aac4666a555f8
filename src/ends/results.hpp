#pragma once

// The results file (RESULTS_FILE): what came of each record the run decided about, one JSON
// object per line in the plan's order (kind, then Id), then a summary line. Written at every end
// of a run, replacing the file whole; a dry run writes none (its plan is its record).

#include <string>
#include <string_view>
#include <vector>

#include "ends/metrics.hpp"
#include "platform/results.hpp"

namespace brindlesync {

// The file's text. The summary gives, for each kind, the results brindlesync_last_run_writes
// counts, from the same figures (`f`), then the records' own results that the metric does not
// count apart (held, excluded, not_sent), from the lines. A write the allowance held back, or one
// a stop refused before it left, is counted failed there, as the metric counts it.
std::string resultsText(const std::vector<platform::RecordResult>& records, const RunFigures& f);

// Writes the file when RESULTS_FILE is set (not in a dry run): created 0600 less the umask, as
// it names records and quotes the services' messages. The records decided and never sent are
// not_sent with `endReason`. A failure is one error line, and changes nothing else of the run.
void writeRunResults(const MetricsSource& source, const RunFigures& f, std::string_view endReason);

}  // namespace brindlesync
