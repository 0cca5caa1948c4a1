#include "broker/OperationSteps.h"

#include <chrono>

#include "logging/AppLog.h"
#include "soap/StructuresInfoClient.h"

namespace px {

FeatureServerRegistration DecodeRegistration(const TFeatureServer& value) {
  const TCompression c = value.Compression;
  FeatureServerRegistration r;
  r.instance_guid = DecodePayload(value.InstanceGUID, c);
  r.type_guid = DecodePayload(value.FeatureTypeGUID, c);
  r.address.wsdl = DecodePayload(value.WSDL, c);
  r.address.wsdl_port = DecodePayload(value.Port, c);
  r.address.wsdl_service = DecodePayload(value.Service, c);
  r.address.url = DecodePayload(value.URL, c);
  return r;
}

bool RegistrationIncomplete(const FeatureServerRegistration& r, bool full_log,
                            const MissingPartNotes& notes) {
  const FeatureServerAddress& a = r.address;
  bool missing = false;
  auto check = [&](bool part_missing, const std::string& note) {
    const bool write = notes.sticky ? (missing = missing || part_missing) : part_missing;
    missing = missing || part_missing;
    if (write && full_log) LogNote(note, 0);
  };
  check(r.instance_guid.empty(), notes.instance);
  check(r.type_guid.empty(), notes.type);
  check(a.url.empty() && (a.wsdl.empty() || a.wsdl_service.empty() || a.wsdl_port.empty()),
        notes.address);
  return missing;
}

void LogClientRequestDetail(const TClientRequest& request) {
  const TCompression c = request.Compression;
  LogNote("\r\nClient Request:\r\nCompression: " + std::string(EnumName(c)) + "\r\n" +
              "ClientAction: " + std::string(EnumName(request.ClientAction)) + "\r\n" +
              "StructureName: " + PayloadForLog(DecodePayload(request.StructureName, c)) + "\r\n" +
              "XMLDataPacket: " + PayloadForLog(DecodePayload(request.XMLDataPacket, c)) + "\r\n",
          0);
}

void LogRedirectDetail(const FeatureServerAddress& address) {
  LogNote("\r\nRedirect to FS:\r\nURL: " + address.url + "\r\n" + "WSDL: " + address.wsdl + "\r\n" +
              "WSDL_SERVICE" + address.wsdl_service + "\r\n" + "WSDL_PORT: " + address.wsdl_port +
              "\r\n",
          0);
}

void LogAnswerDetail(const TServerAnswer& answer) {
  LogNote("\r\nAnswer:\r\nCompression: " + std::string(EnumName(answer.Compression)) + "\r\n" +
              "IDRequest(from FS): " + answer.IDRequest + "\r\n" + "XMLDataPacket " +
              PayloadForLog(DecodePayload(answer.XMLDataPacket, answer.Compression)) + "\r\n",
          0);
}

AnswerPtr CallFeatureServer(const FeatureServerCall& call, TClientRequest request,
                            const FeatureServerAddress& address) {
  const TCompression c = request.Compression;
  const std::string id = request.IDRequest;
  const auto started = std::chrono::steady_clock::now();
  struct Timing {
    const FeatureServerCall& call;
    const TClientRequest& request;
    std::chrono::steady_clock::time_point started;
    ~Timing() {
      if (!call.metrics) return;
      try {
        call.metrics->ObserveForward(DecodePayload(request.StructureName, request.Compression),
                                     std::chrono::steady_clock::now() - started);
      } catch (const std::exception&) {
        // A name that cannot be decoded was never forwarded anywhere.
      }
    }
  } timing{call, request, started};
  try {
    auto client = CreateStructuresInfoClient(
        *call.http, address.url, address.wsdl, address.wsdl_service, address.wsdl_port,
        call.connect_timeout_ms, call.receive_timeout_ms, call.send_timeout_ms, call.edition);
    if (!client) {
      LogNote(call.not_available_note + id + ")", 0);
      return call.make_result(ResultCode::kFeatureServerError);
    }
    // One stamp for request and answer: the same document with the same compression.
    std::string stamp = call.encoded_px_info.empty() ? EncodePayload(ToUtf8Payload(call.px_info), c)
                                                     : call.encoded_px_info;
    request.PXInfo = stamp;
    AnswerPtr answer = client->Structures(request);
    if (answer && !answer->XMLDataPacket.empty()) {
      answer->PXInfo = std::move(stamp);
      LogNote(call.success_note + answer->IDRequest + ")", 0);
      return answer;
    }
    LogNote(call.empty_answer_note + id + ")", 0);
    return call.make_result(ResultCode::kFeatureServerError);
  } catch (const std::exception& e) {
    auto answer = call.make_result(ResultCode::kFeatureServerError);
    if (call.on_failure) call.on_failure(e);
    return answer;
  }
}

}  // namespace px
