// Deterministic data sets of any size, for load runs and benchmarks.
#pragma once

#include <cstdio>

namespace sandbox {

// Writes a complete data file (see docs/sandbox.md) with the given numbers of accounts,
// agents and contacts. The same numbers always give the same bytes.
void GenerateData(long accounts, long agents, long contacts, std::FILE* out);

}  // namespace sandbox
