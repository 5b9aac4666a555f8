/*
 * Answers token requests and workflow webhook posts, and turns a job's settings to the matching
 * login and message format. A token request passes BeginCall, ParseForm and a check of its grant,
 * then ends in Grant, which issues a session from the shared State, or in Refuse, which writes a
 * 400. CheckAssertion decides the JWT grant from its arguments alone, the time included. The
 * webhook stores a message in the same State before it answers. AdjustJobEnvironment hands the job
 * values from the same Credentials these checks compare with, so both sides must change together.
 */
#include "oauth.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <simdjson.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>

#include "json_writer.hpp"

namespace sandbox {
namespace {

constexpr const char* kJson = "application/json;charset=UTF-8";
constexpr std::string_view kJwtGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::int64_t kMaxLifetime = 300;  // seconds an assertion may still be valid

// Every refusal here has status 400, a wrong client secret included; the client tells the cases
// apart by `error`.
void Refuse(httplib::Response& res, std::string_view error, std::string_view description) {
  JsonWriter w;
  w.BeginObject().Key("error").String(error).Key("error_description").String(description);
  res.status = 400;
  res.set_content(w.EndObject().Take(), kJson);
}

std::string Base64(const unsigned char* bytes, size_t size) {
  // EVP_EncodeBlock ends its output with a NUL that its result doesn't count, hence the extra byte
  // and the later resize. A 32-byte MAC gets 4 * 11 + 1 = 45 bytes and keeps 44.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The answer of a granted token request, with a session the REST endpoints take.
void Grant(Context& ctx, httplib::Response& res) {
  const Credentials& c = ctx.data.credentials;
  const std::string id = ctx.base_url + "/id/" + c.sf_org_id + "/" + c.sf_user_id;
  // Taken once and kept as text, because the signature covers exactly the digits that the answer
  // shows as issued_at.
  const std::string issued_at =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  // As the service does: HMAC-SHA256 of the identity URL and the issue time, keyed by the secret.
  const std::string signed_text = id + issued_at;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), c.sf_client_secret.data(), static_cast<int>(c.sf_client_secret.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac,
       &mac_size);
  JsonWriter w;
  w.BeginObject()
      .Key("access_token")
      .String(ctx.state.IssueSalesforceSession(c.sf_org_id))
      .Key("instance_url")
      .String(ctx.base_url)
      .Key("id")
      .String(id)
      .Key("token_type")
      .String("Bearer")
      .Key("issued_at")
      .String(issued_at)
      .Key("signature")
      .String(Base64(mac, mac_size))
      .EndObject();
  res.status = 200;
  res.set_content(w.Take(), kJson);
}

void Token(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  // Comes before any check, so that malformed requests are counted too and a fault rule can answer
  // in place of the endpoint.
  if (BeginCall(ctx, req, res, "sf.token", "")) return;
  const Credentials& c = ctx.data.credentials;
  auto form = ParseForm(req.body);
  // A substring search lets a parameter such as a charset follow the media type.
  if (!form || req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") ==
                   std::string::npos) {
    return Refuse(res, "invalid_request", "the body must be a form (x-www-form-urlencoded)");
  }
  // A field that was not sent reads as an empty string, so a form without grant_type ends at
  // unsupported_grant_type below.
  const std::string grant = (*form)["grant_type"];
  if (grant == "client_credentials") {
    // With no secret configured this grant is refused outright; otherwise a form without
    // client_secret would compare equal to the empty setting.
    const bool known = !c.sf_client_secret.empty() && (*form)["client_id"] == c.sf_client_id &&
                       (*form)["client_secret"] == c.sf_client_secret;
    if (!known) return Refuse(res, "invalid_client", "invalid client credentials");
    return Grant(ctx, res);
  }
  if (grant == kJwtGrant) {
    // Whole seconds, the unit of the exp claim it is compared with.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (auto refusal = CheckAssertion((*form)["assertion"], c, now)) {
      return Refuse(res, "invalid_grant", *refusal);
    }
    return Grant(ctx, res);
  }
  Refuse(res, "unsupported_grant_type", "grant type not supported");
}

// True only when the signature over `signed_part` verifies with the RSA key in the PEM text; an
// unreadable key, another key type or an OpenSSL failure gives false. The unique_ptrs free the
// OpenSSL objects on each return path.
bool VerifyRS256(std::string_view signed_part, std::string_view signature,
                 const std::string& public_key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL reports a mismatch as 0 and some errors as negative numbers, so only a comparison with
  // 1 means success.
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(
             md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

// A missing key, a value that isn't a string and an `obj` that isn't an object all give an empty
// string, so callers need just one comparison. The result is a copy and may outlive the parser.
std::string Text(simdjson::dom::element obj, std::string_view key) {
  std::string_view text;
  return obj[key].get(text) == simdjson::SUCCESS ? std::string(text) : std::string();
}

}  // namespace

// Splits before it decodes, so an escaped "&" or "=" inside a value stays part of that value.
// "a=1&b" gives a -> "1" and b -> "".
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // Moves past the pair just cut off; after the last pair the body becomes empty, which ends the
    // loop.
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    // The first "=" separates name from value; later ones belong to the value.
    const size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    // When a name is repeated, its last value wins.
    out[*name] = *value;
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are there. "TWE" gives 18 bits:
// the bytes "Ma", and two left over that are dropped.
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char ch : text) {
    int v = -1;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    if (ch == '-') v = 62;
    if (ch == '_') v = 63;
    if (v < 0) return std::nullopt;
    // Bits already emitted stay above `count` and finally fall off the top, which is well defined
    // for an unsigned type; the 0xFF mask below keeps them out of the next byte.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Works through form, algorithm, signature and claims in that order, and the first failure gives
// the text. Claims are compared only once the signature has proved them genuine.
std::optional<std::string> CheckAssertion(std::string_view assertion, const Credentials& c,
                                          std::int64_t now) {
  const size_t first = assertion.find('.');
  const size_t second = assertion.find('.', first == std::string_view::npos ? 0 : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    return "invalid assertion";
  }
  auto header = Base64UrlDecode(assertion.substr(0, first));
  // For "aa.bb.cc" the dots are at 2 and 5, so the middle part starts at 3 and is 5 - 2 - 1 = 2
  // long.
  auto claims = Base64UrlDecode(assertion.substr(first + 1, second - first - 1));
  // A third dot would land in this part, where the decoder rejects it as outside the alphabet.
  auto signature = Base64UrlDecode(assertion.substr(second + 1));
  // Two parsers, because an element points into its parser's document and a second parse with the
  // same parser would invalidate the first one's.
  simdjson::dom::parser header_parser, claims_parser;
  simdjson::dom::element h, cl;
  if (!header || !claims || !signature || header_parser.parse(*header).get(h) ||
      claims_parser.parse(*claims).get(cl)) {
    return "invalid assertion";
  }
  if (Text(h, "alg") != "RS256") return "invalid assertion: alg must be RS256";
  if (c.sf_jwt_public_key.empty() ||
      !VerifyRS256(assertion.substr(0, second), *signature, c.sf_jwt_public_key)) {
    return "invalid assertion: signature";
  }
  if (Text(cl, "iss") != c.sf_client_id) return "invalid_client_id: client identifier invalid";
  if (Text(cl, "sub") != c.sf_username) return "user hasn't approved this consumer";
  if (Text(cl, "aud") != c.sf_jwt_audience) return "audience is invalid";
  std::int64_t exp = 0;
  // With `now` at 1000, an exp of 1000 is expired, 1001 to 1300 pass and 1301 is too far ahead. A
  // missing or non-integer exp counts as expired.
  if (cl["exp"].get(exp) != simdjson::SUCCESS || exp <= now) return "expired assertion";
  if (exp > now + kMaxLifetime) return "invalid assertion: exp too far ahead";
  return std::nullopt;
}

bool IsAdaptiveCardMessage(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::dom::array attachments;
  if (parser.parse(body.data(), body.size()).get(doc) || Text(doc, "type") != "message" ||
      doc["attachments"].get(attachments) || attachments.size() != 1) {
    return false;
  }
  // value() throws on an error, so it relies on the size check above having shown that element 0
  // exists.
  simdjson::dom::element attachment = attachments.at(0).value();
  simdjson::dom::element content;
  return Text(attachment, "contentType") == "application/vnd.microsoft.card.adaptive" &&
         attachment["content"].get(content) == simdjson::SUCCESS &&
         Text(content, "type") == "AdaptiveCard";
}

void RegisterOAuthRoutes(httplib::Server& server, Context& ctx) {
  // The handler keeps a reference to `ctx`, which must therefore outlive the server's use of its
  // routes.
  server.Post("/services/oauth2/token",
              [&ctx](const auto& req, auto& res) { Token(ctx, req, res); });
}

void RegisterWorkflowsRoutes(httplib::Server& server, Context& ctx) {
  // The pattern also matches deeper paths; SegmentAfter then gives nothing, and the request ends
  // in the 404 below.
  server.Post("/workflows/.+", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto secret = SegmentAfter(req, "/workflows/");
    if (BeginCall(ctx, req, res, "workflows", secret.value_or(""))) return;
    if (!secret || *secret != ctx.data.credentials.teams_secret) {
      // A message to a wrong address is stored as well, marked false, so the state shows what
      // arrived there.
      ctx.state.AddTeamsMessage({req.body, req.get_header_value("Content-Type"), false});
      res.status = 404;
      res.set_content("Workflow not found", "text/plain");
      return;
    }
    const bool card = IsAdaptiveCardMessage(req.body);
    ctx.state.AddTeamsMessage({req.body, req.get_header_value("Content-Type"), card});
    if (!card) {
      res.status = 400;
      res.set_content(
          R"({"error":{"code":"InvalidRequestContent","message":"The message must hold one Adaptive Card attachment."}})",
          kJson);
      return;
    }
    // The flow runs later: the webhook only acknowledges, with an empty body.
    res.status = 202;
  });
}

// Edits the settings line by line, keeping the order of the lines that stay, and appends new ones
// at the end. An address or client id is replaced only where `env` already has its line; none is
// added.
std::string AdjustJobEnvironment(const std::string& env, const std::string& teams_url,
                                 const Data& data, const std::string& data_file,
                                 std::string_view auth, std::string_view teams) {
  const Credentials& c = data.credentials;
  const bool oauth = auth == "client-credentials" || auth == "jwt";
  std::istringstream lines(env);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    // The OAuth logins take no password or security token.
    if (oauth &&
        (line.starts_with("SALESFORCE_PWD=") || line.starts_with("SALESFORCE_SECURITY_TOKEN="))) {
      continue;
    }
    if (oauth && line.starts_with("SALESFORCE_CLIENT_ID="))
      line = "SALESFORCE_CLIENT_ID=" + c.sf_client_id;
    if (teams == "workflows" && line.starts_with("TEAMS_URL=")) {
      line = "TEAMS_URL=" + teams_url + "/workflows/" + c.teams_secret;
    }
    out += line + "\n";
  }
  if (oauth) out += "SALESFORCE_AUTH=" + std::string(auth) + "\n";
  if (auth == "client-credentials") out += "SALESFORCE_CLIENT_SECRET=" + c.sf_client_secret + "\n";
  if (auth == "jwt" && !c.sf_jwt_key_file.empty()) {
    std::filesystem::path key(c.sf_jwt_key_file);
    // A relative key path counts from the data file's folder, not the working directory:
    // "keys/jwt.pem" beside "/srv/demo/data.json" becomes "/srv/demo/keys/jwt.pem".
    if (key.is_relative()) key = std::filesystem::absolute(data_file).parent_path() / key;
    out += "SALESFORCE_JWT_KEY_FILE=" + key.lexically_normal().string() + "\n";
  }
  // The job's own choice for a loopback address is the production audience.
  if (auth == "jwt" && c.sf_jwt_audience != "https://login.salesforce.com") {
    out += "SALESFORCE_JWT_AUDIENCE=" + c.sf_jwt_audience + "\n";
  }
  if (teams == "workflows") out += "TEAMS_FORMAT=workflows\n";
  return out;
}

}  // namespace sandbox
