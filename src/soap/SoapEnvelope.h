// SOAP 1.1 RPC/encoded envelopes: writing in the one shape our peers expect (records as
// multi-reference values) and reading what our peers and other SOAP 1.1 stacks send.
#pragma once

#include <cstddef>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "soap/Contract.h"
#include "soap/SoapErrors.h"

namespace px {

inline constexpr std::string_view kSoapEnvNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSoapEncNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr std::string_view kXsdNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kSoapContentType = "text/xml; charset=\"utf-8\"";

// What an HTTP front sends back for a SOAP call or a WSDL request.
struct SoapResponse {
  int Status = 200;
  std::string ContentType{kSoapContentType};
  std::string Body;
};

// Element nesting allowed in a message; ours never go deeper than six.
inline constexpr int kMaxSoapNesting = 100;

// The markup a document may hold before it is parsed (elements, attributes and the like,
// counted as the '<' and '=' in its text). The parsed tree costs tens of bytes per item, so
// a body of tiny elements would otherwise take twenty times its size in memory. Ours hold a
// few dozen; a WSDL document a few thousand.
inline constexpr std::size_t kDefaultMaxXmlNodes = 1000000;

// How a message is written: RPC/encoded (typed accessors, records as multi-reference
// values), the shape of our published contract, or document/literal (wrapped: the same
// elements, plain, records inline), for stacks that only speak that.
enum class SoapStyle { Encoded, Literal };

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

// XML text escaping for element content (CR kept as a character reference so it survives
// end-of-line normalisation). Throws SoapEncodingError for control characters other than
// tab, LF and CR, and for invalid UTF-8.
void AppendXmlText(std::string& out, std::string_view text);
// The same for attribute values (quotes, tab, LF and CR escaped too).
void AppendXmlAttr(std::string& out, std::string_view text);
// The text scanners come in one form per instruction set: the best the processor has is
// used (AVX2, chosen at run time; else SSE2, which every x86-64 has; else 8-byte words).
// The *With forms take the one to use, falling back the same way when the processor lacks
// it, so that tests can check every form against the others.
enum class XmlScanner { kPortable, kSse2, kAvx2 };
// Length of the leading run of text that the escaper copies unchanged: printable ASCII other
// than '&', '<', '>' (and '"' for attribute values).
std::size_t XmlPlainRun(std::string_view text, bool attr);
std::size_t XmlPlainRunWith(XmlScanner scanner, std::string_view text, bool attr);
// How many '<' and '=' text holds: the items of markup a document may have before it is
// parsed.
std::size_t XmlMarkupCount(std::string_view text);
std::size_t XmlMarkupCountWith(XmlScanner scanner, std::string_view text);
// Replaces whatever XML 1.0 cannot carry by '?'; for texts we must write regardless.
std::string SanitizeXmlText(std::string_view text);

// Parses outside XML: UTF-8, or the 8-bit encoding its declaration names (converted to
// UTF-8; an encoding we do not know is refused naming it), no DOCTYPE (no DTD or entity is ever
// read), nesting up to kMaxSoapNesting, at most max_nodes items of markup (counted before
// anything is parsed). Throws SoapReadError.
std::unique_ptr<pugi::xml_document> LoadXmlDocument(std::string_view xml,
                                                    std::size_t max_nodes = kDefaultMaxXmlNodes);
// The same, parsing in place: the document points into xml, which must outlive it.
std::unique_ptr<pugi::xml_document> LoadXmlDocumentInPlace(
    std::string& xml, std::size_t max_nodes = kDefaultMaxXmlNodes);

// Throws SoapReadError when text holds more than max_nodes items of markup ('<' and '=').
void CheckXmlNodeCount(std::string_view text, std::size_t max_nodes);

// Throws SoapReadError for text XML 1.0 cannot carry (invalid UTF-8, control characters
// other than tab, LF and CR): what a peer sends us must be writable again as it came.
void CheckReadableText(std::string_view text);

// A parsed message. Throws SoapReadError for anything that is not a readable SOAP 1.1
// envelope. Refuses a DOCTYPE (no DTD is ever read) and nesting deeper than kMaxSoapNesting.
class SoapMessage {
 public:
  explicit SoapMessage(std::string_view xml, std::size_t max_nodes = kDefaultMaxXmlNodes);
  // Takes the text over and parses it in place: a large request is held once, not twice.
  struct OwnBuffer {};
  // Long runs of plain element content (Base64 payloads) are not parsed at all: they are
  // checked once, kept as they stand in the text and handed out as they are read.
  SoapMessage(std::string&& xml, OwnBuffer, std::size_t max_nodes = kDefaultMaxXmlNodes);
  // The document points into the message's own text.
  SoapMessage(const SoapMessage&) = delete;
  SoapMessage& operator=(const SoapMessage&) = delete;

