#include "soap/OrvexPlexaWSClient.h"

#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace px {

namespace {

std::string ActionOf(const char* operation) {
  return std::string(kOrvexNamespace) + "#" + operation;
}

}  // namespace

TOrvexPlexaWSClient::TOrvexPlexaWSClient(std::string endpoint, int timeoutMs,
                                         const std::string& caFile, bool insecure)
    : endpoint_(std::move(endpoint)) {
  const Poco::Timespan t(static_cast<Poco::Timespan::TimeDiff>(timeoutMs > 0 ? timeoutMs : 30000) *
                         1000);
  timeouts_ = {t, t, t};
  Poco::Net::Context::Ptr context;
  if (insecure || !caFile.empty()) {
    Poco::Net::Context::Params params;
    params.verificationMode =
        insecure ? Poco::Net::Context::VERIFY_NONE : Poco::Net::Context::VERIFY_RELAXED;
    params.caLocation = caFile;
    params.loadDefaultCAs = caFile.empty();
    context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
  }
  http_ = std::make_unique<SoapHttpClient>(context);
}

template <typename Fill>
AnswerPtr TOrvexPlexaWSClient::CallForAnswer(const char* operation, Fill fill) {
  SoapMessageWriter writer(operation, kOrvexNamespace);
  fill(writer);
  auto msg = http_->Call(endpoint_, writer.Finish(), ActionOf(operation), timeouts_);
  return msg->ReadRecord<TServerAnswer>(msg->Result());
}

AnswerPtr TOrvexPlexaWSClient::SetFSAvailableStructures(const TFeatureServer& Value) {
  return CallForAnswer("SetFSAvailableStructures",
                       [&](SoapMessageWriter& w) { w.AddRecord("Value", &Value); });
}

AnswerPtr TOrvexPlexaWSClient::RemoveFS(const std::string& FSInstanceGUID) {
  return CallForAnswer(
      "RemoveFS", [&](SoapMessageWriter& w) { w.AddString("FSInstanceGUID", FSInstanceGUID); });
}

AnswerPtr TOrvexPlexaWSClient::GetStructuresList() {
  return CallForAnswer("GetStructuresList", [](SoapMessageWriter&) {});
}

AnswerPtr TOrvexPlexaWSClient::SetClientRequest(const TClientRequest& Value) {
  return CallForAnswer("SetClientRequest",
                       [&](SoapMessageWriter& w) { w.AddRecord("Value", &Value); });
}

int TOrvexPlexaWSClient::GetCertificate(std::string& RootCert, std::string& CertFile) {
  SoapMessageWriter writer("GetCertificate", kOrvexNamespace);
  writer.AddString("RootCert", RootCert);
  writer.AddString("CertFile", CertFile);
  auto msg = http_->Call(endpoint_, writer.Finish(), ActionOf("GetCertificate"), timeouts_);
  RootCert = msg->ReadString(msg->Param("RootCert"));
  CertFile = msg->ReadString(msg->Param("CertFile"));
  return msg->ReadInt(msg->Result());
}

}  // namespace px
