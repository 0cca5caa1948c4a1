// A document/literal feature server of another SOAP stack (gSOAP, generated from the
// literal WSDL the broker publishes, see gsoap_literal_fs.cpp) and the calls both programs
// must carry to it: registered by its WSDL, every encoding, small and large packets; and
// registered by its URL, the RPC/encoded call it refuses.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TlsExchanges.h"
#include "codec/PayloadCodec.h"
#include "soap/OrvexPlexaWSClient.h"

namespace px::test {

class LiteralFeatureServer {
 public:
  LiteralFeatureServer() {
#ifdef PX_GSOAP_LITERAL_FS
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{PX_GSOAP_LITERAL_FS, PX_GSOAP_LITERAL_WSDL});
    port_ = process_->ReadListeningPort();
#endif
  }
  // False where gSOAP was not installed when the tests were built.
  static bool Available() {
#ifdef PX_GSOAP_LITERAL_FS
    return true;
#else
    return false;
#endif
  }
  int Port() const {
    return port_;
  }
  std::string Base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  std::string Wsdl() const {
    return Base() + "/wsdl/IStructuresInfo";
  }
  std::string Url() const {
    return Base() + "/soap/IStructuresInfo";
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A registration of instance by the WSDL triple alone, or by URL alone.
inline TFeatureServer LiteralRegistration(const LiteralFeatureServer& fs,
                                          const std::string& instance, const std::string& structure,
                                          bool by_wsdl) {
  const TCompression c = TCompression::c_Base64_ZLib;
  TFeatureServer r;
  r.Compression = c;
  r.IDRequest = "REG-" + instance;
  r.InstanceGUID = EncodePayload(instance, c);
  r.FeatureTypeGUID = EncodePayload("{6A6A6A6A-0000-4000-8000-00000000006A}", c);
  r.FeatureTypeName = EncodePayload("gSOAP literal", c);
  if (by_wsdl) {
    r.WSDL = EncodePayload(fs.Wsdl(), c);
    r.Service = EncodePayload("IStructuresInfoservice", c);
    r.Port = EncodePayload("IStructuresInfoPort", c);
  } else {
    r.URL = EncodePayload(fs.Url(), c);
  }
  r.StructureNames = EncodePayload("<LIST><STRUCTURE name=\"" + structure + "\"/></LIST>", c);
  return r;
}

inline int LiteralResultCode(const TServerAnswer& answer) {
  const std::string text = DecodePayload(answer.XMLDataPacket, answer.Compression);
  const size_t at = text.find("<RESULT code=\"");
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + 14));
}

struct LiteralCall {
  const char* name;
  TCompression compression;
  std::string packet;
};

inline std::vector<LiteralCall> LiteralCalls() {
  return {
      {"Base64", TCompression::c_Base64, "<order id=\"1\">Заказ &amp; more</order>"},
      {"LZ", TCompression::c_Base64_LZ, "<order id=\"2\">Заказ</order>"},
      {"ZLib", TCompression::c_Base64_ZLib, "<order id=\"3\">Заказ</order>"},
      {"ZLib3MB", TCompression::c_Base64_ZLib, PayloadPattern(3 << 20)},
      {"Base64_2MB", TCompression::c_Base64, PayloadPattern(2 << 20)},
  };
}

// Through the broker behind client: the literal feature server registered by WSDL answers
// every call, having read each field the client sent and the broker's stamp; registered by
// URL it is called RPC/encoded, which it refuses (code 7). evicts: the program drops a
// feature server whose call failed (pxserver), so the next call finds nobody (code 3).
inline void ExpectLiteralCalls(OrvexPlexaWSClient& client, bool evicts) {
  LiteralFeatureServer fs;
  ASSERT_GT(fs.Port(), 0) << "the gSOAP feature server did not start";
  const std::string by_wsdl = "{7B7B7B7B-0000-4000-8000-00000000007B}";
  const std::string by_url = "{7C7C7C7C-0000-4000-8000-00000000007C}";
  for (const auto& [instance, structure, wsdl] :
       {std::tuple{by_wsdl, "Literal", true}, std::tuple{by_url, "ByUrl", false}}) {
    const auto answer =
        client.SetFSAvailableStructures(LiteralRegistration(fs, instance, structure, wsdl));
    ASSERT_TRUE(answer);
    ASSERT_EQ(LiteralResultCode(*answer), 0) << structure;
  }
  for (const LiteralCall& call : LiteralCalls()) {
    SCOPED_TRACE(call.name);
    TClientRequest r;
    r.Compression = call.compression;
    r.ClientAction = TClientAction::ca2pCommit;
    r.StructureName = EncodePayload("Literal", call.compression);
    r.XMLDataPacket = EncodePayload(call.packet, call.compression);
    r.IDRequest = std::string("literal-") + call.name;
    // Left empty: what the feature server reads there is the broker's stamp.
    r.PXInfo.clear();
    const auto answer = client.SetClientRequest(r);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->Compression, call.compression);
    EXPECT_EQ(answer->IDRequest, "ca2pCommit|" + r.StructureName + "|" + r.IDRequest + "|stamped");
    EXPECT_TRUE(DecodePayload(answer->XMLDataPacket, call.compression) == call.packet)
        << "the packet came back changed";
    EXPECT_FALSE(answer->PXInfo.empty());
  }
  TClientRequest r;
  r.StructureName = EncodePayload("ByUrl", r.Compression);
  r.XMLDataPacket = EncodePayload("<by-url/>", r.Compression);
  r.IDRequest = "literal-by-url";
  for (const int expected : {7, evicts ? 3 : 7}) {
    const auto answer = client.SetClientRequest(r);
    ASSERT_TRUE(answer);
    EXPECT_EQ(LiteralResultCode(*answer), expected);
    EXPECT_EQ(answer->IDRequest, r.IDRequest);
  }
}

}  // namespace px::test
