// A forwarded request whose payload arrives with entity references and CDATA sections, and
// one of megabytes: through the writer, the dispatch and the reader, as the broker forwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ServerCalls.h"
#include "soap/SoapDispatch.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "util/Text.h"
#include "xml/XmlErrors.h"
#include "xml/XmlText.h"

namespace px {
namespace {

// A stand-in for a feature server: answers with the request's payload and stamp.
class EchoFeatureServer final : public IStructuresInfo {
 public:
  AnswerPtr Structures(const TClientRequest& r) override {
    return std::make_unique<TServerAnswer>(
        TServerAnswer{r.XMLDataPacket, r.Compression, "fs-" + r.IDRequest, r.PXInfo});
  }
};

// Forwards each client request as the broker does: stamped, written as a Structures call,
// handed to the feature server's dispatch, its answer read back and returned.
class Forwarder final : public OrvexPlexaWS {
 public:
  Awaitable<AnswerPtr> SetClientRequest(const TClientRequest& value, const CallContext&) override {
    TClientRequest request = value;
    request.PXInfo = "STAMP";
    SoapMessageWriter w("Structures", kStructuresInfoNamespace);
    w.AddRecord("ClientRequest", &request);
    forwarded = w.Finish();
    EchoFeatureServer fs;
    const SoapResponse r = DispatchStructuresInfo(fs, forwarded);
    EXPECT_EQ(r.Status, 200) << r.Body;
    const SoapMessage answer(r.Body);
    co_return answer.ReadRecord<TServerAnswer>(answer.Result());
  }
  Awaitable<AnswerPtr> SetFSAvailableStructures(const TFeatureServer&,
                                                const CallContext&) override {
    co_return nullptr;
  }
  Awaitable<AnswerPtr> RemoveFS(const std::string&, const CallContext&) override {
    co_return nullptr;
  }
  Awaitable<AnswerPtr> GetStructuresList(const CallContext&) override { co_return nullptr; }
  Awaitable<int> GetCertificate(std::string&, std::string&, const CallContext&) override {
    co_return 1;
  }

  std::string forwarded;
};

TEST(ForwardedPayload, EntitiesAndCdataArriveDecodedAndLeaveEscaped) {
  const std::string payload_in =
      "a&amp;b&lt;c<![CDATA[<x>&y]]>d&#13;e&#x44F;&quot;]]&gt;<![CDATA[]]]]><![CDATA[>]]>";
  const std::string payload = "a&b<c<x>&yd\re\xD1\x8F\"]]>]]>";
  const std::string payload_out = "a&amp;b&lt;c&lt;x&gt;&amp;yd&#13;e\xD1\x8F\"]]&gt;]]&gt;";
  const std::string request =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><m:SetClientRequest xmlns:m=\"urn:PlexaServicesIntf-OrvexPlexaWS\"><Value>"
      "<StructureName>S</StructureName><XMLDataPacket>" +
      payload_in +
      "</XMLDataPacket><Compression>c_Base64</Compression>"
      "<IDRequest>42</IDRequest></Value></m:SetClientRequest></s:Body></s:Envelope>";
  Forwarder broker;
  SoapCallContext context;
  context.offload = test::InlineCall().offload;
  const SoapResponse response = test::Run(
      DispatchSoap(broker, request, "http://127.0.0.1", ContractEdition::kBroker, context));
  ASSERT_EQ(response.Status, 200) << response.Body;

  EXPECT_NE(broker.forwarded.find("<XMLDataPacket xsi:type=\"xsd:string\">" + payload_out +
                                  "</XMLDataPacket>"),
            std::string::npos)
      << broker.forwarded;
  EXPECT_NE(response.Body.find("<XMLDataPacket xsi:type=\"xsd:string\">" + payload_out +
                               "</XMLDataPacket>"),
            std::string::npos)
      << response.Body;
  const SoapMessage answer(response.Body);
  const auto a = answer.ReadRecord<TServerAnswer>(answer.Result());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->XMLDataPacket, payload);
  EXPECT_EQ(a->IDRequest, "fs-42");
  EXPECT_EQ(a->PXInfo, "STAMP");
}

// A payload of megabytes travels whole; the block scanner sees its every byte.
TEST(ForwardedPayload, LargeBase64PayloadSurvivesTheRoundTrip) {
  std::string payload;
  for (int i = 0; payload.size() < (1 << 20) + 7; ++i)
    payload += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY+/=";
  payload += "&<>";
  TClientRequest r;
  r.XMLDataPacket = payload;
  SoapMessageWriter w("Structures", kStructuresInfoNamespace);
  w.AddRecord("ClientRequest", &r);
  const SoapMessage m(w.Finish());
  const auto back = m.ReadRecord<TClientRequest>(m.Param("ClientRequest"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->XMLDataPacket, payload);
}

}  // namespace
}  // namespace px
