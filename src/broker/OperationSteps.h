// The steps both server programs take in their operations, written once: reading a
// registration, the full-log detail notes, the structure list of a registration, and the
// call of a feature server. Each program strings them together with its own log texts and
// its own registry.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/Metrics.h"
#include "broker/ResultDocuments.h"
#include "broker/StructureNames.h"
#include "registry/SqliteRegistry.h"
#include "soap/Contract.h"
#include "soap/SoapClient.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "util/LoopWork.h"

namespace px {

// A registration's fields, decoded in the order the operations decode them (instance, type,
// WSDL, port, service, URL); the type name is decoded only when the rows are written.
// Each field is held to max_decoded bytes (PayloadTooLargeError past it).
FeatureServerRegistration DecodeRegistration(const TFeatureServer& value,
                                             std::size_t max_decoded = kDefaultDecodeLimit);

// The notes written (with full logging on) for each missing part of a registration.
struct MissingPartNotes {
  // Views of literals: nothing is built for the log unless full logging writes it.
  std::string_view instance;
  std::string_view type;
  std::string_view address;
  // Once a part is missing, the later parts' notes are written too (pxdesk keeps one flag
  // that only turns on).
  bool sticky = false;
};
// True when the registration lacks its instance, its type, or an address (a URL, or all of
// WSDL, service and port).
bool RegistrationIncomplete(const FeatureServerRegistration& r, bool full_log,
                            const MissingPartNotes& notes);

// The detail notes of full logging, the same in both programs.
void LogClientRequestDetail(const TClientRequest& request,
                            std::size_t max_decoded = kDefaultDecodeLimit);
void LogRedirectDetail(const FeatureServerAddress& address);
void LogAnswerDetail(const TServerAnswer& answer, std::size_t max_decoded = kDefaultDecodeLimit);

// How many calls run at once against each feature server endpoint. A hung feature server
// holds a request (and, for a blocking call, its thread) until the receive time-out; bounding
// its calls keeps the rest free for the others.
class FeatureServerCallCounter {
 public:
  // A slot for one more call to key, released when the last copy of the holder goes; null
  // when max calls to key are running already (max below 1: no bound).
  std::shared_ptr<void> TryTake(const std::string& key, int max);
  int Running(const std::string& key) const;

 private:
  void Release(const std::string& key);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int> running_;
};

// What a call of a feature server needs besides the request.
struct FeatureServerCall {
  SoapHttpClient* http = nullptr;
  std::shared_ptr<const void> holds;  // kept alive as long as the call (the client behind http)
  int connect_timeout_ms = 0;
  int receive_timeout_ms = 0;
  int send_timeout_ms = 0;
  std::string px_info;  // the PX_INFO document stamped on request and answer
  // The same already encoded with the request's compression (a PxInfoStamp's text); when
  // given, px_info is not looked at.
  std::string encoded_px_info;
  ContractEdition edition = ContractEdition::kBroker;  // whose TClientRequest is sent
  // Builds the answer of a failed call (a RESULT document with code 7).
  std::function<AnswerPtr(ResultCode)> make_result;
  // The notes: no client could be made, the answer had no data, the call succeeded (the
  // feature server's request identifier follows each). The texts end where the identifier
  // and the closing ")" go.
  std::string not_available_note;
  std::string empty_answer_note;
  std::string success_note;
  // Runs when the call itself failed (after the answer is made); may evict the server.
  std::function<void(const std::exception&)> on_failure;
  // Times the call per structure when set.
  BrokerMetrics* metrics = nullptr;
  // Calls running per endpoint, and how many one endpoint may have; a call past the bound
  // is answered with code 7 at once and the server stays registered.
  FeatureServerCallCounter* calls = nullptr;
  int max_calls = 0;
  std::string busy_note;  // ends where the identifier and ")" go
};

// Calls Structures on the feature server at address with the request stamped with PX_INFO;
// the feature server's answer (stamped too) when it has data, a RESULT document with code 7
// otherwise. Never throws for the feature server's failures.
AnswerPtr CallFeatureServer(const FeatureServerCall& call, TClientRequest request,
                            const FeatureServerAddress& address);

// The same from a coroutine on an event loop: a plain http:// feature server is called on
// the loop itself; a WSDL address or https, and the eviction of a failed server (on_failure),
// run on a worker through offload. LoopWorkStopped when the listener stops meanwhile.
Awaitable<AnswerPtr> CallFeatureServerOnLoop(const FeatureServerCall& call, TClientRequest request,
                                             const FeatureServerAddress& address,
                                             const Offload& offload);

}  // namespace px
