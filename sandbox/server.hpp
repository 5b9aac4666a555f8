// Runs the sandbox's one server on 127.0.0.1 until SIGTERM or SIGINT.
#pragma once

#include "data.hpp"
#include "options.hpp"
#include "sf_schema.hpp"

namespace sandbox {

// Prints "sandbox listening on <base URL>" once ready; gives the process exit status.
// Salesforce answers by `schema`.
int Serve(const Options& options, const Data& data, const Schema& schema);

}  // namespace sandbox
