/*
 * Logs in to Salesforce and runs requests with the session that the login gave. LoginPassword
 * posts a SOAP envelope, takes the session Id and the instance's address from the answer and
 * stores them in the client; httpRequest, makeURL and Query then build on those two, so a login
 * has to come first. Requests leave through the client's transport under one service name, and
 * refusals come back as the package's Error. Query fetches a single page: its result carries the
 * path of the next one, which the caller passes to Query again.
 */
#include "larkspur/force.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "larkspur/xml.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

namespace larkspur {

namespace {

// XML text escaping, in one pass (replacement texts are not looked at again).
std::string escapeXML(std::string_view s) {
  std::string out;
  // A lower bound only: each replacement is longer than its character, so the text may still grow.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The SOAP login envelope. Every value is escaped, so that none of them can add elements.
std::string loginEnvelope(std::string_view clientID, std::string_view username,
                          std::string_view password, std::string_view token) {
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
  s += "        <env:Envelope\n";
  s += "                xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n";
  s += "                xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n";
  s += "                xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"\n";
  s += "                xmlns:urn=\"urn:partner.soap.sforce.com\">\n";
  s += "            <env:Header>\n";
  s += "                <urn:CallOptions>\n";
  s += "                    <urn:client>" + escapeXML(clientID) + "</urn:client>\n";
  s += "                    <urn:defaultNamespace>sf</urn:defaultNamespace>\n";
  s += "                </urn:CallOptions>\n";
  s += "            </env:Header>\n";
  s += "            <env:Body>\n";
  s += "                <n1:login xmlns:n1=\"urn:partner.soap.sforce.com\">\n";
  s += "                    <n1:username>" + escapeXML(username) + "</n1:username>\n";
  // Salesforce expects the security token directly behind the password in the same element: "pw"
  // and "T1" are sent as "pwT1". An empty token leaves the password alone.
  s += "                    <n1:password>" + escapeXML(password) + escapeXML(token) +
       "</n1:password>\n";
  s += "                </n1:login>\n";
  s += "            </env:Body>\n";
  s += "        </env:Envelope>";
  return s;
}

}  // namespace

tl::expected<LoginResponse, platform::Error> decodeLoginResponse(std::string_view body) {
  pugi::xml_document doc;
  if (auto loaded = xml::Load(doc, body); !loaded) return tl::make_unexpected(loaded.error());
  pugi::xml_node root = doc.document_element();
  // Compares the name without its namespace prefix, since the service chooses the prefix. Anything
  // but an envelope, for example an HTML page sent with status 200, is a decode error and not a
  // login with empty fields.
  if (xml::LocalName(root) != "Envelope") {
    return tl::make_unexpected(platform::Error::Decode(platform::Sprintf(
        "expected element type <Envelope> but have <%v>", std::string(xml::LocalName(root)))));
  }
  // Prepends the common path to the part that differs, so {"userInfo", "userName"} is looked up as
  // Body, loginResponse, result, userInfo, userName.
  auto result = [&](std::initializer_list<std::string_view> rest) {
    std::vector<std::string_view> path = {"Body", "loginResponse", "result"};
    path.insert(path.end(), rest);
    return xml::PathText(root, path);
  };
  LoginResponse r;
  r.ServerURL = result({"serverUrl"});
  r.SessionID = result({"sessionId"});
  r.UserID = result({"userId"});
  r.UserEmail = result({"userInfo", "userEmail"});
  r.UserFullName = result({"userInfo", "userFullName"});
  r.UserName = result({"userInfo", "userName"});
  return r;
}

namespace {

// The shape of a query answer; the records are read as generic JSON first.
struct QueryAnswer {
  std::int64_t TotalSize = 0;
  bool Done = false;
  std::string NextRecordsURL;
  // Kept as generic JSON because the fields of a record depend on the query. It also lets
  // recordsOf tell a null list, which counts as no records, from a value of the wrong type, which
  // is an error.
  platform::json::Value Records;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::F("totalSize", &QueryAnswer::TotalSize),
                           platform::json::F("done", &QueryAnswer::Done),
                           platform::json::F("nextRecordsUrl", &QueryAnswer::NextRecordsURL),
                           platform::json::F("records", &QueryAnswer::Records));
  }
};

tl::expected<std::vector<SObject>, platform::Error> recordsOf(const platform::json::Value& v) {
  std::vector<SObject> records;
  if (v.IsNull()) return records;
  const platform::json::Array* list = v.AsArray();
  if (list == nullptr) {
    return tl::make_unexpected(
        platform::Error::Decode("json: \"records\" is not a list of records"));
  }
  records.reserve(list->size());
  for (const platform::json::Value& item : *list) {
    // A null element becomes an empty record and is not skipped, so the number and the positions
    // of the records match the answer.
    if (item.IsNull()) {
      records.emplace_back();
      continue;
    }
    const Value fields = Value::FromJson(item);
    // `table` points into `fields`, which ends with this pass of the loop; the record is built
    // from it before then.
    const Table* table = fields.As<Table>();
    if (table == nullptr) {
      return tl::make_unexpected(
          platform::Error::Decode("json: an element of \"records\" is not a JSON object"));
    }
    records.emplace_back(*table);
  }
  return records;
}

}  // namespace

