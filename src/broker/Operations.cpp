// The published operations of Broker: registration, listing, routing and the
// documents the server answers itself.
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

AnswerPtr Broker::SetClientRequest(const TClientRequest& Value) {
  auto registry = Registry();
  const TCompression C = Value.Compression;
  const std::string& ID = Value.IDRequest;
  LogNote("Получен запрос \"Set Client Request\". ID " + LogText(ID), 0);
  if (full_log_) {
    LogNote("\r\nClient Request:\r\nCompression: " + std::string(EnumName(C)) + "\r\n" +
                "ClientAction: " + std::string(EnumName(Value.ClientAction)) + "\r\n" +
                "StructureName: " +
                LogText(PayloadForLog(
                    DecodePayload(Value.StructureName, C, settings_.max_decoded_bytes))) +
                "\r\n" + "XMLDataPacket: " +
                PayloadForLog(DecodePayload(Value.XMLDataPacket, C, settings_.max_decoded_bytes)) +
                "\r\n",
            0);
  }
  const std::string FSGUID = DecodePayload(Value.FSGUID, C, settings_.max_decoded_bytes);
  try {
    const std::string StructureName =
        DecodePayload(Value.StructureName, C, settings_.max_decoded_bytes);
    if (StructureName == kSelfStructure) return GetSelfStructure(*registry, Value);

    const auto address = FSGUID.empty() ? registry->FindByStructure(StructureName)
                                        : registry->FindByInstance(FSGUID);
    if (!address) {
      LogNote("NOTIFICATION. FS is not available. Request(" + LogText(ID) + ")", 0);
      return MakeAnswer(MakeResult(ResultCode::kFsNotAvailable), ID, C);
    }
    if (full_log_) LogRedirectDetail(*address);
    auto answer = CallFeatureServer(*registry, Value, *address);
    LogNote("Отправлен ответ \"Set Client Request\", ID " + LogText(ID), 0);
    if (full_log_ && answer) LogAnswerDetail(*answer, settings_.max_decoded_bytes);
    return answer;
  } catch (const std::exception& e) {
    LogError(e, kModule, "\"Set Client Request\". Request(" + LogText(ID) + ")");
    return MakeAnswer(MakeResult(ResultCode::kUndefinedError), ID, C);
  }
}

AnswerPtr Broker::CallFeatureServer(SqliteRegistry& registry, TClientRequest Request,
                                    const FeatureServerAddress& address) {
  const auto http = fs_client_.load();
  FeatureServerCall call;
  call.http = http.get();
  call.connect_timeout_ms = settings_.connect_timeout_ms;
  call.receive_timeout_ms = settings_.receive_timeout_ms;
  call.send_timeout_ms = settings_.send_timeout_ms;
  call.encoded_px_info = px_info_stamp_.Encoded(InfoSource(), Request.Compression);
  call.make_result = [&](ResultCode code) {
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
  call.on_failure = [&](const std::exception& e) {
    if (DeleteFS(registry, address.instance_guid) == kServiceOk) {
      metrics_.CountEviction();
      LogNote(
          "FS не ответил на запрос клиента и был удален. GUID FS " + LogText(address.instance_guid),
          0);
    }
    LogError(e, kModule, "Get Structure from feature server");
  };
  return px::CallFeatureServer(call, std::move(Request), address);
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
