// The documents the broker builds itself (RESULT, PX_INFO, PACKET) and the answer record
// that carries them. Shared by every server object of the system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Log.h"
#include "soap/Contract.h"

namespace px {

inline constexpr std::string_view kSelfStructure = "PX_FEATURE_SERVERS_LIST";
inline constexpr std::string_view kServerTypeGUID = "{B1FACF56-4E44-4312-86A5-61DB53D515C1}";

// What PX_INFO tells about the server, read from the server object when a document is made.
struct PxInfoSource {
  std::string InstanceGuid;
  // pxserver names its fixed type; pxdesk the type configured in its INI file.
  std::string TypeGUID = std::string(kServerTypeGUID);
  std::string PlexaName;
  std::string DatabaseVersion;
  std::string WorkDB = "MS SQL";
  TCompression Compression = TCompression::c_Base64_ZLib;
  int ConnectTimeout = 0;
  int ReceiveTimeout = 0;
  int SendTimeout = 0;

  bool operator==(const PxInfoSource&) const = default;
};

// The code of a RESULT document, the answer to a request that carries no payload.
enum class ResultCode : int {
  kNoErrors = 0,
  kUndefinedError = 1,
  kPreviouslyRegistered = 2,
  kFsNotAvailable = 3,
  kNoStructures = 4,
  kEmptyParameter = 5,  // also the answer of a structures list with no structure in it
  kDeleteFailed = 6,
  kFeatureServerError = 7,
  kInternalError = 8,
};

struct ResultMessage {
  std::string_view Message;
  std::string_view Detail;
};
// Indexed by RESULT code 0..8.
const ResultMessage& ResultMessages(ResultCode code);

std::string MakeResult(ResultCode Code, const std::string& InstanceGuid);
std::string MakePXInfo(const PxInfoSource& src);
// PX_INFO as a forwarded request and its answer carry it: MakePXInfo's document encoded with
// the request's compression. The document tells the time to the second, so within one
// second, and while the server's description stays the same, every call gets the same text:
// it is made once and then handed out, instead of being built and encoded twice per call.
// For a server whose description changes only in its compression (answers) while this
// object lives. Safe to use from many threads.
class PxInfoStamp {
 public:
  // Each thread keeps the texts of the current second and shares them, so that a call takes
  // its stamp without a lock, a copy of the description or of the text. source() is asked
  // only when a text is made (once per second, thread and compression).
  std::shared_ptr<const std::string> Shared(TCompression c, TCompression answers,
                                            const std::function<PxInfoSource()>& source);

 private:
  // Tells this object's texts from another's in a thread's keeping (an address may be used
  // again).
  const std::uint64_t id_ = NextId();
  static std::uint64_t NextId();
};

// The answer record for a document: both documents as UTF-8, encoded with C. A document
// that cannot be encoded leaves its field empty and is reported to log, when given.
AnswerPtr MakeAnswer(const std::string& Text, const std::string& ID, TCompression C,
                     const PxInfoSource& src, Log* log = nullptr);
// A new GUID in registry form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
std::string NewRequestID();
// The answer of the structures list: <Structures> with one <Structure name=".."/> per name.
std::string MakeStructuresList(const std::vector<std::string>& names);
// The PACKET document around a DATAPACKET (the writer's UTF-8 bytes, BOM and declaration
// allowed). Throws std::runtime_error when the packet cannot be read.
std::string MakeSelfPacket(const std::string& InstanceGuid, const std::string& dataPacket);

// Bytes of a decoded payload as text for the log: valid UTF-8 passes, anything else is
// shown with U+FFFD in place of the bad bytes.
std::string PayloadForLog(std::string_view bytes);

}  // namespace px
