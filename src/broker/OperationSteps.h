// The steps both server programs take in their operations, written once: reading a
// registration, the full-log detail notes, the structure list of a registration, and the
// call of a feature server. Each program strings them together with its own log texts and
// its own registry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/ResultDocuments.h"
#include "soap/Contract.h"
#include "soap/SoapClient.h"
#include "store/Registry.h"

namespace px {

// A registration's fields, decoded in the order the operations decode them (instance, type,
// WSDL, port, service, URL); the type name is decoded only when the rows are written.
FeatureServerRegistration DecodeRegistration(const TFeatureServer& value);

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

// The "name" of every STRUCTURE element under the root of a registration's list, in document
// order; raises when the list is not an XML document.
std::vector<std::string> ParseStructureNames(const std::string& list);

// The detail notes of full logging, the same in both programs.
void LogClientRequestDetail(const TClientRequest& request);
void LogRedirectDetail(const FeatureServerAddress& address);
void LogAnswerDetail(const TServerAnswer& answer);

// What a call of a feature server needs besides the request.
struct FeatureServerCall {
  SoapHttpClient* http = nullptr;
  int connect_timeout_ms = 0;
  int receive_timeout_ms = 0;
  int send_timeout_ms = 0;
  std::string px_info;  // the PX_INFO document stamped on request and answer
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
};

// Calls Structures on the feature server at address with the request stamped with PX_INFO;
// the feature server's answer (stamped too) when it has data, a RESULT document with code 7
// otherwise. Never throws for the feature server's failures.
AnswerPtr CallFeatureServer(const FeatureServerCall& call, TClientRequest request,
                            const FeatureServerAddress& address);

}  // namespace px
