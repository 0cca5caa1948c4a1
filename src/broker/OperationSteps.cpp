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

namespace {

// The parts of a feature-server call that the blocking call and the call on a loop share:
// the endpoint's slot, the timing, the stamp, the answer's check and the failure's answer.
class CallSteps {
 public:
  CallSteps(const FeatureServerCall& call, const TClientRequest& request,
            const FeatureServerAddress& address)
      : call_(call), request_(request), address_(address), id_(request.IDRequest) {}

  ~CallSteps() {
    if (!timed_ || !call_.metrics) return;
    try {
      call_.metrics->ObserveForward(DecodePayload(request_.StructureName, request_.Compression),
                                    std::chrono::steady_clock::now() - started_);
    } catch (const std::exception&) {
      // A name that cannot be decoded was never forwarded anywhere.
    }
  }
  CallSteps(const CallSteps&) = delete;
  CallSteps& operator=(const CallSteps&) = delete;

  // A slot for the call (timed from here on), or the answer when the endpoint has as many
  // calls running as it may.
  AnswerPtr Start() {
    if (call_.calls) {
      // One endpoint, however many registrations name it.
      slot_ = call_.calls->TryTake(address_.url.empty() ? "wsdl " + address_.wsdl : address_.url,
                                   call_.max_calls);
      if (!slot_) {
        LogNote(call_.busy_note + id_ + ")", 0);
        return call_.make_result(ResultCode::kFeatureServerError);
      }
    }
    started_ = std::chrono::steady_clock::now();
    timed_ = true;
    return nullptr;
  }

  std::unique_ptr<StructuresInfoClient> Client() const {
    return CreateStructuresInfoClient(
        *call_.http, address_.url, address_.wsdl, address_.wsdl_service, address_.wsdl_port,
        call_.connect_timeout_ms, call_.receive_timeout_ms, call_.send_timeout_ms, call_.edition);
  }

  AnswerPtr NotAvailable() const {
    LogNote(call_.not_available_note + LogText(id_) + ")", 0);
    return call_.make_result(ResultCode::kFeatureServerError);
  }

  // One stamp for request and answer: the same document with the same compression.
  void Stamp(TClientRequest& request) {
    stamp_ = call_.encoded_px_info.empty()
                 ? EncodePayload(ToUtf8Payload(call_.px_info), request.Compression)
                 : call_.encoded_px_info;
    request.PXInfo = stamp_;
  }

  AnswerPtr Accept(AnswerPtr answer) {
    if (answer && !answer->XMLDataPacket.empty()) {
      answer->PXInfo = std::move(stamp_);
      LogNote(call_.success_note + LogText(answer->IDRequest) + ")", 0);
      return answer;
    }
    LogNote(call_.empty_answer_note + LogText(id_) + ")", 0);
    return call_.make_result(ResultCode::kFeatureServerError);
  }

  // The answer of a call that failed; evict: the failure is the feature server's, so
  // on_failure is due (after the answer is made).
  AnswerPtr Failed(const std::exception& e, bool& evict) const {
    evict = false;
    if (dynamic_cast<const SoapEncodingError*>(&e)) {
      // Our own request could not be written: nothing reached the feature server, which
      // stays registered. The reader refuses such text, so this is a fault of ours.
      LogNote("[ERROR] The request could not be forwarded: " + std::string(e.what()) +
                  ", Request(" + id_ + ")",
              0);
      return call_.make_result(ResultCode::kUndefinedError);
    }
    auto answer = call_.make_result(ResultCode::kFeatureServerError);
    evict = call_.on_failure != nullptr;
    return answer;
  }

 private:
  const FeatureServerCall& call_;
  const TClientRequest& request_;
  const FeatureServerAddress& address_;
  const std::string id_;
  std::shared_ptr<void> slot_;
  std::chrono::steady_clock::time_point started_;
  bool timed_ = false;
  std::string stamp_;
};

}  // namespace

AnswerPtr CallFeatureServer(const FeatureServerCall& call, TClientRequest request,
                            const FeatureServerAddress& address) {
  CallSteps steps(call, request, address);
  if (AnswerPtr busy = steps.Start()) return busy;
  try {
    const auto client = steps.Client();
    if (!client) return steps.NotAvailable();
    steps.Stamp(request);
    return steps.Accept(client->Structures(request));
  } catch (const std::exception& e) {
    bool evict = false;
    AnswerPtr answer = steps.Failed(e, evict);
    if (evict) call.on_failure(e);
    return answer;
  }
}

Awaitable<AnswerPtr> CallFeatureServerOnLoop(const FeatureServerCall& call, TClientRequest request,
                                             const FeatureServerAddress& address,
                                             const Offload& offload) {
  CallSteps steps(call, request, address);
  if (AnswerPtr busy = steps.Start()) co_return busy;
  std::exception_ptr failure;
  try {
    const auto client = steps.Client();
    if (!client) co_return steps.NotAvailable();
    steps.Stamp(request);
    AnswerPtr answer;
    if (client->RunsOnLoop()) {
      answer = co_await client->StructuresOnLoop(request);
    } else {
      // WSDL resolution and https: the blocking client, on a worker.
      std::function<void()> blocking = [&] { answer = client->Structures(request); };
      co_await OffloadOrThrow(offload, std::move(blocking));
    }
    co_return steps.Accept(std::move(answer));
  } catch (const LoopWorkStopped&) {
    // The listener stops: no fault of the feature server's.
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  bool evict = false;
  AnswerPtr answer;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    answer = steps.Failed(e, evict);
  }
  if (evict) {
    // The eviction writes to the registry: on a worker. A drop (the listener stops) skips it.
    std::function<void()> evict_server = [&call, failure] {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        call.on_failure(e);
      }
    };
    co_await offload(std::move(evict_server));
  }
  co_return answer;
}

}  // namespace px
