/*
 * Turns the write requests a dry run kept into plan lines, renders and stores the text, and makes
 * up the answers those requests get. Requests go through planOf, which passes a collection body to
 * collectionLines to be split per record; planText then sorts the lines and counts them for the
 * summary, and writePlan picks the way out from the path. dryRunAnswer splits collections with the
 * same helper, so the answers and the plan agree on the number of records. The functions share no
 * state beyond what they are passed.
 */
#include "run/plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include "larkspur/force.hpp"
#include "notifs/teams.hpp"
#include "platform/file.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "rmm/request.hpp"
#include "salesforce/rekey.hpp"
#include "salesforce/retireAssets.hpp"
#include "salesforce/updateAssets.hpp"

namespace brindlesync {

namespace {

namespace http = platform::http;
namespace json = platform::json;

// Whether a Salesforce write is one of the run's asset writes, as it describes itself.
bool isAssetWrite(const http::Request& request) {
  return request.record_kind == salesforce::AssetWriteKind ||
         request.record_kind == salesforce::RetirementWriteKind ||
         request.record_kind == salesforce::RekeyWriteKind ||
         request.record_kind == salesforce::LinkWriteKind;
}

// Whether the kept request upserts several assets at once (a collection), each record naming
// its own external Id.
bool isCollection(const http::Request& request) {
  // The empty record_id is the only mark of a collection; a single write carries its Id there, and
  // planOf uses it as the line's id.
  return isAssetWrite(request) && request.record_id.empty();
}

// Each record of a collection upsert of `kind`, as the single upsert would send it.
void collectionLines(const std::string& body, const std::string& kind, std::vector<PlanLine>& out) {
  // Appends nothing when the body is not a JSON object with a "records" array, and skips a record
  // that is no object or whose key is not text. dryRunAnswer sizes its answer by these lines, so a
  // change to what is skipped changes that too.
  json::Value parsed;
  if (!json::Decode(body, parsed) || parsed.AsObject() == nullptr) return;
  auto records = parsed.AsObject()->find("records");
  if (records == parsed.AsObject()->end() || records->second.AsArray() == nullptr) return;
  for (const json::Value& record : *records->second.AsArray()) {
    if (record.AsObject() == nullptr) continue;
    json::Object fields = *record.AsObject();
    // A re-key names its record by Id; an upsert by its external Id.
    const std::string key = kind == salesforce::RekeyWriteKind
                                ? std::string("id")
                                : std::string(salesforce::AssetExternalIDField);
    auto id = fields.find(key);
    const std::string* text = id != fields.end() ? id->second.AsString() : nullptr;
    if (text == nullptr) continue;
    // Copied because `text` points into `fields`, and the erase below destroys that value.
    const std::string externalID = *text;
    // The key moves to the line's id: a re-key record {"attributes":{},"id":"A1","Name":"PC"}
    // becomes id A1 with body {"Name":"PC"}.
    fields.erase(key);
    fields.erase("attributes");
    json::Writer w;
    if (!w.Generic(json::Value(std::move(fields)))) continue;
    out.push_back({"salesforce", kind, externalID, w.Take()});
  }
}

// Gives the text escaped and with its surrounding quotes, so callers add none.
std::string jsonString(std::string_view text) {
  json::Writer w;
  w.String(text);
  return w.Take();
}

}  // namespace

std::vector<PlanLine> planOf(const std::vector<http::RecordingTransport::Recorded>& kept) {
  std::vector<PlanLine> out;
  for (const auto& [service, request] : kept) {
    // A missing body becomes the empty text, which planText prints as null.
    const std::string body = request.body.value_or("");
    const std::string& id = request.record_id;
    if (service == rmm::kService) {
      const std::string& kind = request.record_kind;
      if (kind == "organization" || kind == "user" || kind == "user_disable") {
        out.push_back({"rmm", kind, id, body});
      }
    } else if (service == larkspur::kService && isAssetWrite(request)) {
      if (isCollection(request)) {
        collectionLines(body, request.record_kind, out);
      } else {
        out.push_back({"salesforce", request.record_kind, id, body});
      }
    }
  }
  return out;
}

std::string planText(std::vector<PlanLine> lines, std::int64_t agentsSeen, bool departures,
                     const std::optional<UnchangedCounts>& unchanged, bool serials,
                     const std::optional<ExcludedCounts>& excluded) {
  // The body breaks ties between lines of the same kind and Id, so the order in which concurrent
  // accounts sent their writes does not show in the plan.
  std::sort(lines.begin(), lines.end(), [](const PlanLine& a, const PlanLine& b) {
    return std::tie(a.kind, a.id, a.body) < std::tie(b.kind, b.id, b.body);
  });
  std::map<std::string, std::int64_t> perKind;
  std::string out;
  for (const PlanLine& line : lines) {
    ++perKind[line.kind];
    // The body is already JSON and goes in unquoted; null stands in for an empty one, so that the
    // line still parses.
    out += "{\"service\":" + jsonString(line.service) + ",\"kind\":" + jsonString(line.kind) +
           ",\"id\":" + jsonString(line.id) +
           ",\"body\":" + (line.body.empty() ? "null" : line.body) + "}\n";
  }
  // Indexing the map gives 0 for a kind without lines, so these fields are present even in an
  // empty plan.
  out += "{\"summary\":{\"organizations\":" + std::to_string(perKind["organization"]) +
         ",\"users\":" + std::to_string(perKind["user"]) +
         ",\"assets\":" + std::to_string(perKind["asset"]) +
         ",\"agents_seen\":" + std::to_string(agentsSeen);
  if (departures) {
    out += ",\"asset_retirements\":" + std::to_string(perKind["asset_retirement"]) +
           ",\"user_disables\":" + std::to_string(perKind["user_disable"]);
  }
  if (serials) {
    out += ",\"asset_rekeys\":" + std::to_string(perKind["asset_rekey"]) +
           ",\"asset_links\":" + std::to_string(perKind["asset_link"]);
  }
  if (unchanged) {
    out += ",\"unchanged\":{\"organizations\":" + std::to_string(unchanged->organizations) +
           ",\"users\":" + std::to_string(unchanged->users) +
           ",\"assets\":" + std::to_string(unchanged->assets) + "}";
  }
  if (excluded) {
    out += ",\"excluded\":{\"accounts\":" + std::to_string(excluded->accounts) +
           ",\"assets\":" + std::to_string(excluded->assets) + "}";
  }
  // Closes the summary and the object around it; each optional part above brings its own leading
  // comma.
  out += "}}\n";
  return out;
}

namespace {

// Writes the whole text to a path that names no regular file (a device, a FIFO, /dev/stdout): a
// rename over it would replace the device itself.
tl::expected<void, platform::Error> writeInPlace(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return tl::unexpected(platform::Error("cannot open " + path + ": " + std::strerror(errno)));
  if (!platform::WriteWhole(fd, text)) {
    // The error text is taken before close, which may change errno.
    const std::string error = "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    return tl::unexpected(platform::Error(error));
  }
  // Some write errors are reported only at close, so a failure here fails the plan too.
  if (::close(fd) != 0)
    return tl::unexpected(platform::Error("cannot write " + path + ": " + std::strerror(errno)));
  return {};
}

}  // namespace

tl::expected<void, platform::Error> writePlan(const std::string& path, std::string_view text) {
  struct stat info {};
  // stat follows symbolic links, so a link to a device counts as the device. A path that does not
  // exist yet falls through to the atomic write.
  if (path != "-" && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return writeInPlace(path, text);
  }
  if (path != "-") return platform::WriteAtomically(path, text, std::nullopt);
  const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  // The text may sit in the stream's buffer until the flush, so a full disk can show up only here.
  if (std::fflush(stdout) != 0 || written != text.size() || std::ferror(stdout)) {
    const int err = errno;
    // The stream's error flag stays set until cleared and would make a later check report this
    // failure again.
    std::clearerr(stdout);
    return tl::unexpected(platform::Error(std::string("cannot write to standard output: ") +
                                          (err != 0 ? std::strerror(err) : "short write")));
  }
  return {};
}

// lstat looks at the link itself, so a symbolic link at `path` is left in place along with its
// target.
void removeStalePlan(const std::string& path) {
  struct stat info;
  // Only a file a dry run could have written; never a device or a directory named by mistake.
  if (path != "-" && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    ::unlink(path.c_str());
  }
}

http::Response dryRunAnswer(http::Service service, const http::Request& request) {
  http::Response answer;
  answer.status = 200;
  if (service == larkspur::kService && isCollection(request)) {
    // One success per record, as the collection upsert answers.
    std::vector<PlanLine> records;
    // Only the number of lines matters here: two records give two successes in one array, none
    // gives "[]".
    collectionLines(request.body.value_or(""), request.record_kind, records);
    answer.body = "[";
    for (size_t i = 0; i < records.size(); ++i) {
      answer.body +=
          (i ? "," : "") + std::string(R"({"id":"","success":true,"errors":[],"created":false})");
    }
    answer.body += "]";
  } else if (service == larkspur::kService) {
    answer.status = 204;  // an upsert that updated a record answers no body
  } else if (service == notifs::kService) {
    answer.body = "1";
  }
  // A request that matched no branch leaves with status 200 and the body untouched.
  return answer;
}

}  // namespace brindlesync
