// The server side of a SOAP call without the network: a request body through the dispatch of
// the published interface (both editions) and of IStructuresInfo, into a service that decodes
// every argument the way the operations do. Whatever comes in, the answer must be a SOAP
// message we can read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "codec/PayloadCodec.h"
#include "soap/Contract.h"
#include "soap/SoapClient.h"
#include "soap/SoapDispatch.h"
#include "soap/SoapErrors.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace {

px::AnswerPtr Answer(const std::string& text, px::TCompression c, const std::string& id) {
  auto a = std::make_unique<px::TServerAnswer>();
  a->XMLDataPacket = px::EncodePayload(text, c);
  a->Compression = c;
  a->IDRequest = id;
  a->PXInfo = px::EncodePayload("<PX_INFO/>", c);
  return a;
}

std::string DecodeRequest(const px::TClientRequest& v) {
  const px::TCompression c = v.Compression;
  return px::DecodePayload(v.StructureName, c) + px::DecodePayload(v.XMLDataPacket, c) +
         px::DecodePayload(v.PXInfo, c) + px::DecodePayload(v.FSGUID, c);
}

class DecodingService final : public px::OrvexPlexaWS, public px::IStructuresInfo {
 public:
  px::Awaitable<px::AnswerPtr> SetFSAvailableStructures(const px::TFeatureServer& v,
                                                        const px::CallContext&) override {
    const px::TCompression c = v.Compression;
    std::string all;
    for (const std::string* field : {&v.FeatureTypeName, &v.FeatureTypeGUID, &v.InstanceGUID,
                                     &v.WSDL, &v.URL, &v.Port, &v.Service, &v.StructureNames})
      all += px::DecodePayload(*field, c);
    co_return Answer(all, c, v.IDRequest);
  }
  px::Awaitable<px::AnswerPtr> RemoveFS(const std::string& guid, const px::CallContext&) override {
    co_return Answer(guid, px::TCompression::c_Base64_ZLib, "");
  }
  px::Awaitable<px::AnswerPtr> GetStructuresList(const px::CallContext&) override {
    co_return Answer("<STRUCTURES/>", px::TCompression::c_Base64_LZ, "");
  }
  px::Awaitable<px::AnswerPtr> SetClientRequest(const px::TClientRequest& v,
                                                const px::CallContext&) override {
    co_return Answer(DecodeRequest(v), v.Compression, v.IDRequest);
  }
  px::Awaitable<int> GetCertificate(std::string& root, std::string& cert,
                                    const px::CallContext&) override {
    root += "\n";
    cert += "\n";
    co_return 0;
  }
  px::AnswerPtr Structures(const px::TClientRequest& v) override {
    // A null answer travels as a nil record.
    if (v.ClientAction == px::TClientAction::ca2pRollback) return nullptr;
    return Answer(DecodeRequest(v), v.Compression, v.IDRequest);
  }
};

void CheckReadable(const px::SoapResponse& r) {
  if (r.Status != 200 && r.Status != 500 && r.Status != 503) std::abort();
  try {
    const px::SoapMessage answer(r.Body);
    if ((r.Status == 200) == answer.IsFault()) std::abort();
  } catch (const px::SoapReadError&) {
    std::abort();  // we wrote something we cannot read
  }
}

// The dispatch made to its end on a loop of the fuzzer's own.
px::SoapResponse Dispatch(DecodingService& service, const std::string& body, std::string base,
                          px::ContractEdition edition) {
  static px::BlockingLoop loop;
  return loop.Run(px::DispatchSoap(service, body, std::move(base), edition));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  DecodingService service;
  CheckReadable(Dispatch(service, body, "http://127.0.0.1:7007", px::ContractEdition::kBroker));
  CheckReadable(Dispatch(service, body, "https://localhost:7008", px::ContractEdition::kDesk));
  CheckReadable(px::DispatchStructuresInfo(service, body));
  return 0;
}
