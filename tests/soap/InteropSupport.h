// What the tests against SOAP stacks written elsewhere share: where the peers are, the service
// our side answers with, and how the peers report back.
#pragma once

#include <Poco/URI.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "net/HttpMessage.h"
#include "soap/Contract.h"
#include "soap/SoapDispatch.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "soap/WsdlDocuments.h"
#include "util/LoopWork.h"

namespace px::interop {

inline constexpr const char* kPerl = "/usr/bin/perl";
inline constexpr const char* kPython = "/usr/bin/python3";

// A peer script beside the tests.
inline std::string PeerScript(const char* name) {
  return std::string(PX_PEER_DIR) + "/" + name;
}

// Our side of a test with a foreign client: answers that show what arrived. What it records it
// records on a worker, as the broker writes its registry: the operation waits off its loop and
// goes on reading its arguments once it is back.
class TestService : public OrvexPlexaWS {
 public:
  std::mutex Mutex;  // guards the Last* fields
  TClientRequest LastRequest;
  TFeatureServer LastRegistration;
  std::string LastGuid;

  Awaitable<AnswerPtr> SetFSAvailableStructures(const TFeatureServer& v,
                                                const CallContext& call) override {
    co_await OffloadOrThrow(call.offload, [&] {
      std::lock_guard lock(Mutex);
      LastRegistration = v;
    });
    co_return std::make_unique<TServerAnswer>(
        TServerAnswer{"registered:" + v.InstanceGUID, v.Compression, v.IDRequest, "px-info"});
  }
  Awaitable<AnswerPtr> RemoveFS(const std::string& guid, const CallContext& call) override {
    co_await OffloadOrThrow(call.offload, [&] {
      std::lock_guard lock(Mutex);
      LastGuid = guid;
    });
    co_return nullptr;
  }
  Awaitable<AnswerPtr> GetStructuresList(const CallContext&) override {
    co_return std::make_unique<TServerAnswer>(
        TServerAnswer{"PFNUUlVDVFVSRVMvPg==", TCompression::c_Base64, "list-id", "px-info"});
  }
  Awaitable<AnswerPtr> SetClientRequest(const TClientRequest& v, const CallContext& call) override {
    co_await OffloadOrThrow(call.offload, [&] {
      std::lock_guard lock(Mutex);
      LastRequest = v;
    });
    co_return std::make_unique<TServerAnswer>(
        TServerAnswer{"answer:" + v.XMLDataPacket, TCompression::c_Base64_ZLib, v.IDRequest,
                      EnumName(v.ClientAction).data()});
  }
  Awaitable<int> GetCertificate(std::string& root, std::string& cert, const CallContext&) override {
    root = "ROOT<" + root + ">";
    cert = "CERT&" + cert;
    co_return 0;
  }
};

// The peers print "name=value" lines.
inline std::map<std::string, std::string> ParseLines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

inline HttpResponse FromSoap(SoapResponse r) {
  return {r.Status, std::move(r.ContentType), std::move(r.Body)};
}

// A request of a listener's through our dispatch of service, as the broker's web front makes
// it: on the listener's loop, its blocking work handed to offload.
inline Awaitable<HttpResponse> Dispatched(OrvexPlexaWS& service, HttpRequest& req,
                                          const Offload& offload) {
  SoapCallContext context;
  context.peer_host = req.peer_host;
  context.charset = CharsetOf(req.Header("Content-Type"));
  context.offload = offload;
  std::string base = BaseAddress(req);
  co_return FromSoap(co_await DispatchSoap(service, std::move(req.body), std::move(base),
                                           ContractEdition::kBroker, std::move(context)));
}

// Serves our dispatch of service at "/soap..." and our WSDL documents at "/wsdl/<PortType>",
// as the broker does.
inline HttpHandler WsdlAndSoapOf(OrvexPlexaWS& service) {
  return [&service](HttpRequest& req, const Offload& offload) -> Awaitable<HttpResponse> {
    const std::string path = Poco::URI(req.path).getPath();
    if (path.rfind("/wsdl", 0) == 0) co_return FromSoap(AnswerWSDLRequest(path, BaseAddress(req)));
    co_return co_await Dispatched(service, req, offload);
  };
}

}  // namespace px::interop
