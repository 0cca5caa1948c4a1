#include "broker/OperationSteps.h"

#include <chrono>

#include "logging/AppLog.h"
#include "soap/SoapErrors.h"
#include "soap/StructuresInfoClient.h"

namespace px {

FeatureServerRegistration DecodeRegistration(const TFeatureServer& value, std::size_t max_decoded) {
  const TCompression c = value.Compression;
  FeatureServerRegistration r;
  r.instance_guid = DecodePayload(value.InstanceGUID, c, max_decoded);
  r.type_guid = DecodePayload(value.FeatureTypeGUID, c, max_decoded);
  r.address.wsdl = DecodePayload(value.WSDL, c, max_decoded);
  r.address.wsdl_port = DecodePayload(value.Port, c, max_decoded);
  r.address.wsdl_service = DecodePayload(value.Service, c, max_decoded);
  r.address.url = DecodePayload(value.URL, c, max_decoded);
  return r;
}

bool RegistrationIncomplete(const FeatureServerRegistration& r, bool full_log,
                            const MissingPartNotes& notes) {
  const FeatureServerAddress& a = r.address;
  bool missing = false;
  auto check = [&](bool part_missing, std::string_view note) {
    const bool write = notes.sticky ? (missing = missing || part_missing) : part_missing;
    missing = missing || part_missing;
    if (write && full_log) LogNote(std::string(note), 0);
  };
  check(r.instance_guid.empty(), notes.instance);
  check(r.type_guid.empty(), notes.type);
  check(a.url.empty() && (a.wsdl.empty() || a.wsdl_service.empty() || a.wsdl_port.empty()),
        notes.address);
  return missing;
}

void LogClientRequestDetail(const TClientRequest& request, std::size_t max_decoded) {
  const TCompression c = request.Compression;
  LogNote("\r\nClient Request:\r\nCompression: " + std::string(EnumName(c)) + "\r\n" +
              "ClientAction: " + std::string(EnumName(request.ClientAction)) + "\r\n" +
              "StructureName: " +
              LogText(PayloadForLog(DecodePayload(request.StructureName, c, max_decoded))) +
              "\r\n" + "XMLDataPacket: " +
              PayloadForLog(DecodePayload(request.XMLDataPacket, c, max_decoded)) + "\r\n",
          0);
}

void LogRedirectDetail(const FeatureServerAddress& address) {
  LogNote("\r\nRedirect to FS:\r\nURL: " + LogText(address.url) + "\r\n" + "WSDL: " +
              LogText(address.wsdl) + "\r\n" + "WSDL_SERVICE" + LogText(address.wsdl_service) +
              "\r\n" + "WSDL_PORT: " + LogText(address.wsdl_port) + "\r\n",
          0);
}

void LogAnswerDetail(const TServerAnswer& answer, std::size_t max_decoded) {
  LogNote("\r\nAnswer:\r\nCompression: " + std::string(EnumName(answer.Compression)) + "\r\n" +
              "IDRequest(from FS): " + LogText(answer.IDRequest) + "\r\n" + "XMLDataPacket " +
              PayloadForLog(DecodePayload(answer.XMLDataPacket, answer.Compression, max_decoded)) +
              "\r\n",
          0);
}

std::shared_ptr<void> FeatureServerCallCounter::TryTake(const std::string& key, int max) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int& running = running_[key];
    if (max > 0 && running >= max) return nullptr;
    ++running;
  }
  return std::shared_ptr<void>(this, [this, key](void*) { Release(key); });
}

int FeatureServerCallCounter::Running(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = running_.find(key);
  return it == running_.end() ? 0 : it->second;
}

void FeatureServerCallCounter::Release(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = running_.find(key);
  if (it != running_.end() && --it->second <= 0) running_.erase(it);
}

AnswerPtr CallFeatureServer(const FeatureServerCall& call, TClientRequest request,
                            const FeatureServerAddress& address) {
  const TCompression c = request.Compression;
  const std::string id = request.IDRequest;
  std::shared_ptr<void> slot;
  if (call.calls) {
    // One endpoint, however many registrations name it.
    slot = call.calls->TryTake(address.url.empty() ? "wsdl " + address.wsdl : address.url,
                               call.max_calls);
    if (!slot) {
      LogNote(call.busy_note + id + ")", 0);
      return call.make_result(ResultCode::kFeatureServerError);
    }
  }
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
      LogNote(call.not_available_note + LogText(id) + ")", 0);
      return call.make_result(ResultCode::kFeatureServerError);
    }
    // One stamp for request and answer: the same document with the same compression.
    std::string stamp = call.encoded_px_info.empty() ? EncodePayload(ToUtf8Payload(call.px_info), c)
                                                     : call.encoded_px_info;
    request.PXInfo = stamp;
    AnswerPtr answer = client->Structures(request);
    if (answer && !answer->XMLDataPacket.empty()) {
      answer->PXInfo = std::move(stamp);
      LogNote(call.success_note + LogText(answer->IDRequest) + ")", 0);
      return answer;
    }
    LogNote(call.empty_answer_note + LogText(id) + ")", 0);
    return call.make_result(ResultCode::kFeatureServerError);
  } catch (const SoapEncodingError& e) {
    // Our own request could not be written: nothing reached the feature server, which
    // stays registered. The reader refuses such text, so this is a fault of ours.
    LogNote("[ERROR] The request could not be forwarded: " + std::string(e.what()) + ", Request(" +
                id + ")",
            0);
    return call.make_result(ResultCode::kUndefinedError);
  } catch (const std::exception& e) {
    auto answer = call.make_result(ResultCode::kFeatureServerError);
    if (call.on_failure) call.on_failure(e);
    return answer;
  }
}

}  // namespace px
