/*
 * Turns each operation into a SOAP request, runs it to its end on the client's own loop and reads
 * the reply. The four record operations share CallForAnswer, while GetCertificate makes its own
 * call because it also reads parameters back.
 */
#include "soap/OrvexPlexaWSClient.h"

#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace px {

namespace {

// For RemoveFS this gives "urn:PlexaServicesIntf-OrvexPlexaWS#RemoveFS".
std::string ActionOf(const char* operation) {
  return std::string(kOrvexNamespace) + "#" + operation;
}

}  // namespace

OrvexPlexaWSClient::OrvexPlexaWSClient(std::string endpoint, int timeoutMs,
                                       const std::string& caFile, bool insecure)
    : endpoint_(std::move(endpoint)), loop_(std::make_unique<BlockingLoop>()) {
  // Zero or a negative value means 30000 ms here, not "no time-out". Connect, send and receive
  // each get the whole of it, so a call may last well past 30 seconds.
  const std::chrono::milliseconds t(timeoutMs > 0 ? timeoutMs : 30000);
  timeouts_ = {t, t, t};
  SoapClientOptions options;
  options.ca_file = caFile;
  options.peer_check = insecure ? PeerCheck::kNone : PeerCheck::kRelaxed;
  http_ = std::make_unique<SoapHttpClient>(options);
}

// The loop goes before the client whose connections it holds.
OrvexPlexaWSClient::~OrvexPlexaWSClient() {
  loop_.reset();
}

AnswerPtr OrvexPlexaWSClient::CallForAnswer(const char* operation, std::string body) {
  // Call is a coroutine that takes views and references, so body and the temporary action must
  // outlive it; they do because Run finishes it within this expression.
  auto msg = loop_->Run(http_->Call(endpoint_, body, ActionOf(operation), timeouts_));
  return msg->ReadRecord<TServerAnswer>(msg->Result());
}

AnswerPtr OrvexPlexaWSClient::SetFSAvailableStructures(const TFeatureServer& Value) {
  SoapMessageWriter w("SetFSAvailableStructures", kOrvexNamespace);
  w.AddRecord("Value", &Value);
  return CallForAnswer("SetFSAvailableStructures", w.Finish());
}

AnswerPtr OrvexPlexaWSClient::RemoveFS(const std::string& FSInstanceGUID) {
  SoapMessageWriter w("RemoveFS", kOrvexNamespace);
  w.AddString("FSInstanceGUID", FSInstanceGUID);
  return CallForAnswer("RemoveFS", w.Finish());
}

AnswerPtr OrvexPlexaWSClient::GetStructuresList() {
  SoapMessageWriter w("GetStructuresList", kOrvexNamespace);
  return CallForAnswer("GetStructuresList", w.Finish());
}

AnswerPtr OrvexPlexaWSClient::SetClientRequest(const TClientRequest& Value) {
  SoapMessageWriter w("SetClientRequest", kOrvexNamespace);
  w.AddRecord("Value", &Value);
  return CallForAnswer("SetClientRequest", w.Finish());
}

int OrvexPlexaWSClient::GetCertificate(std::string& RootCert, std::string& CertFile) {
  SoapMessageWriter writer("GetCertificate", kOrvexNamespace);
  writer.AddString("RootCert", RootCert);
  writer.AddString("CertFile", CertFile);
  const std::string body = writer.Finish();
  auto msg = loop_->Run(http_->Call(endpoint_, body, ActionOf("GetCertificate"), timeouts_));
  // A call that throws leaves both arguments untouched; a result of 1 still replaces them, since
  // it is read last.
  RootCert = msg->ReadString(msg->Param("RootCert"));
  CertFile = msg->ReadString(msg->Param("CertFile"));
  return msg->ReadInt(msg->Result());
}

}  // namespace px
