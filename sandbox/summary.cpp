/*
 * Turns a sandbox's JSON state into a few readable lines, and builds the settings a job needs to
 * talk to that sandbox. PrintSummary fetches the state over HTTP and hands the body to
 * SummariseState, whose empty result stands for unreadable JSON. The keys looked up here must
 * match those State::ToJson writes, as a missing key counts as 0 or none and gives no error.
 */
#include "summary.hpp"

#include <httplib.h>
#include <simdjson.h>

#include <cstdio>

namespace sandbox {
namespace {

size_t Count(simdjson::dom::element doc, std::string_view key) {
  simdjson::dom::object obj;
  return doc[key].get(obj) == simdjson::SUCCESS ? obj.size() : 0;
}

}  // namespace

std::string SummariseState(std::string_view state_json) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // get returns an error code, and anything but 0 counts as true. Any summary that is made starts
  // with its title line, so an empty string can only mean failure.
  if (parser.parse(state_json.data(), state_json.size()).get(doc)) return "";
  std::string out = "sandbox summary\n";
  out += "  organisations written: " + std::to_string(Count(doc, "organizations")) + "\n";
  out += "  users written:         " + std::to_string(Count(doc, "users")) + "\n";
  out += "  assets upserted:       " + std::to_string(Count(doc, "assets"));
  simdjson::dom::object assets;
  if (doc["assets"].get(assets) == simdjson::SUCCESS) {
    size_t without_contact = 0;
    for (auto [id, asset] : assets) {
      std::string_view contact;
      // Counts only assets whose Contact__c is an empty string. A missing field, null or any other
      // type is not counted.
      if (asset["fields"]["Contact__c"].get(contact) == simdjson::SUCCESS && contact.empty()) {
        ++without_contact;
      }
    }
    out += " (" + std::to_string(without_contact) + " without contact)";
  }
  out += "\n";
  simdjson::dom::array messages;
  if (doc["teams_messages"].get(messages) || messages.size() == 0) {
    out += "  Teams message:         none\n";
    return out;
  }
  for (auto message : messages) {
    std::string_view body;
    bool accepted = false;
    // A message lacking either value, or holding one of the wrong type, is left out without ending
    // the list.
    if (message["body"].get(body) || message["accepted"].get(accepted)) continue;
    out += std::string("  Teams message") + (accepted ? "" : " (refused)") + ": " +
           std::string(body) + "\n";
  }
  return out;
}

std::string JobEnvironment(const ServiceURLs& urls, const Data& data) {
  const Credentials& c = data.credentials;
  // Values are written as they are, without quoting. The Teams address ends in the secret that the
  // /teams/ route compares.
  return "RMM_URL=" + urls.rmm + "/rmm/\n" + "RMM_USERNAME=" + c.rmm_email + "\n" +
         "RMM_PASSWORD=" + c.rmm_password + "\n" + "SALESFORCE_USER=" + c.sf_username + "\n" +
         "SALESFORCE_PWD=" + c.sf_password + "\n" +
         "SALESFORCE_SECURITY_TOKEN=" + c.sf_security_token + "\n" +
         "SALESFORCE_CLIENT_ID=brindlesync-sandbox\n" + "SALESFORCE_LOGIN_URL=" + urls.salesforce +
         "\n" + "TEAMS_URL=" + urls.teams + "/teams/" + c.teams_secret + "\n";
}

int PrintSummary(const std::string& base_url, const std::string& ca_cert_file) {
  httplib::Client client(base_url);
  if (!ca_cert_file.empty()) client.set_ca_cert_path(ca_cert_file.c_str());
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  auto res = client.Get("/_sandbox/state");
  // A failed connection gives no response at all, so that is tested before the status is read.
  if (!res || res->status != 200) {
    std::fprintf(stderr, "brindlesync-sandbox: cannot read %s/_sandbox/state\n", base_url.c_str());
    return 1;
  }
  const std::string summary = SummariseState(res->body);
  if (summary.empty()) {
    std::fprintf(stderr, "brindlesync-sandbox: the state is not valid JSON\n");
    return 1;
  }
  std::fputs(summary.c_str(), stdout);
  return 0;
}

}  // namespace sandbox