  bool IsFault() const { return fault_; }
  std::string FaultCode() const;
  std::string FaultString() const;

  // The first Header entry addressed to us (no actor, or the "next" actor) that carries
  // mustUnderstand="1", as "{namespace}name"; empty when there is none. We understand no
  // header entries, so a request with one must be refused rather than half-processed.
  std::string MandatoryHeaderEntry() const;

  // The operation element (the first child of Body): local name and namespace.
  std::string_view Operation() const { return LocalName(op_); }
  std::string_view OperationNamespace() const { return InScope(op_, PrefixOfName(op_.name())); }

  // The accessor of that name (any prefix) under the operation element with href followed;
  // an empty node when absent.
  pugi::xml_node Param(std::string_view name) const;
  // The result accessor of a response: "return", else the first accessor (SOAP 1.1 gives
  // the name no meaning).
  pugi::xml_node Result() const;

  // Values of an accessor. Absent or nil reads as empty / 0 / null. Text XML 1.0 cannot
  // carry (a control character given as a character reference, invalid UTF-8) is refused
  // with SoapReadError.
  std::string ReadString(pugi::xml_node node) const;
  int ReadInt(pugi::xml_node node) const;
  std::vector<std::string> ReadStringArray(pugi::xml_node node) const;
  bool IsNil(pugi::xml_node node) const;
  // Null for a nil or absent record. Missing properties keep their defaults; an unknown
  // enumeration name throws SoapReadError.
  template <typename R>
  std::unique_ptr<R> ReadRecord(pugi::xml_node node) const;

  static std::string_view LocalName(pugi::xml_node node);
  static std::string_view NamespaceOf(pugi::xml_node node);

  // How many namespace declarations and ancestors the reading of this message has looked
  // at so far: the work of namespace resolution, which must grow with the message's size
  // and never with its square.
  std::size_t NamespaceSteps() const { return ns_steps_; }
  // How many runs of text were set aside before parsing (OwnBuffer only).
  std::size_t TextsSetAside() const { return set_aside_.size(); }

 private:
  pugi::xml_node Resolve(pugi::xml_node node) const;
  void FindBody();
  static std::string_view PrefixOfName(std::string_view qname);
  // The namespace bound to prefix at node, through the declarations indexed once per
  // element: each lookup costs the depth of node, whatever the number of attributes.
  std::string_view InScope(pugi::xml_node node, std::string_view prefix) const;

  // The text of node's text and CDATA children; checked: whether all of it was checked
  // already (runs set aside only).
  std::string TextOf(pugi::xml_node node, bool* checked = nullptr) const;

  // A run of text set aside before parsing, and where the letter that stands in for it is
  // in skeleton_ (the value of its text node); in the order of the document.
  struct SetAside {
    std::size_t stand_in;
    std::string_view text;  // in buffer_
  };

  using Declarations = std::unordered_map<std::string_view, std::string_view>;
  std::string buffer_;    // the text an in-place document points into; outlives doc_
  std::string skeleton_;  // what was parsed, when runs were set aside
  std::vector<SetAside> set_aside_;
  std::unique_ptr<pugi::xml_document> doc_;
  pugi::xml_node header_;
  pugi::xml_node body_;
  pugi::xml_node op_;
  bool fault_ = false;
  mutable bool indexed_ = false;
  mutable std::unordered_map<std::string_view, pugi::xml_node> ids_;
  // The namespace declarations of each element looked at (null: it declares none).
  mutable std::unordered_map<const void*, std::unique_ptr<Declarations>> scopes_;
  mutable std::size_t ns_steps_ = 0;
};

extern template std::unique_ptr<TFeatureServer> SoapMessage::ReadRecord(pugi::xml_node) const;
extern template std::unique_ptr<TClientRequest> SoapMessage::ReadRecord(pugi::xml_node) const;
extern template std::unique_ptr<TServerAnswer> SoapMessage::ReadRecord(pugi::xml_node) const;

}  // namespace px
