// A short human summary of a running sandbox's state, for the demo script.
#pragma once

#include <string>
#include <string_view>

#include "data.hpp"
#include "options.hpp"

namespace sandbox {

// Formats the summary from the JSON of GET /_sandbox/state; empty when it cannot be read.
std::string SummariseState(std::string_view state_json);

// Fetches the state from a running sandbox and prints the summary; gives the exit status.
int PrintSummary(const std::string& base_url, const std::string& ca_cert_file);

// The job's settings for a sandbox serving `data` at these addresses, one NAME=value line each.
std::string JobEnvironment(const ServiceURLs& urls, const Data& data);

}  // namespace sandbox
