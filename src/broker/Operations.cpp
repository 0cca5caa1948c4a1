// The published operations of Broker: registration, listing, routing and the
// documents the server answers itself.
#include <optional>
#include <vector>

#include "broker/Broker.h"
#include "broker/OperationSteps.h"
#include "datapacket/DataPacket.h"
#include "logging/AppLog.h"
#include "soap/StructuresInfoClient.h"
#include "util/Files.h"
#include "util/Text.h"

namespace px {

namespace {

constexpr const char* kModule = "PX Setings";

}  // namespace

// ---------------------------------------------------------------------------------------
// Registration

AnswerPtr Broker::SetFSAvailableStructures(const TFeatureServer& Value) {
  const TCompression C = Value.Compression;
  const std::string& ID = Value.IDRequest;
  auto registry = Registry();
  LogNote("Получен запрос \"Set FS available structures\", ID " + LogText(ID), 0);
  try {
    const std::size_t limit = settings_.max_decoded_bytes;
    FeatureServerRegistration reg = DecodeRegistration(Value, limit);
    ResultCode code = ResultCode::kEmptyParameter;
    if (!RegistrationIncomplete(reg, full_log_,
                                {"в запросе обнаружен пустой параметр InstanceGUID",
                                 "в запросе обнаружен пустой параметр FeatureTypeGUID",
                                 "в запросе обнаружен пустой параметр WSDL adrress"})) {
      reg.type_name = DecodePayload(Value.FeatureTypeName, C, limit);
      // Decoded before anything is written: a list past the limit leaves no rows behind.
      const std::string list = DecodePayload(Value.StructureNames, C, limit);
      const auto outcome = registry->Register(reg, [&] {
        auto names = ParseStructureNames(list, settings_.max_xml_nodes);
        if (names.empty() && full_log_) LogNote("empty parameter <STRUCTURE>", 0);
        return names;
      });
      code = outcome == RegistrationOutcome::kRegistered ? ResultCode::kNoErrors
             : outcome == RegistrationOutcome::kAlreadyRegistered
                 ? ResultCode::kPreviouslyRegistered
                 : ResultCode::kEmptyParameter;
    }

    if (code == ResultCode::kPreviouslyRegistered) {
      LogNote("[WARNING] Попытка повторной регистрации сервера. ID запроса - " + LogText(ID), 0);
    } else if (code == ResultCode::kEmptyParameter) {
      LogNote("[ERROR] Обнаружены пустые параметры в запросе, ID " + LogText(ID), 0);
    } else {
      LogNote("Успешно обработан запрос \"Set FS avaliable structures\", instance GUID - " +
                  LogText(reg.instance_guid) + " Request(" + LogText(ID) + ")",
              0);
    }
    return MakeAnswer(MakeResult(code), ID, C);
  } catch (const std::exception& e) {
    LogError(e, kModule, "Set FS avaliable structures. Request(" + LogText(ID) + ")");
    return MakeAnswer(MakeResult(ResultCode::kInternalError), ID, C);
  }
}

int Broker::DeleteFS(SqliteRegistry& registry, const std::string& FSGUID) {
  try {
    registry.Remove(FSGUID);
    return kServiceOk;
  } catch (const std::exception& e) {
    LogError(e, kModule, "Delete FS, code " + std::to_string(kRemoveFailed));
    return kRemoveFailed;
  }
}

AnswerPtr Broker::RemoveFS(const std::string& FSInstanceGUID) {
  auto registry = Registry();
  const std::string ID = NewRequestID();
  const TCompression C = compression_;
  // The broker's own row serves PX_FEATURE_SERVERS_LIST; it goes only with the broker.
  if (EqualsNoCaseAscii(FSInstanceGUID, settings_.own_guid)) {
    LogNote("[WARNING] Removal of the server's own instance refused. ID запроса " + ID, 0);
    return MakeAnswer(MakeResult(ResultCode::kDeleteFailed), ID, C);
  }
  if (DeleteFS(*registry, FSInstanceGUID) != kServiceOk) {
    LogNote("[ERROR] Ошибка при удалении FS. ID запроса " + ID, 0);
    return MakeAnswer(MakeResult(ResultCode::kDeleteFailed), ID, C);
  }
  LogNote("Успешно обработан запрос \"Remove FS\", instance GUID - " + LogText(FSInstanceGUID) +
              ". ID запроса " + ID,
          0);
  return MakeAnswer(MakeResult(ResultCode::kNoErrors), ID, C);
}

AnswerPtr Broker::GetStructuresList() {
  auto registry = Registry();
  const std::string ID = NewRequestID();
  const TCompression C = compression_;
  LogNote("Получен запрос \"Get structures list\", ID " + ID, 0);
  const std::vector<std::string> names = registry->StructureNames();
  if (names.empty()) {
    LogNote("Ответ \"Get structures list\" (нет доступных структур)  ID " + ID, 0);
    return MakeAnswer(MakeResult(ResultCode::kEmptyParameter), ID, C);
  }
  auto answer = MakeAnswer(MakeStructuresList(names), ID, C);
  LogNote("Отправлен ответ \"Get structures list\", ID  " + ID, 0);
  return answer;
}

// ---------------------------------------------------------------------------------------
// Routing

// The steps of SetClientRequest before and after the call of the feature server, shared by
// the blocking operation and the one on an event loop.
class Broker::ClientRequestSteps {
 public:
  enum class Route { kAnswered, kSelf, kForward };

