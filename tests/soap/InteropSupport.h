// What the tests against SOAP stacks written elsewhere share: where the peers are, the service
// our side answers with, and how the peers report back.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "net/HttpMessage.h"
#include "soap/Contract.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace px::interop {

inline constexpr const char* kPerl = "/usr/bin/perl";
inline constexpr const char* kPython = "/usr/bin/python3";

// A peer script beside the tests.
inline std::string PeerScript(const char* name) {
  return std::string(PX_PEER_DIR) + "/" + name;
}

// Our side of a test with a foreign client: answers that show what arrived.
class TestService : public OrvexPlexaWS {
 public:
  std::mutex Mutex;  // guards the Last* fields
  TClientRequest LastRequest;
  std::string LastGuid;

  AnswerPtr SetFSAvailableStructures(const TFeatureServer&) override { return nullptr; }
  AnswerPtr RemoveFS(const std::string& guid) override {
    std::lock_guard lock(Mutex);
    LastGuid = guid;
    return nullptr;
  }
  AnswerPtr GetStructuresList() override {
    return std::make_unique<TServerAnswer>(
        TServerAnswer{"PFNUUlVDVFVSRVMvPg==", TCompression::c_Base64, "list-id", "px-info"});
  }
  AnswerPtr SetClientRequest(const TClientRequest& v) override {
    std::lock_guard lock(Mutex);
    LastRequest = v;
    return std::make_unique<TServerAnswer>(TServerAnswer{"answer:" + v.XMLDataPacket,
                                                         TCompression::c_Base64_ZLib, v.IDRequest,
                                                         EnumName(v.ClientAction).data()});
  }
  int GetCertificate(std::string& root, std::string& cert) override {
    root = "ROOT<" + root + ">";
    cert = "CERT&" + cert;
    return 0;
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

}  // namespace px::interop