tl::expected<QueryResult, Error> decodeQueryResult(const std::string& body) {
  QueryAnswer answer;
  if (auto decoded = platform::json::Decode(body, answer); !decoded) {
    return tl::make_unexpected(Error(decoded.error()));
  }
  // One bad element fails the whole page, so a caller does not mistake a partial list for a
  // complete one.
  auto records = recordsOf(answer.Records);
  if (!records) return tl::make_unexpected(Error(records.error()));

  QueryResult result;
  result.TotalSize = answer.TotalSize;
  result.Done = answer.Done;
  result.NextRecordsURL = std::move(answer.NextRecordsURL);
  result.Records = std::move(*records);
  return result;
}

std::shared_ptr<Client> NewClient(std::string_view url, std::string_view clientID,
                                  std::string_view apiVersion,
                                  std::shared_ptr<platform::http::Transport> transport) {
  auto client = std::make_shared<Client>();
  client->transport = std::move(transport);
  client->apiVersion = std::string(apiVersion);
  // Accepts the version with or without its letter: "v58.0" and "58.0" both become "58.0". The
  // address builders put the "v" back where the REST path needs it, and the SOAP login path uses
  // the bare number.
  std::erase(client->apiVersion, 'v');
  client->baseURL = std::string(url);
  client->clientID = std::string(clientID);
  // The login path starts with its own slash, so one at the end of the base address would be
  // doubled. Only a single slash is removed.
  if (!client->baseURL.empty() && client->baseURL.back() == '/') client->baseURL.pop_back();
  return client;
}

// Keeps only the scheme and host of the login answer's server address. The rest is the path of the
// SOAP endpoint, while makeURL adds the REST path to what is returned here.
std::string parseHost(std::string_view input) {
  auto parsed = platform::url::Parse(input);
  if (!parsed) return "Failed to parse URL input";
  return platform::url::SchemeAndHost(*parsed);
}

tl::expected<void, Error> checkInstanceURL(std::string_view loginURL,
                                           std::string_view instanceURL) {
  auto login = platform::url::Parse(loginURL);
  auto instance = platform::url::Parse(instanceURL);
  // Refuses exactly one case: the login went over https, but the instance address has a host and
  // another scheme. Later requests carry the session Id in a header, so such an answer would move
  // it to an unencrypted connection. A login address that is not https itself, as with a local
  // test server, is not held to this rule.
  if (!login || login->scheme != "https" || !instance || instance->host.empty() ||
      instance->scheme == "https") {
    return {};
  }
  platform::Error insecure("the login answer's instance address " +
                           platform::url::Redact(instanceURL) + " is not https");
  logLine("error occurred parsing login response,", insecure.Text());
  return tl::make_unexpected(Error(insecure));
}

tl::expected<std::string, Error> postLogin(const Client& client, std::string url, std::string body,
                                           std::vector<platform::http::Header> headers,
                                           RefusalReader refusal) {
  platform::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  // Parsed only to report a malformed address before anything is sent; the request keeps the text
  // as it was given.
  if (auto parsed = platform::url::Parse(request.url); !parsed) {
    logLine("error occurred creating request,", parsed.error().Text());
    return tl::make_unexpected(Error(parsed.error()));
  }
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.timeout = client.timeout;
  request.login = true;  // every login kind comes through here: SOAP, client credentials, JWT

  auto response = client.transport->Send(kService, request);
  if (!response) {
    logLine("error occurred submitting request,", response.error().Text());
    return tl::make_unexpected(response.error());
  }
  // Stricter than httpRequest, which takes the whole 2xx range: a login counts only with 200. The
  // `refusal` reader is a parameter because the login kinds phrase their errors differently; the
  // SOAP login passes ParseSalesforceError.
  if (response->status != 200) {
    logLine("request failed,", response->status);
    logLine("Failed resp.body: ", response->body);
    return tl::make_unexpected(Refused(refusal(response->status, response->body)));
  }
  if (response->read_error) {
    // Decoding goes on with the bytes that came.
    logLine("error occurred reading response data,", response->read_error->Text());
  }
  return std::move(response->body);
}