  // The registry (ServiceUnavailableError while stopped), the notes of the request's arrival
  // and the feature server it names; a name that cannot be decoded fails the call.
  ClientRequestSteps(Broker& broker, const TClientRequest& value)
      : registry(broker.Registry()), broker_(broker), value_(value) {
    const TCompression C = value.Compression;
    const std::size_t limit = broker_.settings_.max_decoded_bytes;
    LogNote("Получен запрос \"Set Client Request\". ID " + LogText(value.IDRequest), 0);
    if (broker_.full_log_) {
      LogNote("\r\nClient Request:\r\nCompression: " + std::string(EnumName(C)) + "\r\n" +
                  "ClientAction: " + std::string(EnumName(value.ClientAction)) + "\r\n" +
                  "StructureName: " +
                  LogText(PayloadForLog(DecodePayload(value.StructureName, C, limit))) + "\r\n" +
                  "XMLDataPacket: " + PayloadForLog(DecodePayload(value.XMLDataPacket, C, limit)) +
                  "\r\n",
              0);
    }
    fs_guid_ = DecodePayload(value.FSGUID, C, limit);
  }

  // Where the request goes: answered already (no feature server serves it), the broker's
  // own structure, or the feature server at address. Throws what Failed answers.
  Route Find() {
    const TCompression C = value_.Compression;
    const std::string StructureName =
        DecodePayload(value_.StructureName, C, broker_.settings_.max_decoded_bytes);
    if (StructureName == kSelfStructure) return Route::kSelf;
    if (fs_guid_.empty()) {
      std::vector<FeatureServerAddress> serving = registry->FindByStructure(StructureName);
      if (!serving.empty()) address = std::move(serving.front());
    } else {
      address = registry->FindByInstance(fs_guid_);
    }
    if (!address) {
      LogNote("NOTIFICATION. FS is not available. Request(" + LogText(value_.IDRequest) + ")", 0);
      answer = broker_.MakeAnswer(MakeResult(ResultCode::kFsNotAvailable), value_.IDRequest, C);
      return Route::kAnswered;
    }
    if (broker_.full_log_) LogRedirectDetail(*address);
    return Route::kForward;
  }

  // The forwarded call's answer on its way out.
  AnswerPtr Sent(AnswerPtr forwarded) const {
    LogNote("Отправлен ответ \"Set Client Request\", ID " + LogText(value_.IDRequest), 0);
    if (broker_.full_log_ && forwarded) {
      LogAnswerDetail(*forwarded, broker_.settings_.max_decoded_bytes);
    }
    return forwarded;
  }

  AnswerPtr Failed(const std::exception& e) const {
    LogError(e, kModule, "\"Set Client Request\". Request(" + LogText(value_.IDRequest) + ")");
    return broker_.MakeAnswer(MakeResult(ResultCode::kUndefinedError), value_.IDRequest,
                              value_.Compression);
  }

  std::shared_ptr<SqliteRegistry> registry;
  std::optional<FeatureServerAddress> address;
  AnswerPtr answer;

 private:
  std::string MakeResult(ResultCode code) const { return broker_.MakeResult(code); }

