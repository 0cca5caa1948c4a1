/*
 * Each operation loads ActiveServer once into a local, so the null test and the call use the same
 * pointer even when a server starts in between.
 */
#include "soap/PlexaServicesImpl.h"

namespace px {

// Constant-initialized, so a read during program start-up already finds null.
std::atomic<OrvexPlexaWS*> ActiveServer{nullptr};

AnswerPtr TOrvexPlexaWS::SetFSAvailableStructures(const TFeatureServer& Value) {
  OrvexPlexaWS* server = ActiveServer.load();
  return server ? server->SetFSAvailableStructures(Value) : nullptr;
}

AnswerPtr TOrvexPlexaWS::RemoveFS(const std::string& FSInstanceGUID) {
  OrvexPlexaWS* server = ActiveServer.load();
  return server ? server->RemoveFS(FSInstanceGUID) : nullptr;
}

AnswerPtr TOrvexPlexaWS::GetStructuresList() {
  OrvexPlexaWS* server = ActiveServer.load();
  return server ? server->GetStructuresList() : nullptr;
}

AnswerPtr TOrvexPlexaWS::SetClientRequest(const TClientRequest& Value) {
  OrvexPlexaWS* server = ActiveServer.load();
  return server ? server->SetClientRequest(Value) : nullptr;
}

int TOrvexPlexaWS::GetCertificate(std::string& RootCert, std::string& CertFile) {
  OrvexPlexaWS* server = ActiveServer.load();
  // 1 is the contract's failure code; an int has no nil to answer with.
  return server ? server->GetCertificate(RootCert, CertFile) : 1;
}

}  // namespace px