tl::expected<void, Error> Client::LoginPassword(std::string_view username,
                                                std::string_view password, std::string_view token) {
  auto body =
      postLogin(*this, baseURL + "/services/Soap/u/" + apiVersion,
                loginEnvelope(clientID, username, password, token),
                {{"Content-Type", "text/xml"}, {"charset", "UTF-8"}, {"SOAPAction", "login"}},
                &ParseSalesforceError);
  if (!body) return tl::make_unexpected(std::move(body.error()));
  auto answer = decodeLoginResponse(*body);
  if (!answer) {
    logLine("error occurred parsing login response,", answer.error().Text());
    return tl::make_unexpected(Error(answer.error()));
  }
  const std::string instance = parseHost(answer->ServerURL);
  // This check has to come before the assignments below. A login that fails at any step returns
  // before them and leaves the client's earlier session, instance address and user as they were.
  if (auto secure = checkInstanceURL(baseURL, instance); !secure) {
    return tl::make_unexpected(std::move(secure.error()));
  }
  sessionID = answer->SessionID;
  instanceURL = instance;
  user.id = answer->UserID;
  user.name = answer->UserName;
  user.email = answer->UserEmail;
  user.fullName = answer->UserFullName;
  logLine("User", user.name, "authenticated.");
  return {};
}

tl::expected<std::string, Error> Client::httpRequest(std::string_view method, std::string_view url,
                                                     std::optional<std::string> body) const {
  // The plain form makes no promise that the request may be repeated and gives no check of the
  // answer's shape. Callers that can offer either use the longer overload.
  return httpRequest(method, url, std::move(body), false, nullptr);
}

tl::expected<std::string, Error> Client::httpRequest(
    std::string_view method, std::string_view url, std::optional<std::string> body, bool idempotent,
    std::function<bool(const platform::http::Response&)> wellFormed, std::string_view recordType,
    std::string_view recordID) const {
  platform::http::Request request;
  request.method = std::string(method);
  request.url = std::string(url);
  if (auto parsed = platform::url::Parse(request.url); !parsed) {
    return tl::make_unexpected(Error(parsed.error()));
  }
  request.body = std::move(body);
  // The session Id is read at the time of the call, so a request made after a new login carries
  // the new session.
  request.headers = {{"Authorization", "Bearer " + sessionID},
                     {"Content-Type", "application/json"}};
  request.timeout = timeout;
  request.idempotent = idempotent;
  request.well_formed = std::move(wellFormed);
  request.record_kind = std::string(recordType);
  request.record_id = std::string(recordID);

  auto response = transport->Send(kService, request);
  if (!response) {
    return tl::make_unexpected(std::move(response.error()));
  }

  if (response->status >= 200 && response->status <= 299) {
    // Unlike in the login, a body that broke off is a failure even under a 2xx status: a caller
    // could not tell which records or results are missing from it.
    if (response->read_error) return tl::make_unexpected(Error(*response->read_error));
    return std::move(response->body);
  }
  logLine("request failed,", response->status);
  Error err = Refused(ParseSalesforceError(response->status, response->body));
  logLine("Failed resp.body: ", response->body);
  return tl::make_unexpected(std::move(err));
}

// With version "58.0", a `req` of "composite/sobjects/Account" gives the instance address followed
// by "/services/data/v58.0/composite/sobjects/Account". `req` must not start with a slash and must
// already be escaped.
std::string Client::makeURL(std::string_view req) const {
  return instanceURL + "/services/data/v" + apiVersion + "/" + std::string(req);
}

tl::expected<QueryResult, Error> Client::Query(std::string_view q) {
  // Without a session the instance address may be empty too, so the call ends here and nothing is
  // sent.
  if (sessionID.empty()) return tl::make_unexpected(ErrAuthentication());

  std::string url;
  // The prefix decides between the two kinds of input. A value such as
  // "/services/data/v58.0/query/01g-2000" is a complete path from NextRecordsURL, and escaping it
  // would spoil it. Anything else, such as "SELECT Id FROM Account", is query text, which needs
  // escaping to fit into one URL parameter.
  if (q.starts_with("/services/data")) {
    url = instanceURL + std::string(q);  // a next-page path, sent as it is
  } else {
    url = instanceURL + "/services/data/v" + apiVersion +
          "/query?q=" + platform::url::EscapeQueryValue(q);
  }

  auto body = httpRequest("GET", url, std::nullopt);
  if (!body) {
    logLine("HTTP GET request failed:", url);
    return tl::make_unexpected(body.error());
  }

  return decodeQueryResult(*body);
}

}  // namespace larkspur
