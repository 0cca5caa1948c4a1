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
// records as multi-reference values (ids "1", "2", ... in the order they were added). The
// message is written as it is built; a record added by reference is written by Finish,
// straight behind the operation element, so its payload is copied once.
class SoapMessageWriter {
 public:
  // edition: whose contract the records follow (pxdesk's TClientRequest has no FSGUID).
  SoapMessageWriter(std::string_view operation, std::string_view operationNamespace,
                    SoapStyle style = SoapStyle::Encoded,
                    ContractEdition edition = ContractEdition::kBroker);

  // All Add* throw SoapEncodingError for text XML 1.0 cannot carry (an encoded record's
  // text: Finish does).
  void AddString(std::string_view name, std::string_view value);
  void AddInt(std::string_view name, int value);
  void AddStringArray(std::string_view name, const std::vector<std::string>& items);
  void AddNil(std::string_view name);
  // A null record is written as a nil accessor.
  void AddRecord(std::string_view name, const TFeatureServer* record);
  void AddRecord(std::string_view name, const TClientRequest* record);
  void AddRecord(std::string_view name, const TServerAnswer* record);
  // The same, the record written out only by Finish (a forwarded call and its answer, whose
  // payloads may be megabytes): it must stay as it is until then. Its text is checked then too.
  void AddRecordByReference(std::string_view name, const TClientRequest* record);
  void AddRecordByReference(std::string_view name, const TServerAnswer* record);
  // The same with its PXInfo written as px_info (which must stay as it is until Finish too)
  // instead of its own: a forwarded call carries the broker's stamp, without a copy of the
  // record and its payload.
  void AddRecordByReference(std::string_view name, const TClientRequest* record,
                            std::string_view px_info);

  // The message (the records as they are now).
  std::string Finish() const;

 private:
  // A string property written with another text than the record's (by its index in the
  // record's layout; none when past the end).
  struct Replaced {
    std::size_t property = static_cast<std::size_t>(-1);
    std::string_view text;
    // What the property at index writes, whose own text is own.
    std::string_view Of(std::size_t index, std::string_view own) const {
      return index == property ? text : own;
    }
  };
  template <typename R>
  void AddRecordImpl(std::string_view name, const R* record, bool by_reference, Replaced replaced);
  template <typename R>
  static void WriteReference(std::string& out, const void* record, int id, ContractEdition edition,
                             const Replaced& replaced);

  // An encoded record for Finish to write: by reference, or written already into written_.
  struct Reference {
    const void* record;  // null: its text is written_[begin, end)
    void (*write)(std::string& out, const void* record, int id, ContractEdition edition,
                  const Replaced& replaced);
    std::size_t room;  // about what it takes written out
    int id;
    std::size_t begin, end;
    Replaced replaced;
  };

  std::string out_;      // the message so far
  std::string written_;  // the records added by copy, as they were added
  std::size_t operation_at_ = 0;
  std::size_t operation_size_ = 0;
  SoapStyle style_;
  ContractEdition edition_;
  // The records waiting, in the order they were added; the first two without an allocation.
  Reference first_[2] = {};
  std::size_t held_ = 0;
  std::vector<Reference> more_;
  int nextId_ = 1;
};

// The declaration, the Envelope's and the Body's start tags that every RPC/encoded message we
// write begins with.
std::string_view EncodedMessageOpening();

// A complete fault envelope. Text is made safe for XML rather than refused: a fault must
// always be writable.
std::string WriteSoapFault(std::string_view faultcode, std::string_view faultstring);

}  // namespace px
