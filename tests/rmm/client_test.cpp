/*
 * Drives the RMM client through login, listings and writes against a server on the loopback
 * address, checking both what goes over the wire and what is logged. The fixture holds the
 * settings, one transport and a client that already has a token, so a test can begin after the
 * login. Failures are told apart by kind: a refused login ends the process, a failed listing is
 * returned to the caller without logging, and a failed write logs an error line and returns false.
 * A hand-written transport stands in for the server where a time-out is needed, and a raw server
 * where the exact bytes matter.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/http/transport.hpp"
#include "platform/log.hpp"
#include "rmm/listAgents.hpp"
#include "rmm/listUsers.hpp"
#include "rmm/login.hpp"
#include "rmm/request.hpp"
#include "rmm/updateOrgs.hpp"
#include "rmm/updateUsers.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawServer;
using testsupport::RecordedRequest;

// Runs `body` with the leveled logger's output (standard output) captured.
template <class F>
std::string LoggedBy(F&& body) {
  // Google Test allows one capture of standard output at a time, so calls to this helper must not
  // be nested.
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// Header names are case-insensitive, so they are compared in lower case. The set also drops order
// and repeats. The cast to unsigned char is needed because tolower is undefined for negative
// values.
std::set<std::string> HeaderNames(const RecordedRequest& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(lower);
  }
  return names;
}

// A death test's child process runs its own server, on a port of its own.
const std::string kAnyPort = "[0-9]+";

// Fatal lines go to standard output; the death test watches standard error.
#define EXPECT_FATAL_LINE(statement, regex) \
  EXPECT_EXIT(                              \
      {                                     \
        ::dup2(2, 1);                       \
        statement;                          \
      },                                    \
      ::testing::ExitedWithCode(1), regex)

// Each call makes a new transport, so tests that need a shared connection must go through the
// fixture's wire_.
std::shared_ptr<platform::http::Transport> Wire() {
  return std::make_shared<platform::http::CurlTransport>(0);
}

// The members are built in the order they are declared, and client_ is given settings_ and wire_,
// so it has to stay last.
class RmmClientTest : public testsupport::LoopbackTest {
 protected:
  // In the threadsafe style a death test's child starts the test program anew and runs the test
  // from the beginning, which is why it gets its own server. The level is set as well, because the
  // tests that expect log lines depend on it.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platform::Log().SetLevel(platform::Level::Info);
  }
  // Some tests disable the logger, and that setting would otherwise carry over into tests outside
  // this fixture.
  void TearDown() override { platform::Log().SetLevel(platform::Level::Info); }

  // Reads settings_ at the time of the call, so a test can change the address first and then log
  // in.
  std::string Login() { return rmm::Login(settings_, *wire_); }

  // Every request gets `status` and `body`.
  void Answer(int status, std::string body) {
    // The handler runs after this function has returned, so it holds its own copies of the status
    // and body. Tests call Answer repeatedly and count on the latest answer being the one served.
    server_.Handle("*", ".*", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  std::string Port() const { return std::to_string(server_.port()); }

  // The "&" and "<" in the password make the login test show how the JSON body escapes them.
  rmm::Settings settings_{server_.Url("/api/"), "robot@example.com", "p&ss<word"};
  std::shared_ptr<platform::http::Transport> wire_ = Wire();
  // A session, as the login leaves it.
  rmm::Client client_{settings_, wire_, "tok-1"};
};

// A successful login logs nothing, and the token is taken from the answer while its other members
// are ignored.
TEST_F(RmmClientTest, LoginPostsTheFormAndGivesTheToken) {
  Answer(200, R"({"token":"abc","expires":3600})");
  std::string token;
  EXPECT_EQ(LoggedBy([&] { token = Login(); }), "");
  EXPECT_EQ(token, "abc");

  auto got = server_.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/auth/login");
  EXPECT_EQ(got.body, R"({"email":"robot@example.com","password":"p\u0026ss\u003cword"})");
  // No session yet: the token goes out empty, a header this server does not keep (the raw test
  // below shows it on the wire).
  EXPECT_EQ(got.Header("X-Connect-Token"), "");
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(got.body.size()));
  // Comparing the whole set also proves what is absent: the body is JSON, yet no Content-Type is
  // sent.
  EXPECT_EQ(HeaderNames(got),
            (std::set<std::string>{"host", "user-agent", "accept-encoding", "content-length"}));
}

// A 200 answer without a token is not a failure here: the caller gets an empty string and no log
// line, so it has to check the token itself.
TEST_F(RmmClientTest, LoginAnswersWithoutATokenGiveAnEmptyOneSilently) {
  for (std::string body : {"{}", R"({"token":null})", R"({"other":"x"})"}) {
    SCOPED_TRACE(body);
    Answer(200, body);
    // Starting from "unset" shows that the empty string really came from Login.
    std::string token = "unset";
    EXPECT_EQ(LoggedBy([&] { token = Login(); }), "");
    EXPECT_EQ(token, "");
  }
}

TEST(RmmLoginRaw, EmptyTokenStillTravelsAsAHeader) {
  // The body {"Token":"T"} is 13 bytes, which Content-Length must match. Its capital T also shows
  // that the member is found whatever its case.
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"Token\":\"T\"}");
  EXPECT_EQ(rmm::Login({raw.Url("/api/"), "u", "p"}, *Wire()), "T");
  ASSERT_EQ(raw.Requests().size(), 1u);
  const std::string wire = raw.Requests()[0];
  // Searching backwards from position 0 can only match at the very start, so this checks the
  // request line as a prefix.
  EXPECT_EQ(wire.rfind("POST /api/auth/login HTTP/1.1\r\n", 0), 0u) << wire;
  EXPECT_NE(wire.find("\r\nX-Connect-Token:"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("Content-Type"), std::string::npos) << wire;
}

// A login refused with 401 writes a fatal line and exits with status 1, so nothing after the login
// runs.
TEST_F(RmmClientTest, LoginRefusedIsFatal) {
  Answer(401, R"({"error":"denied"})");
  EXPECT_FATAL_LINE(Login(), "\\[FTAL\\].* bad status code from 'http://127\\.0\\.0\\.1:" +
                                 kAnyPort + "/api/auth/login' with method POST\\. received 401");
}

// Ending the process is tied to the logger: with logging disabled the fatal line neither prints
// nor exits, and Login returns an empty token, whether the server refused or the request could not
// be sent.
TEST_F(RmmClientTest, LoginWithLoggingDisabledGivesAnEmptyToken) {
  platform::Log().SetLevel(platform::Level::Disable);
  Answer(401, "{}");
  std::string token = "unset";
  EXPECT_EQ(LoggedBy([&] { token = Login(); }), "");
  EXPECT_EQ(token, "");

  settings_.MainURL = "http://127.0.0.1:1/%zz/";  // cannot even be sent
  token = "unset";
  EXPECT_EQ(LoggedBy([&] { token = Login(); }), "");
  EXPECT_EQ(token, "");
}

// A body given with any other method is dropped without an error. The path is joined to the main
// address under v1/, so "things/1" is requested as /api/v1/things/1.
TEST_F(RmmClientTest, RequestSendsTheBodyForPostAndPutOnly) {
  Answer(200, "ok");
  struct Case {
    std::string method;
    bool body_sent;
  };
  for (const Case& c : {Case{"GET", false}, Case{"POST", true}, Case{"PUT", true},
                        Case{"PATCH", false}, Case{"DELETE", false}}) {
    SCOPED_TRACE(c.method);
    auto res = client_.request(c.method, "things/1", "payload");
    // The message after << is evaluated only when the check fails, so Err is not dereferenced when
    // it is empty.
    EXPECT_FALSE(res.Err) << res.Err->Text();
    EXPECT_EQ(res.Body, "ok");
    auto got = server_.LastRequest();
    EXPECT_EQ(got.target, "/api/v1/things/1");
    EXPECT_EQ(got.Header("X-Connect-Token"), "tok-1");
    EXPECT_FALSE(got.HasHeader("Content-Type"));
    if (c.body_sent) {
      EXPECT_EQ(got.body, "payload");
      // "payload" is 7 bytes.
      EXPECT_EQ(got.Header("Content-Length"), "7");
    } else if (c.method == "GET" || c.method == "DELETE") {
      EXPECT_EQ(got.body, "");
      EXPECT_FALSE(got.HasHeader("Content-Length"));
    } else {
      // For PATCH only the empty body is checked; whether a Content-Length goes with it is left
      // open.
      EXPECT_EQ(got.body, "");
    }
  }
}

// The limit lies between 399 and 400. On failure the server's text is discarded: the body comes
// back empty and the error names only the address, method and status.
TEST_F(RmmClientTest, StatusBelow400IsSuccess) {
  Answer(399, "[]");
  auto ok = client_.request("GET", "x", "");
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.Body, "[]");

  Answer(400, "bad");
  auto failed = client_.request("GET", "x", "");
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Text(), "bad status code from 'http://127.0.0.1:" + Port() +
                                    "/api/v1/x' with method GET. received 400");
  EXPECT_EQ(failed.Body, "");
}

// Agents come as a list and are put into a map by Id in list order, so the second "a1" replaces
// the first and three entries leave two keys.
TEST_F(RmmClientTest, AgentsAreKeyedByIdLaterDuplicatesWin) {
  Answer(200, R"([{"id":"a1","data":{"hostname":"first"}},{"id":"a2"},)"
              R"({"id":"a1","data":{"hostname":"second"}}])");
  std::map<std::string, rmm::Agent> agents;
  EXPECT_EQ(LoggedBy([&] { agents = rmm::ListAgentsByOrgID(client_, "001ABC")->table; }), "");
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents["a1"].Data.Hostname, "second");
  EXPECT_EQ(agents.count("a2"), 1u);

  auto got = server_.LastRequest();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/api/v1/inventory/agents/001ABC");
  EXPECT_EQ(got.Header("X-Connect-Token"), "tok-1");
  EXPECT_EQ(HeaderNames(got),
            (std::set<std::string>{"host", "user-agent", "accept-encoding", "x-connect-token"}));
}

// The role and enable flag must survive the move from list to map, and the organisation Id travels
// as a query value here, not as a path segment as it does for agents.
TEST_F(RmmClientTest, UsersAreKeyedByIdAnd399IsSuccess) {
  Answer(399, R"([{"id":"u1","id_role":3,"enable":true},{"id":"u2","id_role":1}])");
  auto users = *rmm::ListUsersByOrgID(client_, "001ABC");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users["u1"].RoleID, 3);
  EXPECT_TRUE(users["u1"].Enable);
  EXPECT_EQ(server_.LastRequest().target, "/api/v1/users/detail?org_id=001ABC");
}

// For agents even an HTML page gives an empty table and no log line. For users only a real empty
// list or null does.
TEST_F(RmmClientTest, UndecodableListsGiveEmptyTablesSilently) {
  for (std::string body : {"[]", "null", "", "<html><body>Maintenance</body></html>"}) {
    SCOPED_TRACE(body);
    Answer(200, body);
    std::string logged =
        LoggedBy([&] { EXPECT_TRUE(rmm::ListAgentsByOrgID(client_, "o")->table.empty()); });
    EXPECT_EQ(logged, "");
  }
  for (std::string body : {"[]", "null"}) {
    Answer(200, body);
    EXPECT_EQ(LoggedBy([&] { EXPECT_TRUE(rmm::ListUsersByOrgID(client_, "o")->empty()); }), "")
        << body;
  }
}

// Read as "no users", an answer that is not a list of users would have every contact written as
// a new user, enabled with role 2: it fails the listing as a refused one does.
TEST_F(RmmClientTest, AUsersAnswerThatIsNotAListOfUsersIsAFailedListing) {
  // The rows cover an empty body, a page, an object instead of a list, a list cut short and a
  // member of the wrong type. The last two hold a readable first user, which must not be passed on
  // as a partial listing.
  for (std::string body :
       {"", "<html><body>Maintenance</body></html>", R"({"error":"maintenance"})",
        R"([{"id":"u1","id_role":3},{"id":"u2")", R"([{"id":"u1","id_role":"admin"}])"}) {
    SCOPED_TRACE(body);
    Answer(200, body);
    auto listed = rmm::ListUsersByOrgID(client_, "X1");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().What, "users");
    EXPECT_EQ(listed.error().OrgID, "X1");
    // The decoder's own reason is matched only as some text in the brackets, so its wording may
    // change without breaking this test.
    EXPECT_TRUE(std::regex_search(
        listed.error().Err.Text(),
        std::regex("^unreadable answer from 'http://127\\.0\\.0\\.1:" + Port() +
                   "/api/v1/users/detail\\?org_id=X1' with method GET: not a JSON list of users "
                   "\\(json: .+\\)$")))
        << listed.error().Err.Text();
  }
  // The agents keep what decoded, with the reason beside it.
  Answer(200, R"([{"id":"a1"},{"id":"a2","data":{"installed_date":"yesterday"}},{"id":"a3"}])");
  auto agents = rmm::ListAgentsByOrgID(client_, "X1");
  ASSERT_TRUE(agents);
  // The malformed date in a2 stops the decoding, so a1 is kept and a3 is never reached. The flag
  // is how a caller can tell such a table from a complete one.
  EXPECT_TRUE(agents->undecoded);
  EXPECT_EQ(agents->table.count("a1"), 1u);
  EXPECT_EQ(agents->table.count("a3"), 0u);
}

// Ids are escaped before they join the address, so one holding "/", "?" or "&" cannot add a
// segment or a parameter. A space in the query becomes "+", and "../x?y" stays a single segment,
// ..%2Fx%3Fy.
TEST_F(RmmClientTest, IdsStayInsideTheirSegmentOrQueryValue) {
  Answer(200, "[]");
  (void)rmm::ListAgentsByOrgID(client_, "a/b?c#d");
  EXPECT_EQ(server_.LastRequest().target, "/api/v1/inventory/agents/a%2Fb%3Fc%23d");
  (void)rmm::ListUsersByOrgID(client_, "a/b?c&org_id=d e");
  EXPECT_EQ(server_.LastRequest().target, "/api/v1/users/detail?org_id=a%2Fb%3Fc%26org_id%3Dd+e");
  rmm::Organization org;
  org.ID = "../x?y";
  EXPECT_TRUE(rmm::UpdateOrganization(client_, org));
  EXPECT_EQ(server_.LastRequest().target, "/api/v1/company/nologo/..%2Fx%3Fy");
}

// A failed listing is the failure, logged by nobody here: the run decides what it ends.
TEST_F(RmmClientTest, FailedListsAreTheFailureNamingWhatAndTheOrganisation) {
  // The body is a readable list, yet status 400 must win over it.
  Answer(400, R"([{"id":"a1"}])");
  const std::string base = "http://127.0.0.1:" + Port() + "/api/v1/";
  std::string logged = LoggedBy([&] {
    auto agents = rmm::ListAgentsByOrgID(client_, "X1");
    // Inside the lambda a failed ASSERT leaves only the lambda, and the check on the log below
    // still runs.
    ASSERT_FALSE(agents);
    EXPECT_EQ(agents.error().What, "agents");
    EXPECT_EQ(agents.error().OrgID, "X1");
    EXPECT_EQ(agents.error().Err.Text(), "bad status code from '" + base +
                                             "inventory/agents/X1' with method GET. received 400");
    auto users = rmm::ListUsersByOrgID(client_, "X1");
    ASSERT_FALSE(users);
    EXPECT_EQ(users.error().What, "users");
    EXPECT_EQ(
        users.error().Err.Text(),
        "bad status code from '" + base + "users/detail?org_id=X1' with method GET. received 400");
  });
  EXPECT_EQ(logged, "");
}

TEST_F(RmmClientTest, WritesPostTheRecordAsJson) {
  // The answer is not JSON, yet both writes succeed: the status alone decides.
  Answer(200, "whatever");
  rmm::Organization org;
  org.ID = "001A";
  org.Name = "A & B";
  rmm::User user;
  user.ID = "003C";
  user.Enable = true;
  std::string logged = LoggedBy([&] {
    EXPECT_TRUE(rmm::UpdateOrganization(client_, org));
    EXPECT_TRUE(rmm::UpdateContacts(client_, user));
  });
  EXPECT_EQ(logged, "");
  auto requests = server_.Requests();
  // The indexing below needs exactly two requests, in the order they were sent.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/company/nologo/001A");
  // Only the start of the body is compared; the full encoding is covered by the record tests.
  EXPECT_EQ(requests[0].body.rfind(R"({"id":"001A","id_organization":"","rmm_token":"",)"
                                   R"("name":"A \u0026 B",)",
                                   0),
            0u)
      << requests[0].body;
  EXPECT_EQ(requests[1].target, "/api/v1/users/nologo/003C");
  EXPECT_EQ(requests[1].body.rfind(R"({"id":"003C",)", 0), 0u) << requests[1].body;
  for (const auto& r : requests) {
    EXPECT_FALSE(r.HasHeader("Content-Type"));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("X-Connect-Token"), "tok-1");
  }
}

// The functions report failure by returning false, and the reason is found only in the log.
TEST_F(RmmClientTest, FailedWritesLogOneErrorLineEach) {
  Answer(500, "oops");
  rmm::Organization org;
  org.ID = "001A";
  rmm::User user;
  user.ID = "003C";
  std::string logged = LoggedBy([&] {
    EXPECT_FALSE(rmm::UpdateOrganization(client_, org));
    EXPECT_FALSE(rmm::UpdateContacts(client_, user));
  });
  const std::string base = "http://127.0.0.1:" + Port() + "/api/v1/";
  EXPECT_NE(logged.find("[ERRO]"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" Error during company post request : bad status code from '" + base +
                        "company/nologo/001A' with method POST. received 500\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" Error during contact post request : bad status code from '" + base +
                        "users/nologo/003C' with method POST. received 500\n"),
            std::string::npos)
      << logged;
  // Two failed writes must give two line ends, so no write logs twice or spreads its error over
  // several lines.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);
}

// Every call carries the RMM's own time-out; a call that runs out of it fails: a write with its
// error line, a listing as its failure.
TEST_F(RmmClientTest, EveryCallCarriesTheTimeOutAndATimedOutCallFails) {
  // Stands in for the network: it records the service and time-out of each call and then fails as
  // a time-out would, without any waiting.
  class TimingOut final : public platform::http::Transport {
   public:
    platform::http::Result Send(platform::http::Service service,
                                const platform::http::Request& request) override {
      services.emplace_back(service);
      timeouts.push_back(request.timeout);
      // An empty method is reported as GET, and the failure text is built by the shared helper so
      // that it reads like a real one.
      return tl::unexpected(platform::Error::Transport(
          platform::http::FailureText(request.method.empty() ? "GET" : request.method, request.url,
                                      "timed out"),
          "timeout", true));
    }
    std::vector<std::string> services;
    std::vector<std::chrono::milliseconds> timeouts;
  };
  // The test keeps its own pointer, so it can read what was recorded after the client has used the
  // transport.
  auto wire = std::make_shared<TimingOut>();
  rmm::Client client(settings_, wire, "tok-1");
  rmm::User user;
  user.ID = "003C";
  std::string logged = LoggedBy([&] { EXPECT_FALSE(rmm::UpdateContacts(client, user)); });
  EXPECT_NE(logged.find(" Error during contact post request : Post \"http://127.0.0.1:" + Port() +
                        "/api/v1/users/nologo/003C\": timed out"),
            std::string::npos)
      << logged;
  auto agents = rmm::ListAgentsByOrgID(client, "X");
  ASSERT_FALSE(agents);
  EXPECT_EQ(agents.error().Err.Text(),
            "Get \"http://127.0.0.1:" + Port() + "/api/v1/inventory/agents/X\": timed out");
  platform::Log().SetLevel(platform::Level::Disable);  // a failed login would end the process
  (void)rmm::Login(settings_, *wire);
  EXPECT_EQ(wire->services, (std::vector<std::string>{"rmm", "rmm", "rmm"}));
  // One write, one listing and one login make three calls, each with 30 seconds. The login counts
  // too, although it runs without a client.
  EXPECT_EQ(wire->timeouts, (std::vector<std::chrono::milliseconds>(3, 30s)));
}

// The remote port is the client's end of the connection, so the same port on all five requests
// means that no new connection was opened, even between the login and the session that follows it.
TEST_F(RmmClientTest, OneConnectionServesTheWholeSequence) {
  server_.Handle("*", ".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path == "/api/auth/login" ? R"({"token":"t2"})" : "[]", "application/json");
  });
  const std::string token = Login();
  EXPECT_EQ(token, "t2");
  // The session must use the same wire_ as the login, since a new transport would open its own
  // connection.
  rmm::Client session(settings_, wire_, token);
  (void)rmm::ListAgentsByOrgID(session, "o");
  (void)rmm::ListUsersByOrgID(session, "o");
  rmm::UpdateOrganization(session, rmm::Organization{});
  rmm::UpdateContacts(session, rmm::User{});
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port);
  EXPECT_EQ(requests[4].Header("X-Connect-Token"), "t2");
}

}  // namespace
