// The published operations of DeskServer over the pooled registry: every operation borrows
// one connection through a work object, runs its statements there (every value bound as
// text) and gives the connection back when it ends.
#include <vector>

#include "broker/OperationSteps.h"
#include "db/OdbcConnection.h"
#include "db/WorkDatabase.h"
#include "desk/DeskServer.h"
#include "logging/AppLog.h"
#include "util/Files.h"

namespace px::desk {

namespace {

constexpr const char* kModule = "PX Setings";

// Every lookup asks the database; unlike pxserver there is no route table in memory. The
// registry in SQL Server is shared with other brokers, which register and remove feature
// servers behind this process's back, so a copy kept here would go stale.
// The statements keep their blanks as they have always been sent.
constexpr const char* kSelectStructureNames = "SELECT distinct NAME FROM FS_STRUCTURE";
constexpr const char* kSelectAddressByStructure =
    " select * from FS_ADRESS  where GUID in (select GUID from FS_STRUCTURE where NAME = :NAME)";
constexpr const char* kInsertType = " INSERT INTO FS_TYPE (GUID,NAME)  VALUES (:GUID,:NAME) ";
constexpr const char* kInsertAddress =
    " INSERT INTO FS_ADRESS (GUID,URL,WSDL,WSDL_SERVICE,WSDL_PORT, TYPE_GUID)  VALUES (:GUID, "
    ":URL, :WSDL, :WSDL_SERVICE, :WSDL_PORT, :TYPE_GUID) ";
constexpr const char* kInsertStructure =
    " INSERT INTO FS_STRUCTURE (GUID,NAME)  VALUES (:GUID,:NAME) ";
constexpr const char* kDeleteStructures = "delete from FS_STRUCTURE where GUID = :GUID";
constexpr const char* kDeleteAddress = "delete from FS_ADRESS where GUID = :GUID";
constexpr const char* kDeleteUnusedTypes =
    "delete from FS_TYPE where GUID not in (select TYPE_GUID from FS_ADRESS)";

// A registration that lost a conflict with an overlapping one runs again, and then sees
// the rows the other one wrote.
constexpr int kRegistrationAttempts = 3;

// Any error reads as "not found": the insert that follows reports it.
bool RecordExists(DbQuery& query, const std::string& table, const std::string& guid) {
  try {
    PrepareQuery(query, "select * from " + table + " where GUID = :GUID");
    query.SetParam("GUID", guid);
    query.Open();
    const bool found = !query.Eof();
    query.Close();
    return found;
  } catch (const std::exception&) {
    return false;
  }
}

// A transaction on the work object's connection, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(DbConnection& connection) : connection_(connection) {
    connection_.BeginTransaction();
  }
  ~Transaction() {
    if (!done_) connection_.Rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit() {
    done_ = true;
    connection_.Commit();
  }

 private:
  DbConnection& connection_;
  bool done_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Registration

AnswerPtr DeskServer::SetFSAvailableStructures(const TFeatureServer& Value) {
  if (!active_) return nullptr;
  const TCompression C = Value.Compression;
  const std::string& ID = Value.IDRequest;
  LogNote("Received \"Set FS available structures\" Request(" + LogText(ID) + ")");
  try {
    const auto work = NewWork();
    if (work->SetWorkDb(settings_.udl_path, "", "", false) != 0) {
      LogNote("Request(" + LogText(ID) + ") -> Error in connection to \"Work DB\"");
      return MakeAnswer(MakeResult(ResultCode::kInternalError), ID, C);
    }
    const FeatureServerRegistration reg = DecodeRegistration(Value, settings_.max_decoded_bytes);
    ResultCode code = ResultCode::kEmptyParameter;
    if (!RegistrationIncomplete(reg, full_log_,
                                {"empty parameter InstanceGUID", "empty parameter FeatureTypeGUID",
                                 "empty parameter WSDL adrress", true})) {
      code = RegisterInstance(*work, Value, reg);
    }
    if (code == ResultCode::kPreviouslyRegistered) {
      LogNote("[WARNING] Previously registered server. Request(" + LogText(ID) + ")");
    } else if (code == ResultCode::kEmptyParameter) {
      LogNote("[ERROR] Detected empty parameter in request(" + LogText(ID) + ")");
    } else {
      LogNote("Successfully \"Set FS avaliable structures\", instance GUID - " +
              LogText(reg.instance_guid) + " Request(" + LogText(ID) + ")");
    }
    return MakeAnswer(MakeResult(code), ID, C);
  } catch (const std::exception& e) {
    LogError(e, kModule, "Set FS avaliable structures. Request(" + LogText(ID) + ")");
    return MakeAnswer(MakeResult(ResultCode::kInternalError), ID, C);
  }
}

ResultCode DeskServer::RegisterInstance(WorkDatabase& work, const TFeatureServer& value,
                                        const FeatureServerRegistration& reg) {
  // The existence test and the inserts run in one serializable transaction, so two
  // overlapping registrations of one instance cannot both pass the test. A registration
  // refused for its empty structure list keeps the rows written before the list was read.
  // This process runs one registration at a time besides: two write transactions that meet
  // in SQLite's driver wait out its whole busy time-out, and SQL Server would pick a victim.
  // The transaction still guards against other servers on the same registry.
  std::lock_guard<std::mutex> one_at_a_time(registration_mutex_);
  for (int attempt = 1;; ++attempt) {
    Transaction transaction(*work.HeldConnection());
    try {
      const ResultCode code = WriteRegistration(work.Work(), value, reg);
      transaction.Commit();
      return code;
    } catch (const OdbcError& e) {
      if (!e.IsConflict() || attempt >= kRegistrationAttempts) throw;
    }
  }
}

ResultCode DeskServer::WriteRegistration(DbQuery& query, const TFeatureServer& value,
                                         const FeatureServerRegistration& reg) {
  const TCompression C = value.Compression;
  if (RecordExists(query, "FS_ADRESS", reg.instance_guid)) return ResultCode::kPreviouslyRegistered;
  if (!RecordExists(query, "FS_TYPE", reg.type_guid)) {
    PrepareQuery(query, kInsertType);
    query.SetParam("GUID", reg.type_guid);
    query.SetParam("NAME", DecodePayload(value.FeatureTypeName, C, settings_.max_decoded_bytes));
    query.Execute();
  }
  const FeatureServerAddress& a = reg.address;
  PrepareQuery(query, kInsertAddress);
  for (const auto& [name, text] :
       {std::pair{"GUID", &reg.instance_guid}, std::pair{"URL", &a.url}, std::pair{"WSDL", &a.wsdl},
        std::pair{"WSDL_SERVICE", &a.wsdl_service}, std::pair{"WSDL_PORT", &a.wsdl_port},
        std::pair{"TYPE_GUID", &reg.type_guid}})
    query.SetParam(name, *text);
  query.Execute();

  const std::vector<std::string> names = ParseStructureNames(
      DecodePayload(value.StructureNames, C, settings_.max_decoded_bytes), settings_.max_xml_nodes);
  if (names.empty()) {
    if (full_log_) LogNote("empty parameter <STRUCTURE>");
    return ResultCode::kEmptyParameter;
  }
  PrepareQuery(query, kInsertStructure);
  for (const std::string& name : names) {
    query.SetParam("GUID", reg.instance_guid);
    query.SetParam("NAME", name);
    query.Execute();
  }
  return ResultCode::kNoErrors;
}

AnswerPtr DeskServer::RemoveFS(const std::string& FSInstanceGUID) {
  if (!active_) return nullptr;
  const std::string number = NewRequestNumber();
  const TCompression C = compression_;
  const auto work = NewWork();
  if (work->SetWorkDb(settings_.udl_path, "", "", false) != 0) {
    LogNote("Request(" + number + ") -> Exception in connection to \"Work DB\"");
    return MakeAnswer(MakeResult(ResultCode::kInternalError), number, C);
  }
  const std::string slot = std::to_string(work->Id());
  try {
    DbQuery& query = work->Work();
    for (const char* sql : {kDeleteStructures, kDeleteAddress}) {
      PrepareQuery(query, sql);
      query.SetParam("GUID", FSInstanceGUID);
      query.Execute();
    }
    PrepareQuery(query, kDeleteUnusedTypes);
    query.Execute();
    auto answer = MakeAnswer(MakeResult(ResultCode::kNoErrors), slot, C);
    LogNote("Successfully \"Remove FS\", instance GUID - " + LogText(FSInstanceGUID) +
            ". Request(" + slot + ")");
    return answer;
  } catch (const std::exception& e) {
    LogError(e, kModule, "Remove FS. Request(" + slot + ")");
    return MakeAnswer(MakeResult(ResultCode::kDeleteFailed), slot, C);
  }
}

AnswerPtr DeskServer::GetStructuresList() {
  if (!active_) return nullptr;
  const std::string number = NewRequestNumber();
  const TCompression C = compression_;
  LogNote("Received \"Get structures list\" Request(" + number + ")");
  const auto work = NewWork();
  if (work->SetWorkDb(settings_.udl_path, "", "", false) != 0) {
    LogNote("Request(" + number + ") -> Exception in connection to \"Work DB\"");
    return MakeAnswer(MakeResult(ResultCode::kInternalError), number, C);
  }
  // A failing query is not caught: the client gets it as a SOAP fault.
  const std::string slot = std::to_string(work->Id());
  DbQuery& query = work->FsStructure();
  query.SetSql(kSelectStructureNames);
  query.Open();
  std::vector<std::string> names;
  for (; !query.Eof(); query.Next()) names.push_back(query.FieldText("NAME"));
  if (names.empty()) {
    LogNote("Request(" + slot + ") -> No available structures");
    return MakeAnswer(MakeResult(ResultCode::kEmptyParameter), slot, C);
  }
  auto answer = MakeAnswer(MakeStructuresList(names), slot, C);
  LogNote("Successfully sent list of available structures to request(" + slot + ")");
  return answer;
}

// ---------------------------------------------------------------------------------------
// Routing

AnswerPtr DeskServer::SetClientRequest(const TClientRequest& Value) {
  if (!active_) return nullptr;
  const TCompression C = Value.Compression;
  const std::string& ID = Value.IDRequest;
  LogNote("Received \"Set Client Request\". Request(" + LogText(ID) + ")");
  if (full_log_) LogClientRequestDetail(Value, settings_.max_decoded_bytes);

  // Routing goes by structure name only: a FSGUID in the request is not read, and no name
  // is answered by this server itself.
  FeatureServerAddress address;
  {
    const auto work = NewWork();
    if (work->SetWorkDb(settings_.udl_path, "", "", false) != 0) {
      LogNote("Request(" + LogText(ID) + ") -> Exception in connection to \"Work DB\"");
      return MakeAnswer(MakeResult(ResultCode::kInternalError), ID, C);
    }
    // Decoding and the lookup are not caught: the client gets a SOAP fault.
    DbQuery& query = work->Work();
    PrepareQuery(query, kSelectAddressByStructure);
    query.SetParam("NAME", DecodePayload(Value.StructureName, C, settings_.max_decoded_bytes));
    query.Open();
    if (query.Eof()) {
      LogNote("NOTIFICATION. FS is not available. Request(" + LogText(ID) + ")");
      return MakeAnswer(MakeResult(ResultCode::kFsNotAvailable), ID, C);
    }
    // The first row the database returns, even when several servers serve the name.
    address = FeatureServerAddress{query.FieldText("GUID"), query.FieldText("URL"),
                                   query.FieldText("WSDL"), query.FieldText("WSDL_SERVICE"),
                                   query.FieldText("WSDL_PORT")};
    // The connection goes back before the feature server is called: its answer may take
    // minutes, and other requests need the pool meanwhile.
  }
  try {
    if (full_log_) LogRedirectDetail(address);
    auto answer = CallFeatureServer(Value, address);
    LogNote("Successfully sent answer to request(" + LogText(ID) + ")");
    if (full_log_ && answer) LogAnswerDetail(*answer, settings_.max_decoded_bytes);
    return answer;
  } catch (const std::exception& e) {
    LogError(e, kModule, "\"Set Client Request\". Request(" + LogText(ID) + ")");
    return MakeAnswer(MakeResult(ResultCode::kUndefinedError), ID, C);
  }
}

AnswerPtr DeskServer::CallFeatureServer(const TClientRequest& request,
                                        const FeatureServerAddress& address) {
  const FeatureServerCall call{
      .http = fs_client_.get(),
      .connect_timeout_ms = settings_.connect_timeout_ms,
      .receive_timeout_ms = settings_.receive_timeout_ms,
      .send_timeout_ms = settings_.send_timeout_ms,
      .px_info = MakePXInfo(),
      .edition = ContractEdition::kDesk,  // its TClientRequest has no FSGUID
      .make_result =
          [this, &request](ResultCode code) {
            return MakeAnswer(MakeResult(code), request.IDRequest, request.Compression);
          },
      .not_available_note =
          "[ERROR] Get Structure from feature server. Feature not available, Request(",
      .empty_answer_note =
          "[ERROR] Get Structure from feature server. Feature answer = nil, Request(",
      .success_note = "Successfully \"Get Structure from feature server\".\r\nFS request(",
      // A feature server whose call failed stays registered; only the report is written.
      .on_failure =
          [](const std::exception& e) {
            LogError(e, kModule, "Get Structure from feature server");
          },
      .metrics = &metrics_,
      .calls = &fs_calls_,
      .max_calls = settings_.fs_max_calls,
      .busy_note =
          "[ERROR] Get Structure from feature server. Too many calls running to the "
          "feature server at " +
          LogText(address.url.empty() ? address.wsdl : address.url) + ", Request(",
  };
  return px::CallFeatureServer(call, request, address);
}

bool DeskServer::AcceptsAdministration(const std::string& peer_host) {
  if (!settings_.admin_networks_bad && settings_.admin_network_list.Empty()) return true;
  if (!settings_.admin_networks_bad && settings_.admin_network_list.Contains(peer_host))
    return true;
  LogNote("[WARNING] Registration or removal refused for the client at " + peer_host +
          " (not in AdminNetworks)");
  return false;
}

int DeskServer::GetCertificate(std::string& RootCert, std::string& CertFile) {
  // Before the first start there is nothing to hand out.
  if (!active_) return 1;
  try {
    const std::string& folder = settings_.certificate_path;
    RootCert = ReadFileText(folder + "ca.cer");
    CertFile = ReadFileText(folder + "test.cer");
    return 0;
  } catch (const std::exception& e) {
    LogError(e, kModule, "Get Certificate");
    return 1;
  }
}

}  // namespace px::desk
