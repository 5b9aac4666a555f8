// brindlesync-sandbox: the RMM server, Salesforce and the Teams webhook on 127.0.0.1, so that
// brindlesync can run end to end without reaching out.
#include <cstdio>
#include <string>
#include <vector>

#include "data.hpp"
#include "generator.hpp"
#include "oauth.hpp"
#include "options.hpp"
#include "server.hpp"
#include "sf_schema.hpp"
#include "summary.hpp"

// Parses the command line and dispatches on the mode. Help, generation and the summary finish
// inside the switch without reading a data file; the other two modes go on to load it. Printing
// the job environment returns before the schema is loaded, so only serving needs the metadata. Bad
// options, data or schema give exit code 2.
int main(int argc, char** argv) {
  using sandbox::Options;
  std::string error;
  auto options = sandbox::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "brindlesync-sandbox: %s\n%s", error.c_str(), sandbox::kUsage);
    return 2;
  }
  switch (options->mode) {
    case Options::Mode::kHelp:
      std::fputs(sandbox::kUsage, stdout);
      return 0;
    case Options::Mode::kGenerate:
      sandbox::GenerateData(options->generate_accounts, options->generate_agents,
                            options->generate_contacts, stdout, options->generate_overlong);
      // Output may still sit in the stdio buffer, so a failed flush turns the exit code into 1.
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Options::Mode::kSummary:
      return sandbox::PrintSummary(options->summary_url, options->ca_cert_file);
    case Options::Mode::kServe:
    case Options::Mode::kJobEnv:
      break;
  }
  auto data = sandbox::LoadDataFile(options->data_file, error);
  if (!data) {
    std::fprintf(stderr, "brindlesync-sandbox: %s\n", error.c_str());
    return 2;
  }
  if (options->mode == Options::Mode::kJobEnv) {
    const sandbox::ServiceURLs& urls = options->job_env_urls;
    std::string env = sandbox::JobEnvironment(urls, *data);
    if (!options->job_auth.empty() || !options->job_teams.empty()) {
      env = sandbox::AdjustJobEnvironment(env, urls.teams, *data, options->data_file,
                                          options->job_auth, options->job_teams);
    }
    std::fputs(env.c_str(), stdout);
    return 0;
  }
  auto schema = sandbox::LoadSchema(options->metadata_dir, error);
  // The short circuit keeps a schema that failed to load from being dereferenced; the changes are
  // applied in place, before serving starts.
  if (!schema || !sandbox::ApplySchemaChanges(*schema, options->schema_changes, error)) {
    std::fprintf(stderr, "brindlesync-sandbox: %s\n", error.c_str());
    return 2;
  }
  return sandbox::Serve(*options, *data, *schema);
}
