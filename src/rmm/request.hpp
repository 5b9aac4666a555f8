#pragma once

// One RMM session, and the one request routine of the RMM calls (all but the login).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/http/transport.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "rmm/listing.hpp"
#include "rmm/settings.hpp"

namespace rmm {

// The name of the RMM's requests on the transport.
inline constexpr platform::http::Service kService = "rmm";

// Overall limit of every RMM call: connecting, redirects and reading the answer.
inline constexpr std::chrono::milliseconds kRequestTimeout{std::chrono::seconds(30)};

// What `request` gives back: the answer's bytes, and the error if any. After a failed read
// both are set: the bytes are those read before the failure.
struct RequestResult {
  std::string Body;
  std::optional<platform::Error> Err;
};

// The header every call carries, the login included: the session's access token, sent even while
// it is still empty.
platform::http::Header tokenHeader(std::string_view Token);

// One session with the RMM server: the settings, the transport every call goes through, and the
// access token of the login. Made once the login has given the token; only read afterwards, so
// that tasks may call it at once.
class Client {
 public:
  Client(Settings settings, std::shared_ptr<platform::http::Transport> transport,
         std::string Token);

  const Settings& settings() const { return settings_; }
  const std::string& Token() const { return token_; }

  // MainURL + "v1/" + `Path`: the address of a call.
  std::string URL(std::string_view Path) const;

  // Sends `Method` to URL(`Path`) with the session token. Only "POST" and "PUT" carry `Body`
  // (with its length); other methods send no body whatever `Body` holds. A status of 400 or more
  // is an error; every status below counts as success. Logs nothing. `What` and `ID`, for a
  // write, describe it: the kind of record and its Id.
  RequestResult request(std::string_view Method, std::string_view Path, std::string_view Body,
                        std::string_view What = {}, std::string_view ID = {}) const;

 private:
  Settings settings_;
  std::shared_ptr<platform::http::Transport> transport_;
  std::string token_;
};

// "bad status code from '<address>' with method <method>. received <status>", with any
// password of the address left out.
platform::Error badStatus(std::string_view address, std::string_view method, long status);

// "unreadable answer from '<address>' with method GET: not a JSON list of <what> (<reason>)",
// the address with any password left out.
platform::Error notAList(std::string_view What, std::string_view address,
                         const platform::Error& reason);

// GETs `Path`, a listing of one organisation's records; a failed call is the failure, naming
// `What` and the organisation. An answer that does not decode gives what could be decoded, with
// the decoder's complaint beside it.
template <class Record>
tl::expected<DecodedListing<Record>, ListingFailure> readListByOrgID(const Client& client,
                                                                     std::string_view What,
                                                                     std::string_view orgID,
                                                                     const std::string& Path) {
  auto res = client.request("GET", Path, "");
  if (res.Err) {
    return tl::make_unexpected(ListingFailure{std::string(What), std::string(orgID), *res.Err});
  }
  std::vector<Record> records;
  DecodedListing<Record> out;
  if (auto decoded = platform::json::Decode(res.Body, records); !decoded) {
    out.undecoded = decoded.error();
  }
  // A large answer is not kept beside the table built from it.
  std::string().swap(res.Body);
  for (auto& record : records) out.table[record.ID] = std::move(record);
  return out;
}

// Encodes the record and posts it under `path` + its escaped Id, described as a write of `kind`;
// the answer is ignored. A failure is logged, and given back for the record's result.
using Written = tl::expected<void, platform::Error>;
template <class Record>
Written postRecord(const Client& client, const Record& record, std::string_view path,
                   std::string_view kind, std::string_view encodeMessage,
                   std::string_view requestMessage) {
  const platform::LogSubjectScope subject("rmm", kind, record.ID);
  auto body = platform::json::Encode(record);
  if (!body) {
    platform::Log().Errorf(encodeMessage, body.error());
    return tl::make_unexpected(platform::Error(body.error()));
  }
  auto res = client.request("POST", std::string(path) + platform::url::EscapePathSegment(record.ID),
                            *body, kind, record.ID);
  if (res.Err) {
    platform::Log().Errorf(requestMessage, *res.Err);
    return tl::make_unexpected(*res.Err);
  }
  return {};
}

}  // namespace rmm
