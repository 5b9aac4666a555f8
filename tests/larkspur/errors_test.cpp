#include <string>

#include <gtest/gtest.h>

#include "larkspur/errorHelpers.hpp"

namespace larkspur {
namespace {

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
  EXPECT_EQ(e.Error(), c.message);
  EXPECT_EQ(e.HttpCode, c.status);
  EXPECT_EQ(e.ErrorCode, c.errorCode);
  EXPECT_EQ(e.ErrorMessage, c.errorMessage);
}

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

TEST(ErrorTest, SalesforceErrorTextIsItsMessage) {
  SalesforceError se{"the message", 400, "CODE", "other"};
  Error err = Error::Salesforce(se);
  EXPECT_EQ(err.Text(), "the message");
  EXPECT_EQ(err.kind(), Error::Kind::Salesforce);
  ASSERT_NE(err.AsSalesforceError(), nullptr);
  EXPECT_EQ(err.AsSalesforceError()->ErrorCode, "CODE");
  EXPECT_EQ(err.AsSalesforceError()->HttpCode, 400);
}

TEST(ErrorTest, AuthenticationErrorIsOfItsOwnKind) {
  EXPECT_EQ(ErrAuthentication().Text(), "authentication failure");
  EXPECT_EQ(ErrAuthentication().kind(), Error::Kind::Authentication);
  // Another error with the same text is not of that kind.
  EXPECT_EQ(Error::Platform("authentication failure").kind(), Error::Kind::Platform);
  EXPECT_EQ(ErrAuthentication().AsSalesforceError(), nullptr);
}

TEST(ErrorTest, OtherKinds) {
  EXPECT_EQ(Error::Unsuccessful().Text(), "request was unsuccessful");
  EXPECT_EQ(Error::Unsuccessful().kind(), Error::Kind::Unsuccessful);
  EXPECT_EQ(Error::Platform(platform::Error("boom")).Text(), "boom");
  EXPECT_EQ(Error::Platform("boom").kind(), Error::Kind::Platform);
}

}  // namespace
}  // namespace larkspur