  Broker& broker_;
  const TClientRequest& value_;
  std::string fs_guid_;
};

AnswerPtr Broker::SetClientRequest(const TClientRequest& Value) {
  ClientRequestSteps steps(*this, Value);
  try {
    switch (steps.Find()) {
      case ClientRequestSteps::Route::kAnswered:
        return std::move(steps.answer);
      case ClientRequestSteps::Route::kSelf:
        return GetSelfStructure(*steps.registry, Value);
      case ClientRequestSteps::Route::kForward:
        break;
    }
    // The call's own answers (busy, failed) are built from Value, which outlives the call;
    // the copy is handed over to be stamped and sent.
    const FeatureServerCall call = ForwardCall(*steps.registry, Value, *steps.address);
    TClientRequest request = Value;
    return steps.Sent(px::CallFeatureServer(call, std::move(request), *steps.address));
  } catch (const std::exception& e) {
    return steps.Failed(e);
  }
}

Awaitable<AnswerPtr> Broker::SetClientRequestOnLoop(const TClientRequest& Value,
                                                    const Offload& offload) {
  ClientRequestSteps steps(*this, Value);
  AnswerPtr answer;
  try {
    switch (steps.Find()) {
      case ClientRequestSteps::Route::kAnswered:
        co_return std::move(steps.answer);
      case ClientRequestSteps::Route::kSelf: {
        // Read from the registry file: on a worker.
        std::function<void()> read = [&] { answer = GetSelfStructure(*steps.registry, Value); };
        co_await OffloadOrThrow(offload, std::move(read));
        co_return answer;
      }
      case ClientRequestSteps::Route::kForward:
        break;
    }
    const FeatureServerCall call = ForwardCall(*steps.registry, Value, *steps.address);
    TClientRequest request = Value;
    answer = steps.Sent(
        co_await px::CallFeatureServerOnLoop(call, std::move(request), *steps.address, offload));
    co_return answer;
  } catch (const LoopWorkStopped&) {
    throw;
  } catch (const std::exception& e) {
    answer = steps.Failed(e);
  }
  co_return answer;
}

FeatureServerCall Broker::ForwardCall(SqliteRegistry& registry, const TClientRequest& Request,
                                      const FeatureServerAddress& address) {
  FeatureServerCall call;
  std::shared_ptr<SoapHttpClient> client = fs_client_.load();
  call.http = client.get();
  call.holds = std::move(client);
  call.connect_timeout_ms = settings_.connect_timeout_ms;
  call.receive_timeout_ms = settings_.receive_timeout_ms;
  call.send_timeout_ms = settings_.send_timeout_ms;
  call.encoded_px_info = px_info_stamp_.Encoded(InfoSource(), Request.Compression);
  call.make_result = [this, &Request](ResultCode code) {
    return MakeAnswer(MakeResult(code), Request.IDRequest, Request.Compression);
  };
  call.not_available_note =
      "[ERROR] Get Structure from feature server. Feature not available, Request(";
  call.empty_answer_note =
      "[ERROR] Get Structure from feature server. Feature answer = nil, Request(";
  call.success_note = "Успешно \"Get Structure from feature server\". ID запроса (";
  call.metrics = &metrics_;
  call.calls = &fs_calls_;
  call.max_calls = settings_.fs_max_calls;
  call.busy_note =
      "[ERROR] Get Structure from feature server. Too many calls running to the feature server "
      "at " +
      LogText(address.url.empty() ? address.wsdl : address.url) + ", Request(";
  // A feature server whose call fails leaves the registry at once.
  call.on_failure = [this, &registry, &address](const std::exception& e) {
    if (DeleteFS(registry, address.instance_guid) == kServiceOk) {
      metrics_.CountEviction();
      LogNote(
          "FS не ответил на запрос клиента и был удален. GUID FS " + LogText(address.instance_guid),
          0);
    }
    LogError(e, kModule, "Get Structure from feature server");
  };
  return call;
}

// ---------------------------------------------------------------------------------------
// Documents the server answers itself

AnswerPtr Broker::GetSelfStructure(SqliteRegistry& registry, const TClientRequest& Request) {
  std::string text;
  try {
    text = MakeSelfPacket(settings_.own_guid, DataSetToXML(registry.StructureTable(), true, false));
  } catch (const std::exception& e) {
    text = MakeResult(ResultCode::kInternalError);
    LogError(e, kModule, "Request(" + LogText(Request.IDRequest) + ") \"Set Self Structure\"");
  }
  return MakeAnswer(text, Request.IDRequest, Request.Compression);
}

bool Broker::AcceptsAdministration(const std::string& peer_host) {
  if (!settings_.admin_networks_bad && settings_.admin_network_list.Empty()) return true;
  if (!settings_.admin_networks_bad && settings_.admin_network_list.Contains(peer_host))
    return true;
  LogNote("[WARNING] Registration or removal refused for the client at " + peer_host +
              " (not in admin_networks)",
          0);
  return false;
}

int Broker::GetCertificate(std::string& RootCert, std::string& CertFile) {
  try {
    RootCert = ReadFileText(settings_.certificate_path + "ca.cer");
    CertFile = ReadFileText(settings_.certificate_path + "test.cer");
    return 0;
  } catch (const std::exception& e) {
    LogError(e, kModule, "Get Certificate");
    return 1;
  }
}

}  // namespace px
