#pragma once

// The Salesforce API client: one session (SOAP password login), REST requests and queries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "larkspur/errorHelpers.hpp"
#include "larkspur/sobject.hpp"
#include "platform/http/http.hpp"
#include "platform/http/transport.hpp"

namespace larkspur {

// The name of Salesforce's requests on the transport.
inline constexpr platform::http::Service kService = "salesforce";

// One page of a query answer.
struct QueryResult {
  std::int64_t TotalSize = 0;    // "totalSize": records matching the query, over all pages
  bool Done = false;             // "done": this page holds the last records
  std::string NextRecordsURL;    // "nextRecordsUrl": path of the next page when not done
  std::vector<SObject> Records;  // "records", each holding this client under "__client__"
};

// The logged-in user, as the login answer describes it.
struct User {
  std::string id;
  std::string name;
  std::string fullName;
  std::string email;
};

// What a successful login answer holds.
struct LoginResponse {
  std::string ServerURL;
  std::string SessionID;
  std::string UserID;
  std::string UserEmail;
  std::string UserFullName;
  std::string UserName;
};

// The answers' decoding, apart from the HTTP exchange that brings them.

// A SOAP login answer: the six texts below Envelope>Body>loginResponse>result; fails when the
// body is not well-formed XML or its root is not Envelope.
tl::expected<LoginResponse, platform::Error> decodeLoginResponse(std::string_view body);

// A query answer page; its records are not yet bound to a client. A body with spare capacity
// for the JSON reader (platform::json::ReserveForDecode) is read in place.
tl::expected<QueryResult, Error> decodeQueryResult(const std::string& body);

// One Salesforce session. Not copyable: records keep a pointer to the client they came from.
// Once logged in, several tasks may send through it at once: nothing they call writes to it.
struct Client {
  std::string sessionID;    // bearer credential of every REST request; empty before login
  User user;                // empty before login
  std::string clientID;     // carried in the login envelope's call options
  std::string apiVersion;   // "51.0": without any "v" (NewClient drops them)
  std::string baseURL;      // login endpoint, without a trailing "/"
  std::string instanceURL;  // scheme and host of the login's serverUrl; base of REST requests
  std::chrono::milliseconds timeout{0};  // of each request; zero: no overall time-out
  // What every request of the session, the login included, goes through.
  std::shared_ptr<platform::http::Transport> transport;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // SOAP password login; on success sets sessionID, instanceURL and user.
  tl::expected<void, Error> LoginPassword(std::string_view username, std::string_view password,
                                          std::string_view token);

  // Sends one REST request with the bearer credential and a JSON content type; a status
  // outside 200..299 is logged and returned as a SalesforceError.
  tl::expected<std::string, Error> httpRequest(std::string_view method, std::string_view url,
                                               std::optional<std::string> body) const;
  // The same, for a request that may be sent twice (an upsert by external Id) and whose 2xx
  // answer `wellFormed` can judge; where retries are on, the transport retries such a request.
  // `recordType` and `recordID` describe a write: the type of its records and, for one record,
  // its Id.
  tl::expected<std::string, Error> httpRequest(
      std::string_view method, std::string_view url, std::optional<std::string> body,
      bool idempotent, std::function<bool(const platform::http::Response&)> wellFormed,
      std::string_view recordType = {}, std::string_view recordID = {}) const;

  // instanceURL + "/services/data/v" + apiVersion + "/" + req.
  std::string makeURL(std::string_view req) const;

  // One page of a SOQL query, or the page at a "/services/data..." path (a NextRecordsURL).
  tl::expected<QueryResult, Error> Query(std::string_view q);
};

// A client for the login endpoint `url` (one trailing "/" dropped), without a session, sending
// through `transport`. Every "v" of `apiVersion` is dropped here, once, so that "v51.0" and
// "51.0" make the same paths and the tasks sharing the client later only read it.
std::shared_ptr<Client> NewClient(std::string_view url, std::string_view clientID,
                                  std::string_view apiVersion,
                                  std::shared_ptr<platform::http::Transport> transport);

// Scheme and host (with port) of an absolute URL, or "Failed to parse URL input".
std::string parseHost(std::string_view input);

// Refuses an instance address (from a login answer) that is not https when the login went over
// https: the session id goes with every later request, and must not travel in clear. A login
// over plain http (local tests) may name an http instance.
tl::expected<void, Error> checkInstanceURL(std::string_view loginURL, std::string_view instanceURL);

// Turns a refused login answer (status and body) into the error it names.
using RefusalReader = SalesforceError (*)(std::int64_t statusCode, std::string_view body);

// The exchange every login of `client` makes with the login server: posts `body` to `url` and
// gives the body of a 200 answer (read as far as it came), logging each failure on the way; any
// other status is logged with its body and read by `refusal`.
tl::expected<std::string, Error> postLogin(const Client& client, std::string url, std::string body,
                                           std::vector<platform::http::Header> headers,
                                           RefusalReader refusal);

}  // namespace larkspur
