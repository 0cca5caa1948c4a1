// Writing SOAP 1.1 messages in the one shape our peers expect: RPC/encoded with records as
// multi-reference values, or document/literal for stacks that only speak that.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "soap/Contract.h"
#include "soap/SoapWire.h"

namespace px {

// Builds one message: the operation element with its accessors; encoded, followed by the
// records as multi-reference values (ids "1", "2", ... in the order they were added).
class SoapMessageWriter {
 public:
  // edition: whose contract the records follow (pxdesk's TClientRequest has no FSGUID).
  SoapMessageWriter(std::string_view operation, std::string_view operationNamespace,
                    SoapStyle style = SoapStyle::Encoded,
                    ContractEdition edition = ContractEdition::kBroker);

  // All Add* throw SoapEncodingError for text XML 1.0 cannot carry.
  void AddString(std::string_view name, std::string_view value);
  void AddInt(std::string_view name, int value);
  void AddStringArray(std::string_view name, const std::vector<std::string>& items);
  void AddNil(std::string_view name);
  // A null record is written as a nil accessor.
  void AddRecord(std::string_view name, const TFeatureServer* record);
  void AddRecord(std::string_view name, const TClientRequest* record);
  void AddRecord(std::string_view name, const TServerAnswer* record);

  std::string Finish() const;

 private:
  template <typename R>
  void AddRecordImpl(std::string_view name, const R* record);

  std::string operation_;
  std::string namespace_;
  SoapStyle style_;
  ContractEdition edition_;
  std::string accessors_;
  std::string refs_;
  int nextId_ = 1;
};

// A complete fault envelope. Text is made safe for XML rather than refused: a fault must
// always be writable.
std::string WriteSoapFault(std::string_view faultcode, std::string_view faultstring);

// A complete fault envelope. Text is made safe for XML rather than refused: a fault must
// always be writable.
std::string WriteSoapFault(std::string_view faultcode, std::string_view faultstring);

}  // namespace px
