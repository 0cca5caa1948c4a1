// What the broker's listener and web front make of a request's method, Host field and target
// form, over raw sockets to pxserver's server object (pxdesk runs the same listener and
// front): HTTP/1.1 without Host, methods it does not serve (a PUT must never run the SOAP
// call), OPTIONS, and absolute-form targets routed by their path.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "BrokerTestSupport.h"
#include "RawHttpClient.h"
#include "soap/SoapWriter.h"

namespace px::test {
namespace {

using namespace std::chrono_literals;
using C = TCompression;

struct FormCase {
  const char* Name;
  // The request line and fields without the final empty line; "PORT" stands for the
  // listener's port. A body, when the case has one, is a SOAP call (see Body).
  std::string Head;
  enum { kNone, kStructuresList, kRegistration } Body;
  int Status;
  std::string AnswerHolds;  // "" not checked
  bool Allow;               // the answer names the methods taken
  bool Closes;
};

void PrintTo(const FormCase& c, std::ostream* os) {
  *os << c.Name;
}

const std::string kAllowed = "GET, HEAD, POST, OPTIONS";

std::vector<FormCase> FormCases() {
  const std::string soap = " /soap/OrvexPlexaWS HTTP/1.1\r\nHost: 127.0.0.1:PORT";
  return {
      {"Http11WithoutHost", "GET /healthz HTTP/1.1", FormCase::kNone, 400, "Host", false, true},
      {"TwoHostFields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b", FormCase::kNone, 400, "",
       false, true},
      {"HostWithUserInformation", "GET /healthz HTTP/1.1\r\nHost: user@a", FormCase::kNone, 400, "",
       false, true},
      {"SoapWithoutHost", "POST /soap/OrvexPlexaWS HTTP/1.1", FormCase::kRegistration, 400, "",
       false, true},
      {"Http10WithoutHost", "GET /healthz HTTP/1.0", FormCase::kNone, 200, "ok", false, true},
      {"Get", "GET /healthz HTTP/1.1\r\nHost: h", FormCase::kNone, 200, "ok", false, false},
      {"Head", "HEAD /healthz HTTP/1.1\r\nHost: h", FormCase::kNone, 200, "", false, false},
      {"Post", "POST" + soap, FormCase::kStructuresList, 200, "GetStructuresListResponse", false,
       false},
      {"PostRegisters", "POST" + soap, FormCase::kRegistration, 200,
       "SetFSAvailableStructuresResponse", false, false},
      {"PutRunsNoCall", "PUT" + soap, FormCase::kRegistration, 405, "PUT", true, false},
      {"Delete", "DELETE" + soap, FormCase::kNone, 405, "", true, false},
      {"Patch", "PATCH" + soap, FormCase::kRegistration, 405, "", true, false},
      {"Trace", "TRACE / HTTP/1.1\r\nHost: h", FormCase::kNone, 405, "", true, false},
      {"Connect", "CONNECT 127.0.0.1:PORT HTTP/1.1\r\nHost: 127.0.0.1:PORT", FormCase::kNone, 405,
       "", true, false},
      {"UnknownMethod", "FOO / HTTP/1.1\r\nHost: h", FormCase::kNone, 501, "", true, false},
      {"UnknownMethodWithACall", "FOO" + soap, FormCase::kRegistration, 501, "", true, false},
      {"OptionsAsterisk", "OPTIONS * HTTP/1.1\r\nHost: h", FormCase::kNone, 200, "", true, false},
      {"OptionsOfAPath", "OPTIONS" + soap, FormCase::kNone, 200, "", true, false},
      {"AsteriskForGet", "GET * HTTP/1.1\r\nHost: h", FormCase::kNone, 400, "", false, true},
      {"AbsoluteFormCall", "POST http://127.0.0.1:PORT/soap/OrvexPlexaWS HTTP/1.1\r\nHost: x",
       FormCase::kStructuresList, 200, "GetStructuresListResponse", false, false},
      {"AbsoluteFormInCapitals", "POST HTTP://127.0.0.1:PORT/soap/OrvexPlexaWS HTTP/1.1\r\nHost: x",
       FormCase::kStructuresList, 200, "GetStructuresListResponse", false, false},
      // The target's host stands for the Host field, also in the addresses handed out.
      {"AbsoluteFormWsdl",
       "GET http://broker.example:1234/wsdl/OrvexPlexaWS HTTP/1.1\r\nHost: other.example",
       FormCase::kNone, 200, "location=\"http://broker.example:1234/soap/OrvexPlexaWS\"", false,
       false},
      {"AbsoluteFormWithQueryOnly", "GET http://127.0.0.1:PORT?wsdl HTTP/1.1\r\nHost: x",
       FormCase::kNone, 200, "", false, false},
      {"AbsoluteFormWithUserInformation",
       "POST http://user@127.0.0.1:PORT/soap/OrvexPlexaWS HTTP/1.1\r\nHost: x",
       FormCase::kStructuresList, 400, "", false, true},
      {"RelativeTarget", "GET healthz HTTP/1.1\r\nHost: h", FormCase::kNone, 400, "", false, true},
  };
}

class RequestForms : public testing::TestWithParam<FormCase> {
 protected:
  void SetUp() override {
    port_ = ClosedPort();
    server_ = std::make_unique<TestBroker>(WriteIni(
        dir_.Path(), "[PX_CONNECTION]\ndef_port=" + std::to_string(port_) +
                         "\nSSL_port=-1\ndb_path=" + (dir_.Path() / "reg.pxdb").string() + "\n"));
    ASSERT_TRUE(server_->Made());
    ASSERT_EQ(server_->StartService(), 0);
  }
  void TearDown() override {
    if (server_ && server_->Made()) server_->StopService();
  }

