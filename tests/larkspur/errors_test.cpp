/*
 * Checks how a failed Salesforce answer becomes an error that callers can examine.
 * ParseSalesforceError first turns a status and a body into a SalesforceError, reading JSON lists
 * and SOAP faults and otherwise keeping the body as it came. Refused then wraps such a value in
 * the package's Error, which adds the kind, the reason and whether the failure is transient. The
 * first step is tested with a table of bodies, the second with hand-made values, so a fault in one
 * does not hide in the other.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "larkspur/errorHelpers.hpp"

namespace larkspur {
namespace {

// The message is the whole text shown to the user, while errorCode and errorMessage are the parts
// taken from the body. Both parts are empty when the body is kept raw.
struct ParseCase {
  const char* name;
  std::int64_t status;
  std::string body;
  std::string message;
  std::string errorCode;
  std::string errorMessage;
};

class ParseSalesforceErrorTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSalesforceErrorTest, GivesTheRefusal) {
  const ParseCase& c = GetParam();
  SalesforceError e = ParseSalesforceError(c.status, c.body);
  EXPECT_EQ(e.Message, c.message);
  // Error() has to give the same text as the Message field, so one expected value serves for both.
  EXPECT_EQ(e.Error(), c.message);
  EXPECT_EQ(e.HttpCode, c.status);
  EXPECT_EQ(e.ErrorCode, c.errorCode);
  EXPECT_EQ(e.ErrorMessage, c.errorMessage);
}

// The code stands here twice, with the sf: prefix in faultcode and without it in the detail. The
// test expects the prefixed form, which shows that faultcode is the one read.
const char* kSoapFault = R"(<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"
    xmlns:sf="urn:fault.partner.soap.sforce.com">
  <soapenv:Body>
    <soapenv:Fault>
      <faultcode>sf:INVALID_LOGIN</faultcode>
      <faultstring>INVALID_LOGIN: Invalid username, password, security token; or user locked out.</faultstring>
      <detail><sf:LoginFault><sf:exceptionCode>INVALID_LOGIN</sf:exceptionCode></sf:LoginFault></detail>
    </soapenv:Fault>
  </soapenv:Body>
</soapenv:Envelope>)";

// Only a list whose first element has text fields counts as a JSON refusal; an empty list, null, a
// bare object or a numeric message leaves the body raw. Well-formed XML without a fault still gets
// the fixed wording, with both parts blank, whereas malformed XML stays raw. The case names become
// test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseSalesforceErrorTest,
    testing::Values(
        ParseCase{"JsonListFirstElementWins", 400,
                  R"([{"message":"M","errorCode":"C"},{"message":"M2","errorCode":"C2"}])",
                  "[larkspur] Error. http code: 400 Error Message:  M Error Code: C", "C", "M"},
        ParseCase{
            "JsonListWithFields", 404,
            R"([{"message":"The requested resource does not exist","errorCode":"NOT_FOUND","fields":[]}])",
            "[larkspur] Error. http code: 404 Error Message:  The requested resource does "
            "not exist Error Code: NOT_FOUND",
            "NOT_FOUND", "The requested resource does not exist"},
        ParseCase{"EmptyJsonListIsRaw", 400, "[]", "[]", "", ""},
        ParseCase{"JsonNullIsRaw", 400, "null", "null", "", ""},
        ParseCase{"JsonObjectIsRaw", 500, R"({"message":"M","errorCode":"C"})",
                  R"({"message":"M","errorCode":"C"})", "", ""},
        ParseCase{"JsonListOfWrongKindIsRaw", 400, R"([{"message":5,"errorCode":"C"}])",
                  R"([{"message":5,"errorCode":"C"}])", "", ""},
        ParseCase{"SoapFault", 500, kSoapFault,
                  "[larkspur] Error. http code: 500 Error Message:  INVALID_LOGIN: Invalid "
                  "username, password, security token; or user locked out. Error Code: "
                  "sf:INVALID_LOGIN",
                  "sf:INVALID_LOGIN",
                  "INVALID_LOGIN: Invalid username, password, security token; or user locked "
                  "out."},
        ParseCase{"FaultBelowAnyRootWithEntities", 500,
                  "<Root><Body><Fault><faultcode>a&amp;b</faultcode>"
                  "<faultstring>x &lt; y</faultstring></Fault></Body></Root>",
                  "[larkspur] Error. http code: 500 Error Message:  x < y Error Code: a&b", "a&b",
                  "x < y"},
        ParseCase{"PlainTextIsRaw", 503, "Service Unavailable", "Service Unavailable", "", ""},
        ParseCase{"EmptyBodyIsRaw", 502, "", "", "", ""},
        ParseCase{"XmlWithoutFault", 401, "<html><body>Unauthorized</body></html>",
                  "[larkspur] Error. http code: 401 Error Message:   Error Code: ", "", ""},
        ParseCase{"MalformedXmlIsRaw", 500, "<a><b></a>", "<a><b></a>", "", ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(ErrorTest, ARefusalKeepsItsDetailsAndGivesItsCodeAsReason) {
  struct Case {
    long status;
    std::string code;
    bool transient;
    std::string reason;
  };
  // The reason prefers the code and falls back to the status: 404 without a code gives http:404,
  // while 429 with a code gives the salesforce: form. Of these statuses, 429 and 503 count as
  // transient.
  for (const Case& c : std::vector<Case>{
           {400, "FIELD_CUSTOM_VALIDATION_EXCEPTION", false,
            "salesforce:FIELD_CUSTOM_VALIDATION_EXCEPTION"},
           {404, "", false, "http:404"},
           {503, "", true, "http:503"},
           {429, "REQUEST_LIMIT_EXCEEDED", true, "salesforce:REQUEST_LIMIT_EXCEEDED"}}) {
    // The two texts differ on purpose: the first must come out of Text() and the last must stay in
    // the refusal's message, so a mix-up would show.
    Error err = Refused(SalesforceError{"the message", c.status, c.code, "other"});
    EXPECT_EQ(err.Text(), "the message");
    EXPECT_EQ(err.kind(), platform::ErrorKind::Refused);
    // The refusal is a pointer that can be null, as for the authentication error below, so it is
    // asserted before the lines that follow it.
    ASSERT_NE(err.refusal(), nullptr);
    EXPECT_EQ(err.refusal()->code, c.code);
    EXPECT_EQ(err.refusal()->status, c.status);
    EXPECT_EQ(err.refusal()->message, "other");
    EXPECT_EQ(err.transient(), c.transient) << c.status;
    EXPECT_EQ(err.Reason(), c.reason);
  }
}

TEST(ErrorTest, TheOtherErrorsOfThePackage) {
  EXPECT_EQ(ErrAuthentication().Text(), "authentication failure");
  EXPECT_EQ(ErrAuthentication().kind(), platform::ErrorKind::Local);
  // An authentication failure is a local error and carries no refusal, so callers must test the
  // pointer before using it.
  EXPECT_EQ(ErrAuthentication().refusal(), nullptr);
  EXPECT_EQ(Unsuccessful().Text(), "request was unsuccessful");
  // This error does carry a refusal, but its reason is the plain word, with neither the
  // salesforce: nor the http: prefix.
  EXPECT_EQ(Unsuccessful().Reason(), "refused");
  ASSERT_NE(Unsuccessful().refusal(), nullptr);
}

}  // namespace
}  // namespace larkspur
