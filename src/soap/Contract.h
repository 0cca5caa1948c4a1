// The published contract: records, enumerations, the OrvexPlexaWS interface and the
// IStructuresInfo interface that feature servers implement.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/PayloadCodec.h"
#include "util/LoopWork.h"

namespace px {

inline constexpr std::string_view kTypesNamespace = "urn:PlexaServicesIntf";
inline constexpr std::string_view kOrvexNamespace = "urn:PlexaServicesIntf-OrvexPlexaWS";
inline constexpr std::string_view kStructuresInfoNamespace =
    "urn:SendStructuresInfoIntf-IStructuresInfo";
inline constexpr std::string_view kStructuresAction =
    "urn:SendStructuresInfoIntf-IStructuresInfo#Structures";
inline constexpr std::string_view kOrvexInterfaceId = "{434C8493-0570-4736-9350-D8AC6D628265}";
inline constexpr std::string_view kStructuresInfoInterfaceId =
    "{3EF58498-FB0B-4ECB-B0A8-6498955B6AEF}";

enum class TClientAction : int {
  caRead = 0,
  caUpdateOrInsert = 1,
  ca2pUpdateOrInsert = 2,
  ca2pCommit = 3,
  ca2pRollback = 4
};

inline constexpr std::array<std::string_view, 5> kClientActionNames = {
    "caRead", "caUpdateOrInsert", "ca2pUpdateOrInsert", "ca2pCommit", "ca2pRollback"};
inline constexpr std::array<std::string_view, 3> kCompressionNames = {"c_Base64", "c_Base64_LZ",
                                                                      "c_Base64_ZLib"};

inline std::string_view EnumName(TClientAction v) {
  return kClientActionNames.at(static_cast<size_t>(v));
}
inline std::string_view EnumName(TCompression v) {
  return kCompressionNames.at(static_cast<size_t>(v));
}
// Member by its wire name (exact, case-sensitive); nullopt for an unknown name.
std::optional<TClientAction> ClientActionFromName(std::string_view name);
std::optional<TCompression> CompressionFromName(std::string_view name);

// A feature server's registration (argument of SetFSAvailableStructures).
struct TFeatureServer {
  std::string FeatureTypeName;  // encoded
  std::string FeatureTypeGUID;  // encoded
  std::string InstanceGUID;     // encoded
  std::string WSDL;             // encoded
  std::string URL;              // encoded
  std::string Port;             // encoded
  std::string Service;          // encoded
  std::string StructureNames;   // encoded
  TCompression Compression = TCompression::c_Base64;
  std::string IDRequest;  // plain
};

// A client's request for one structure (argument of SetClientRequest and Structures).
struct TClientRequest {
  TClientAction ClientAction = TClientAction::caRead;
  std::string StructureName;  // encoded
  std::string XMLDataPacket;  // encoded
  TCompression Compression = TCompression::c_Base64;
  std::string IDRequest;  // plain
  std::string PXInfo;     // encoded
  std::string FSGUID;     // encoded
};

// Every answer of the published interface and of IStructuresInfo.Structures.
struct TServerAnswer {
  std::string XMLDataPacket;  // encoded
  TCompression Compression = TCompression::c_Base64;
  std::string IDRequest;  // plain
  std::string PXInfo;     // encoded
};

// Published properties in published order: the order on the wire and in the WSDL.
enum class PropKind { String, ClientAction, Compression };

template <typename Record>
struct FieldInfo {
  std::string_view Name;
  PropKind Kind;
  std::string Record::*Str = nullptr;       // for PropKind::String
  TClientAction Record::*Action = nullptr;  // for PropKind::ClientAction
  TCompression Record::*Comp = nullptr;     // for PropKind::Compression
};

template <typename Record>
struct RecordLayout;

template <>
struct RecordLayout<TFeatureServer> {
  static constexpr std::string_view TypeName = "TFeatureServer";
  using R = TFeatureServer;
  static constexpr std::array<FieldInfo<R>, 10> Props = {{
      {"FeatureTypeName", PropKind::String, &R::FeatureTypeName},
      {"FeatureTypeGUID", PropKind::String, &R::FeatureTypeGUID},
      {"InstanceGUID", PropKind::String, &R::InstanceGUID},
      {"WSDL", PropKind::String, &R::WSDL},
      {"URL", PropKind::String, &R::URL},
      {"Port", PropKind::String, &R::Port},
      {"Service", PropKind::String, &R::Service},
      {"StructureNames", PropKind::String, &R::StructureNames},
      {"Compression", PropKind::Compression, nullptr, nullptr, &R::Compression},
      {"IDRequest", PropKind::String, &R::IDRequest},
  }};
};

template <>
struct RecordLayout<TClientRequest> {
  static constexpr std::string_view TypeName = "TClientRequest";
  using R = TClientRequest;
  static constexpr std::array<FieldInfo<R>, 7> Props = {{
      {"ClientAction", PropKind::ClientAction, nullptr, &R::ClientAction},
      {"StructureName", PropKind::String, &R::StructureName},
      {"XMLDataPacket", PropKind::String, &R::XMLDataPacket},
      {"Compression", PropKind::Compression, nullptr, nullptr, &R::Compression},
      {"IDRequest", PropKind::String, &R::IDRequest},
      {"PXInfo", PropKind::String, &R::PXInfo},
      {"FSGUID", PropKind::String, &R::FSGUID},
  }};
};

template <>
struct RecordLayout<TServerAnswer> {
  static constexpr std::string_view TypeName = "TServerAnswer";
  using R = TServerAnswer;
  static constexpr std::array<FieldInfo<R>, 4> Props = {{
      {"XMLDataPacket", PropKind::String, &R::XMLDataPacket},
      {"Compression", PropKind::Compression, nullptr, nullptr, &R::Compression},
      {"IDRequest", PropKind::String, &R::IDRequest},
      {"PXInfo", PropKind::String, &R::PXInfo},
  }};
};

// Which program's contract: pxdesk publishes and speaks the same one less
// TClientRequest.FSGUID (it addresses feature servers only by structure).
enum class ContractEdition { kBroker, kDesk };
// Whether a record's property is part of the edition's contract.
inline bool InEdition(ContractEdition edition, std::string_view record, std::string_view property) {
  return !(edition == ContractEdition::kDesk && record == "TClientRequest" && property == "FSGUID");
}

// Answers are owned by whoever receives them; a null answer travels as a nil record.
using AnswerPtr = std::unique_ptr<TServerAnswer>;

// What the SOAP layer knows of a call besides its arguments.
struct CallContext {
  std::string peer_host;  // the client's address as text; empty when unknown
  // Runs blocking work (database calls, file reads) on a worker and resumes the operation on
  // its loop; an operation never blocks the loop itself.
  Offload offload;
};

// The interface the broker publishes, as its server object answers it: each operation a
// coroutine on a listener's event loop. The SOAP dispatch is handed the one it calls, and
// keeps the arguments alive until the operation is done.
class OrvexPlexaWS {
 public:
  virtual ~OrvexPlexaWS() = default;
  virtual Awaitable<AnswerPtr> SetFSAvailableStructures(const TFeatureServer& Value,
                                                        const CallContext& call) = 0;
  virtual Awaitable<AnswerPtr> RemoveFS(const std::string& FSInstanceGUID,
                                        const CallContext& call) = 0;
  virtual Awaitable<AnswerPtr> GetStructuresList(const CallContext& call) = 0;
  virtual Awaitable<AnswerPtr> SetClientRequest(const TClientRequest& Value,
                                                const CallContext& call) = 0;
  // 0 success, 1 failure; RootCert and CertFile are in-out.
  virtual Awaitable<int> GetCertificate(std::string& RootCert, std::string& CertFile,
                                        const CallContext& call) = 0;
  // Whether a client at peer_host (its address as text; empty when unknown) may register
  // or remove feature servers. Asked before SetFSAvailableStructures and RemoveFS run.
  virtual bool AcceptsAdministration(const std::string& peer_host) {
    (void)peer_host;
    return true;
  }
};

// The interface every feature server publishes; the broker only calls it (StructuresInfoClient).
// Feature servers written with this code base (the sample) implement it.
class IStructuresInfo {
 public:
  virtual ~IStructuresInfo() = default;
  virtual AnswerPtr Structures(const TClientRequest& ClientRequest) = 0;
};

}  // namespace px
