// Reading SOAP 1.1 messages: what our peers and other SOAP 1.1 stacks send, RPC/encoded or
// document/literal, with href references followed and namespaces resolved in linear time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "soap/Contract.h"
#include "soap/SoapErrors.h"
#include "soap/SoapWire.h"
#include "xml/XmlDocument.h"

namespace px {

// A message's text once the checks before parsing are done (its encoding, converted to UTF-8
// where it was another; its items of markup counted): what a reader may look at before it
// parses the message, and what SoapMessage then parses in place. Throws SoapReadError as
// SoapMessage does. One check may be left: a text read as it stands is not searched for NUL
// characters here. The shaped reading (ShapedRecord.h) makes that search as it reads, and
// SoapMessage before it parses; a reader of View() must do as they do.
class SoapText {
 public:
  explicit SoapText(std::string&& xml, std::size_t max_nodes = kDefaultMaxXmlNodes,
                    std::string_view charset = {});
  std::string_view View() const { return std::string_view(buffer_).substr(begin_, size_); }

 private:
  friend class SoapMessage;
  std::string buffer_;
  std::size_t begin_ = 0;  // where the document starts in buffer_
  std::size_t size_ = 0;
  bool nul_left_ = false;  // not searched for NUL characters yet
};

// A parsed message. Throws SoapReadError for anything that is not a readable SOAP 1.1
// envelope. Refuses a DOCTYPE (no DTD is ever read) and nesting deeper than kMaxXmlNesting.
class SoapMessage {
 public:
  // charset: the encoding the transport named (Content-Type), for a message that declares
  // none (see LoadXmlDocument).
  explicit SoapMessage(std::string_view xml, std::size_t max_nodes = kDefaultMaxXmlNodes,
                       std::string_view charset = {});
  // Takes the text over and parses it in place: a large request is held once, not twice.
  struct OwnBuffer {};
  // Long runs of plain element content (Base64 payloads) are not parsed at all: they are
  // checked once, kept as they stand in the text and handed out as they are read.
  SoapMessage(std::string&& xml, OwnBuffer, std::size_t max_nodes = kDefaultMaxXmlNodes,
              std::string_view charset = {});
  // The same for a text checked already.
  explicit SoapMessage(SoapText&& text);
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
  // The same into record, which a nil or absent record leaves as it is: false then.
  template <typename R>
  bool ReadRecordInto(pugi::xml_node node, R& record) const;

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

  // What reading a message keeps besides the parsed tree (the text it parses, the runs set
  // aside, namespace declarations and ids looked up) comes from an arena that starts inside
  // the object: a message of ordinary size asks the heap for none of it.
  static constexpr std::size_t kArenaBytes = 4096;
  alignas(std::max_align_t) mutable std::array<std::byte, kArenaBytes> arena_storage_;
  mutable std::pmr::monotonic_buffer_resource arena_{arena_storage_.data(), arena_storage_.size()};

  // The namespace declarations of one element (prefix, namespace): the few an element has in
  // a list looked through in order; past that (a hostile message) in a map, so that a lookup
  // still costs a step however many there are.
  struct Declarations {
    static constexpr std::size_t kListed = 8;
    std::array<std::pair<std::string_view, std::string_view>, kListed> listed;
    std::size_t count = 0;
    std::pmr::unordered_map<std::string_view, std::string_view>* many = nullptr;
  };
  // The first declaration of prefix on an element counts.
  void Declare(Declarations& scope, std::string_view prefix, std::string_view ns) const;
  static const std::string_view* Declared(const Declarations& scope, std::string_view prefix);
  std::string buffer_;         // the text an in-place document points into; outlives doc_
  std::pmr::string skeleton_;  // what was parsed, when runs were set aside
  std::pmr::vector<SetAside> set_aside_;
  pugi::xml_document doc_;
  pugi::xml_node header_;
  pugi::xml_node body_;
  pugi::xml_node op_;
  bool fault_ = false;
  mutable bool indexed_ = false;
  mutable std::pmr::unordered_map<std::string_view, pugi::xml_node> ids_;
  // The namespace declarations of each element looked at (null: it declares none); the maps
  // live in the arena, which frees them with the message.
  mutable std::pmr::unordered_map<const void*, Declarations*> scopes_;
  mutable std::size_t ns_steps_ = 0;
};

extern template std::unique_ptr<TFeatureServer> SoapMessage::ReadRecord(pugi::xml_node) const;
extern template std::unique_ptr<TClientRequest> SoapMessage::ReadRecord(pugi::xml_node) const;
extern template std::unique_ptr<TServerAnswer> SoapMessage::ReadRecord(pugi::xml_node) const;
extern template bool SoapMessage::ReadRecordInto(pugi::xml_node, TFeatureServer&) const;
extern template bool SoapMessage::ReadRecordInto(pugi::xml_node, TClientRequest&) const;
extern template bool SoapMessage::ReadRecordInto(pugi::xml_node, TServerAnswer&) const;

}  // namespace px
