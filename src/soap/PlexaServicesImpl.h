// TOrvexPlexaWS: the object the SOAP layer makes for each incoming call; it hands every
// operation to the running server object.
#pragma once

#include <atomic>

#include "soap/Contract.h"

namespace px {

// The started server object, or null until one has started. Written once by the server when
// its service starts; read by every call. Nobody clears it, so a reader never sees it vanish.
extern std::atomic<OrvexPlexaWS*> ActiveServer;

class TOrvexPlexaWS final : public OrvexPlexaWS {
 public:
  // While no server runs, the record operations answer nil and GetCertificate answers 1
  // with its parameters untouched.
  AnswerPtr SetFSAvailableStructures(const TFeatureServer& Value) override;
  AnswerPtr RemoveFS(const std::string& FSInstanceGUID) override;
  AnswerPtr GetStructuresList() override;
  AnswerPtr SetClientRequest(const TClientRequest& Value) override;
  int GetCertificate(std::string& RootCert, std::string& CertFile) override;
};

}  // namespace px
