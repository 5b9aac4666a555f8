#pragma once

// The one request routine of the RMM calls (all but the login).

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "rmm/listing.hpp"

namespace rmm {

// Overall limit of every RMM call: connecting, redirects and reading the answer.
inline std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};

// What `request` gives back: the answer's bytes, and the error if any. After a failed read
// both are set: the bytes are those read before the failure.
struct requestResult {
  std::string Body;
  std::optional<platform::Error> Err;
};

// Sends `Method` to MainURL + "v1/" + `Path` with the session token. Only "POST" and "PUT"
// carry `Body` (with its length); other methods send no body whatever `Body` holds. A status of
// 400 or more is an error; every status below counts as success. Logs nothing.
requestResult request(std::string_view Method, std::string_view Path, std::string_view Body);

// The one header the client sets on every call, the login included: the session token, sent
// even while it is still empty.
platform::http::Header tokenHeader();

// "bad status code from '<address>' with method <method>. received <status>", with any
// password of the address left out.
platform::Error badStatus(std::string_view address, std::string_view method, long status);

// GETs `Path`, a listing of one organisation's records; a failed call is the failure, naming
// `What` and the organisation. An answer that does not decode gives what could be decoded, with
// the decoder's complaint beside it.
template <class Record>
tl::expected<decodedListing<Record>, listingFailure> readListByOrgID(std::string_view What,
                                                                     std::string_view orgID,
                                                                     const std::string& Path) {
  auto res = request("GET", Path, "");
  if (res.Err) {
    return tl::make_unexpected(listingFailure{std::string(What), std::string(orgID), *res.Err});
  }
  std::vector<Record> records;
  decodedListing<Record> out;
  if (auto decoded = platform::json::Decode(res.Body, records); !decoded) {
    out.undecoded = decoded.error();
  }
  // A large answer is not kept beside the table built from it.
  std::string().swap(res.Body);
  for (auto& record : records) out.table[record.ID] = std::move(record);
  return out;
}

// The same where the decoding error is not examined: whatever was decoded is used.
template <class Record>
tl::expected<std::map<std::string, Record>, listingFailure> tryListByOrgID(
    std::string_view What, std::string_view orgID, const std::string& Path) {
  auto listing = readListByOrgID<Record>(What, orgID, Path);
  if (!listing) return tl::make_unexpected(std::move(listing.error()));
  return std::move(listing->table);
}

// "unreadable answer from '<address>' with method GET: not a JSON list of <what> (<reason>)",
// the address as `request` builds it from `Path`, with any password left out.
platform::Error notAList(std::string_view What, std::string_view Path,
                         const platform::Error& reason);

// The same, where a failed call ends the run with a fatal line naming `What` and the
// organisation (under the level disable: an empty table).
template <class Record>
std::map<std::string, Record> listByOrgID(std::string_view What, std::string_view orgID,
                                          const std::string& Path) {
  auto table = tryListByOrgID<Record>(What, orgID, Path);
  if (!table) {
    platform::Log().Fatal(table.error().What, table.error().OrgID, table.error().Err);
    return {};
  }
  return std::move(*table);
}

}  // namespace rmm
