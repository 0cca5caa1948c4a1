// The published operations of Broker: registration, listing, routing and the
// documents the server answers itself.
#include <vector>

#include <pugixml.hpp>

#include "broker/Broker.h"
#include "datapacket/DataPacket.h"
#include "logging/AppLog.h"
#include "soap/StructuresInfoClient.h"
#include "store/SqliteDatabase.h"

namespace px {

namespace {

constexpr const char* kModule = "PX Setings";

constexpr const char* kInsertType = " INSERT INTO FS_TYPE (GUID,NAME) VALUES (:GUID,:NAME) ";
constexpr const char* kInsertAddress =
    " INSERT INTO FS_ADRESS (GUID,URL,WSDL,WSDL_SERVICE,WSDL_PORT, TYPE_GUID)  VALUES (:GUID, "
    ":URL, :WSDL, :WSDL_SERVICE, :WSDL_PORT, :TYPE_GUID) ";
constexpr const char* kInsertStructure =
    " INSERT INTO FS_STRUCTURE (\"GUID\", \"NAME\")  VALUES (:GUID,:NAME) ";
constexpr const char* kListStructures = "SELECT distinct NAME FROM FS_STRUCTURE order by NAME";
constexpr const char* kLookupByGuid = "select * from FS_ADRESS where GUID = :param";
constexpr const char* kLookupByName =
    "select * from FS_ADRESS where GUID in (select GUID from FS_STRUCTURE where lower(NAME) = "
    "lower(:param))";

// A refused registration: the transaction is rolled back and the answer carries Code.
struct Refused {
  int Code;
};


}  // namespace

const std::string& SelfQueryText() {
  static const std::string text =
      " SELECT S.[NAME] AS STRUCTURE_NAME, S.[GUID] AS FS_GUID, A.[TYPE_GUID] as FS_TYPE_GUID, "
      "T.[NAME] as FS_TYPE_NAME,  A.[URL]  FROM fs_structure S, fs_adress A, fs_TYPE T  where "
      "S.[GUID]= A.[GUID] and T.[GUID] = A.[TYPE_GUID] order by STRUCTURE_NAME; ";
  return text;
}

// ---------------------------------------------------------------------------------------
// Registration

bool Broker::RecordExists(Transaction& tx, const std::string& table,
                                const std::string& guid) {
  try {
    auto q = DB->CreateQuery("select * from " + table + " where GUID = :GUID");
    q->SetParam("GUID", guid);
    tx.OpenSQL(*q);
    return !q->Eof();
  } catch (const std::exception&) {
    return false;
  }
}

AnswerPtr Broker::SetFSAvailableStructures(const TFeatureServer& Value) {
  const TCompression C = Value.Compression;
  const std::string& ID = Value.IDRequest;
  LogNote("Получен запрос \"Set FS available structures\", ID " + ID, 0);
  try {
    const std::string InstanceGUID = DecodePayload(Value.InstanceGUID, C);
    const std::string FeatureTypeGUID = DecodePayload(Value.FeatureTypeGUID, C);
    const std::string WSDL = DecodePayload(Value.WSDL, C);
    const std::string Port = DecodePayload(Value.Port, C);
    const std::string Service = DecodePayload(Value.Service, C);
    const std::string URL = DecodePayload(Value.URL, C);

    bool complete = true;
    if (InstanceGUID.empty()) {
      complete = false;
      if (FullLog) LogNote("в запросе обнаружен пустой параметр InstanceGUID", 0);
    }
    if (FeatureTypeGUID.empty()) {
      complete = false;
      if (FullLog) LogNote("в запросе обнаружен пустой параметр FeatureTypeGUID", 0);
    }
    if (URL.empty() && (WSDL.empty() || Service.empty() || Port.empty())) {
      complete = false;
      if (FullLog) LogNote("в запросе обнаружен пустой параметр WSDL adrress", 0);
    }

    int code = 5;
    if (complete) {
      try {
        // One transaction under the lock: the existence checks and every insert, so a
        // refused or failed registration leaves no rows behind, and two registrations of
        // the same instance cannot both pass the check.
        Transaction tx(*DB, *store_lock_);
        if (RecordExists(tx, "FS_ADRESS", InstanceGUID)) throw Refused{2};
        if (!RecordExists(tx, "FS_TYPE", FeatureTypeGUID)) {
          auto q = DB->CreateQuery(kInsertType);
          q->SetParam("GUID", FeatureTypeGUID);
          q->SetParam("NAME", DecodePayload(Value.FeatureTypeName, C));
          tx.ExecSQL(*q);
        }
        {
          auto q = DB->CreateQuery(kInsertAddress);
          q->SetParam("GUID", InstanceGUID);
          q->SetParam("URL", URL);
          q->SetParam("WSDL", WSDL);
          q->SetParam("WSDL_SERVICE", Service);
          q->SetParam("WSDL_PORT", Port);
          q->SetParam("TYPE_GUID", FeatureTypeGUID);
          tx.ExecSQL(*q);
        }
        const std::string list = DecodePayload(Value.StructureNames, C);
        pugi::xml_document doc;
        auto parsed = doc.load_buffer(list.data(), list.size(),
                                      pugi::parse_default & ~pugi::parse_doctype);
        if (!parsed) {
          throw std::runtime_error(std::string("StructureNames is not a well-formed XML document: ") +
                                   parsed.description());
        }
        auto root = doc.document_element();
        if (!root) throw std::runtime_error("StructureNames has no root element");
        std::vector<std::string> names;
        for (auto child : root.children("STRUCTURE")) {
          names.emplace_back(child.attribute("name").value());
        }
        if (names.empty()) {
          if (FullLog) LogNote("empty parameter <STRUCTURE>", 0);
          throw Refused{5};
        }
        auto q = DB->CreateQuery(kInsertStructure);
        for (const auto& name : names) {
          q->SetParam("GUID", InstanceGUID);
          q->SetParam("NAME", name);
          tx.ExecSQL(*q);
        }
        tx.Commit();
        code = 0;
      } catch (const Refused& r) {
        code = r.Code;
      }
    }

    if (code == 2) {
      LogNote("[WARNING] Попытка повторной регистрации сервера. ID запроса - " + ID, 0);
    } else if (code == 5) {
      LogNote("[ERROR] Обнаружены пустые параметры в запросе, ID " + ID, 0);
    } else {
      LogNote("Успешно обработан запрос \"Set FS avaliable structures\", instance GUID - " +
                  InstanceGUID + " Request(" + ID + ")",
              0);
    }
    return MakeAnswer(MakeResult(code), ID, C);
  } catch (const std::exception& e) {
    LogError(e, kModule, "Set FS avaliable structures. Request(" + ID + ")");
    return MakeAnswer(MakeResult(8), ID, C);
  }
}

int Broker::DeleteFS(const std::string& FSGUID) {
  auto q = DB->CreateQuery("");
  try {
    q->SetSQL("delete from FS_STRUCTURE where GUID = :GUID");
    q->SetParam("GUID", FSGUID);
    DB->ExecQuery(*q, *store_lock_);
    q->SetSQL("delete from FS_ADRESS where GUID = :GUID");
    DB->ExecQuery(*q, *store_lock_);
    q->SetSQL("delete from FS_TYPE where GUID not in (select TYPE_GUID from FS_ADRESS)");
    q->ClearParams();
    DB->ExecQuery(*q, *store_lock_);
    return 0;
  } catch (const std::exception& e) {
    LogError(e, kModule, "Delete FS, code " + std::to_string(1004));
    return 1004;
  }
}

AnswerPtr Broker::RemoveFS(const std::string& FSInstanceGUID) {
  const std::string ID = NewRequestID();
  const TCompression C = Compression;
  if (DeleteFS(FSInstanceGUID) != 0) {
    LogNote("[ERROR] Ошибка при удалении FS. ID запроса " + ID, 0);
    return MakeAnswer(MakeResult(6), ID, C);
  }
  LogNote("Успешно обработан запрос \"Remove FS\", instance GUID - " + FSInstanceGUID +
              ". ID запроса " + ID,
          0);
  return MakeAnswer(MakeResult(0), ID, C);
}

AnswerPtr Broker::GetStructuresList() {
  const std::string ID = NewRequestID();
  const TCompression C = Compression;
  LogNote("Получен запрос \"Get structures list\", ID " + ID, 0);
  auto q = DB->CreateQuery(kListStructures);
  DB->OpenQuery(*q, *store_lock_);
  if (q->Eof()) {
    LogNote("Ответ \"Get structures list\" (нет доступных структур)  ID " + ID, 0);
    return MakeAnswer(MakeResult(5), ID, C);
  }
  std::vector<std::string> names;
  for (; !q->Eof(); q->Next()) names.push_back(q->FieldByName("NAME").AsString());
  auto answer = MakeAnswer(MakeStructuresList(names), ID, C);
  LogNote("Отправлен ответ \"Get structures list\", ID  " + ID, 0);
  return answer;
}

// ---------------------------------------------------------------------------------------
// Routing

AnswerPtr Broker::SetClientRequest(const TClientRequest& Value) {
  const TCompression C = Value.Compression;
  const std::string& ID = Value.IDRequest;
  LogNote("Получен запрос \"Set Client Request\". ID " + ID, 0);
  if (FullLog) {
    LogNote("\r\nClient Request:\r\nCompression: " + std::string(EnumName(C)) + "\r\n" +
                "ClientAction: " + std::string(EnumName(Value.ClientAction)) + "\r\n" +
                "StructureName: " + PayloadForLog(DecodePayload(Value.StructureName, C)) +
                "\r\n" + "XMLDataPacket: " +
                PayloadForLog(DecodePayload(Value.XMLDataPacket, C)) + "\r\n",
            0);
  }
  const std::string FSGUID = DecodePayload(Value.FSGUID, C);
  auto q = DB->CreateQuery(FSGUID.empty() ? kLookupByName : kLookupByGuid);
  try {
    const std::string StructureName = DecodePayload(Value.StructureName, C);
    if (StructureName == kSelfStructure) return GetSelfStructure(Value);

    q->SetParam("param", FSGUID.empty() ? StructureName : FSGUID);
    DB->OpenQuery(*q, *store_lock_);
    if (q->Eof()) {
      LogNote("NOTIFICATION. FS is not available. Request(" + ID + ")", 0);
      return MakeAnswer(MakeResult(3), ID, C);
    }
    const std::string guid = q->FieldByName("GUID").AsString();
    const std::string url = q->FieldByName("URL").AsString();
    const std::string wsdl = q->FieldByName("WSDL").AsString();
    const std::string service = q->FieldByName("WSDL_SERVICE").AsString();
    const std::string port = q->FieldByName("WSDL_PORT").AsString();
    if (FullLog) {
      LogNote("\r\nRedirect to FS:\r\nURL: " + url + "\r\n" + "WSDL: " + wsdl + "\r\n" +
                  "WSDL_SERVICE" + service + "\r\n" + "WSDL_PORT: " + port + "\r\n",
              0);
    }
    auto answer = CallFeatureServer(Value, guid, url, wsdl, service, port);
    LogNote("Отправлен ответ \"Set Client Request\", ID " + ID, 0);
    if (FullLog && answer) {
      LogNote("\r\nAnswer:\r\nCompression: " + std::string(EnumName(answer->Compression)) +
                  "\r\n" + "IDRequest(from FS): " + answer->IDRequest + "\r\n" +
                  "XMLDataPacket " +
                  PayloadForLog(DecodePayload(answer->XMLDataPacket, answer->Compression)) +
                  "\r\n",
              0);
    }
    return answer;
  } catch (const std::exception& e) {
    LogError(e, kModule, "\"Set Client Request\". Request(" + ID + ")");
    return MakeAnswer(MakeResult(1), ID, C);
  }
}

AnswerPtr Broker::CallFeatureServer(TClientRequest Request, const std::string& FSGUID,
                                          const std::string& URL, const std::string& WSDL,
                                          const std::string& WSDL_SERVICE,
                                          const std::string& WSDL_PORT) {
  const TCompression C = Request.Compression;
  const std::string ID = Request.IDRequest;
  try {
    auto client = CreateStructuresInfoClient(URL, WSDL, WSDL_SERVICE, WSDL_PORT, ConnectTimeout,
                                             ReceiveTimeout, SendTimeout);
    if (!client) {
      LogNote("[ERROR] Get Structure from feature server. Feature not available, Request(" + ID +
                  ")",
              0);
      return MakeAnswer(MakeResult(7), ID, C);
    }
    Request.PXInfo = EncodePayload(ToUtf8Payload(MakePXInfo()), C);
    AnswerPtr answer = client->Structures(Request);
    if (answer && !answer->XMLDataPacket.empty()) {
      answer->PXInfo = EncodePayload(ToUtf8Payload(MakePXInfo()), C);
      LogNote("Успешно \"Get Structure from feature server\". ID запроса (" + answer->IDRequest +
                  ")",
              0);
      return answer;
    }
    LogNote("[ERROR] Get Structure from feature server. Feature answer = nil, Request(" + ID + ")",
            0);
    return MakeAnswer(MakeResult(7), ID, C);
  } catch (const std::exception& e) {
    auto answer = MakeAnswer(MakeResult(7), ID, C);
    if (DeleteFS(FSGUID) == 0) {
      LogNote("FS не ответил на запрос клиента и был удален. GUID FS " + FSGUID, 0);
    }
    LogError(e, kModule, "Get Structure from feature server");
    return answer;
  }
}

// ---------------------------------------------------------------------------------------
// Documents the server answers itself

AnswerPtr Broker::GetSelfStructure(const TClientRequest& Request) {
  std::string text;
  try {
    auto q = DB->CreateQuery(SelfQueryText());
    DB->OpenQuery(*q, *store_lock_);
    text = MakeSelfPacket(IGuid, DataSetToXML(q->Rows(), true, false));
  } catch (const std::exception& e) {
    text = MakeResult(8);
    LogError(e, kModule, "Request(" + Request.IDRequest + ") \"Set Self Structure\"");
  }
  return MakeAnswer(text, Request.IDRequest, Request.Compression);
}

int Broker::GetCertificate(std::string& RootCert, std::string& CertFile) {
  try {
    RootCert = ReadFileText(CertfPath + "ca.cer");
    CertFile = ReadFileText(CertfPath + "test.cer");
    return 0;
  } catch (const std::exception& e) {
    LogError(e, kModule, "Get Certificate");
    return 1;
  }
}

}  // namespace px
