// The Salesforce SOAP password login.
#include <pugixml.hpp>

#include "routes.hpp"

namespace sandbox {
namespace {

constexpr const char* kXml = "text/xml; charset=utf-8";

// One pass over the text, so the ampersands it writes are not escaped again: "a&b" becomes
// "a&amp;b". Text that is already escaped would be escaped a second time, so callers pass raw
// values.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Cuts through the first colon: "soapenv:Body" gives "Body", and a name without a colon comes back
// whole. The view points into `name`, so it is valid only as long as that string is.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first child element with the given local name, whatever its namespace prefix.
pugi::xml_node Child(pugi::xml_node node, std::string_view local) {
  // A null node has no children, so the loop is skipped and the result is null again. Login relies
  // on this to chain lookups without testing each step.
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element && LocalName(child.name()) == local) return child;
  }
  return {};
}

// `body` goes in as it stands, so its text must already be escaped. The default namespace covers
// the unprefixed loginResponse elements, and xsi has to be declared here for Nil and for the
// xsi:type of a login fault.
std::string Envelope(std::string_view body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
             "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "xmlns=\"urn:partner.soap.sforce.com\" "
             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>") +
         std::string(body) + "</soapenv:Body></soapenv:Envelope>";
}

// Only the text is escaped; the name is written as given and must be a valid XML name.
std::string Element(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + XmlEscape(text) + "</" + std::string(name) + ">";
}

std::string Nil(std::string_view name) { return "<" + std::string(name) + " xsi:nil=\"true\"/>"; }

// With `login_fault` the message must contain ": ", because what follows it becomes the exception
// message. The code is written unescaped, so it must hold no markup characters.
void Fault(httplib::Response& res, std::string_view code, std::string_view message,
           bool login_fault) {
  std::string fault = "<soapenv:Fault><faultcode>" + std::string(code) + "</faultcode>" +
                      Element("faultstring", message);
  if (login_fault) {
    // "sf:INVALID_LOGIN" is cut after its colon to "INVALID_LOGIN", and the message loses its
    // "INVALID_LOGIN: " start in the same way.
    fault += "<detail><sf:LoginFault xsi:type=\"sf:LoginFault\">" +
             Element("sf:exceptionCode", code.substr(code.find(':') + 1)) +
             Element("sf:exceptionMessage", message.substr(message.find(": ") + 2)) +
             "</sf:LoginFault></detail>";
  }
  fault += "</soapenv:Fault>";
  std::string xml = Envelope(fault);
  // The fault code's prefix is declared on the envelope, as the service does.
  xml.replace(xml.find("xmlns:xsi="), 0, "xmlns:sf=\"urn:fault.partner.soap.sforce.com\" ");
  // SOAP 1.1 over HTTP sends faults with status 500, so a wrong password also ends in 500 and not
  // in 401.
  res.status = 500;
  res.set_content(xml, kXml);
}

std::string LoginResult(const Context& ctx, std::string_view session) {
  const Credentials& c = ctx.data.credentials;
  // Both addresses start from ctx.base_url, so a client that follows them after the login comes
  // back to the host set there.
  const std::string soap = ctx.base_url + "/services/Soap/u/51.0/" + c.sf_org_id;
  const std::string metadata = ctx.base_url + "/services/Soap/m/51.0/" + c.sf_org_id;
  // The currency symbol is given as raw UTF-8 bytes, which must agree with the charset in kXml and
  // the encoding that Envelope declares.
  std::string info =
      Element("accessibilityMode", "false") + Element("chatterExternal", "false") +
      Element("currencySymbol", "\xE2\x82\xAC") + Element("orgAttachmentFileSizeLimit", "5242880") +
      Element("orgDefaultCurrencyIsoCode", "EUR") + Nil("orgDefaultCurrencyLocale") +
      Element("orgDisallowHtmlAttachments", "false") + Element("orgHasPersonAccounts", "false") +
      Element("organizationId", c.sf_org_id) + Element("organizationMultiCurrency", "false") +
      Element("organizationName", "BrindleSync Sandbox") +
      Element("profileId", "00e7Q000001Xyz1QAC") + Nil("roleId") +
      Element("sessionSecondsValid", "7200") + Nil("userDefaultCurrencyIsoCode") +
      Element("userEmail", c.sf_email) + Element("userFullName", c.sf_full_name) +
      Element("userId", c.sf_user_id) + Element("userLanguage", "fr") +
      Element("userLocale", "fr_FR") + Element("userName", c.sf_username) +
      Element("userTimeZone", "Europe/Paris") + Element("userType", "Standard") +
      Element("userUiSkin", "Theme3");
  return "<loginResponse><result>" + Element("metadataServerUrl", metadata) +
         Element("passwordExpired", "false") + Element("sandbox", "true") +
         Element("serverUrl", soap) + Element("sessionId", session) +
         Element("userId", c.sf_user_id) + "<userInfo>" + info +
         "</userInfo></result></loginResponse>";
}

void Login(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  // A true result ends the handler, which then leaves the response as it stands.
  if (BeginCall(ctx, req, res, "sf.login", "")) return;
  pugi::xml_document doc;
  if (!doc.load_buffer(req.body.data(), req.body.size())) {
    return Fault(res, "soapenv:Client", "Unable to parse the request envelope", false);
  }
  pugi::xml_node envelope = doc.document_element();
  pugi::xml_node login = Child(Child(envelope, "Body"), "login");
  // The lookups go by local name, so the client may use whatever prefixes it likes. A missing Body
  // and a missing login both leave `login` null and get the same fault.
  if (LocalName(envelope.name()) != "Envelope" || !login) {
    return Fault(res, "soapenv:Client", "No operation available for request", false);
  }
  const Credentials& c = ctx.data.credentials;
  const std::string username = Child(login, "username").text().as_string();
  const std::string password = Child(login, "password").text().as_string();
  // The client sends the password with the security token directly behind it: "pw" and "TOK" must
  // arrive as "pwTOK". A missing element reads as an empty string and is compared like any other
  // value.
  if (username != c.sf_username || password != c.sf_password + c.sf_security_token) {
    return Fault(res, "sf:INVALID_LOGIN",
                 "INVALID_LOGIN: Invalid username, password, security token; or user locked out.",
                 true);
  }
  res.status = 200;
  // The session is issued only here, after the credentials have matched, so a refused login
  // creates none.
  res.set_content(
      Envelope(LoginResult(ctx, ctx.state.IssueSalesforceSession(ctx.data.credentials.sf_org_id))),
      kXml);
}

}  // namespace

// The handler keeps a reference to `ctx`, which must therefore outlive the server.
void RegisterSalesforceLogin(httplib::Server& server, Context& ctx) {
  server.Post("/services/Soap/u/51.0",
              [&ctx](const auto& req, auto& res) { Login(ctx, req, res); });
}

}  // namespace sandbox
