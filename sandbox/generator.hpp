// Deterministic data sets of any size, for load runs and benchmarks.
#pragma once

#include <cstdio>

namespace sandbox {

// Writes a complete data file (see docs/sandbox.md) with the given numbers of accounts,
// agents and contacts. The same numbers always give the same bytes. `overlong` agents, spread over
// the set, report a serial number of 256 characters, one more than Serial__c takes; the rest of
// the data is the same as without them.
void GenerateData(long accounts, long agents, long contacts, std::FILE* out, long overlong = 0);

}  // namespace sandbox