  // Whether the registry lists a structure of that name.
  bool Lists(const std::string& structure) {
    const auto list = server_->GetStructuresList();
    return list &&
           Decoded(list->XMLDataPacket, list->Compression).find(structure) != std::string::npos;
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<TestBroker> server_;
};

TEST_P(RequestForms, AreAnsweredAsHttpSays) {
  const FormCase& c = GetParam();
  std::string head = c.Head;
  for (std::size_t at; (at = head.find("PORT")) != std::string::npos;) {
    head.replace(at, 4, std::to_string(port_));
  }
  std::string body;
  if (c.Body == FormCase::kStructuresList) {
    body = SoapMessageWriter("GetStructuresList", kOrvexNamespace).Finish();
  } else if (c.Body == FormCase::kRegistration) {
    const TFeatureServer reg = Registration(C::c_Base64, "{F0F0F0F0-0000-4000-8000-000000000001}",
                                            "{T}", "http://127.0.0.1:9/soap/IStructuresInfo",
                                            StructuresXml({"RegisteredByThisCase"}));
    SoapMessageWriter w("SetFSAvailableStructures", kOrvexNamespace);
    w.AddRecord("Value", &reg);
    body = w.Finish();
  }
  std::string request = head + "\r\n";
  if (!body.empty()) {
    request +=
        "Content-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n";
  }
  request += "\r\n" + body;

  RawHttpClient client(port_);
  ASSERT_TRUE(client.Send(request));
  const bool head_only = c.Head.starts_with("HEAD ");
  const auto answer = client.ReadAnswer(10s, head_only);
  ASSERT_EQ(answer.status, c.Status) << answer.head << answer.body;
  if (!c.AnswerHolds.empty()) {
    EXPECT_NE(answer.body.find(c.AnswerHolds), std::string::npos) << answer.body;
  }
  if (c.Allow) {
    EXPECT_EQ(FieldOf(answer.head, "Allow"), kAllowed) << answer.head;
  }
  // Only a POST may register; every other form leaves the registry as it was.
  const bool registers = c.Status == 200 && c.Body == FormCase::kRegistration;
  EXPECT_EQ(Lists("RegisteredByThisCase"), registers);
  if (c.Closes) {
    EXPECT_TRUE(client.ClosedWithin(10s));
  } else {
    // The connection serves the next request.
    ASSERT_TRUE(client.Send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(client.ReadAnswer(10s).body, "ok\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestForms, testing::ValuesIn(FormCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace px::test
