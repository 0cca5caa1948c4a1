/*
 * Turns the text of a SOAP 1.1 message into a parsed tree and reads typed values out of it. The
 * text is parsed either whole or with its long plain runs cut out and one letter left in place of
 * each; TextOf later swaps the run back in. Every constructor ends in FindBody, which sets the
 * header, body and operation nodes that the accessors start from. The Read functions follow href,
 * test for nil and only then convert the text. Const methods fill the namespace and id caches in
 * the shared arena, so two threads must not read one message without a lock.
 */
#include "soap/SoapMessage.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "util/Text.h"
#include "xml/XmlErrors.h"
#include "xml/XmlText.h"

namespace px {

namespace {

// Runs a step of the XML layer, its refusal reported as the SOAP layer's.
template <typename F>
auto Reading(F&& step) -> decltype(step()) {
  // Only XmlReadError is translated; an exception of another type passes through unchanged.
  try {
    return step();
  } catch (const XmlReadError& e) {
    throw SoapReadError(e.what());
  }
}

// Values in SOAP text may carry XML white space around them, never other blanks.
std::string_view TrimXmlSpace(std::string_view s) {
  return TrimAny(s, kXmlSpace);
}

// "SOAP-ENV:Body" gives "SOAP-ENV", "Body" gives an empty view, which the namespace look-ups take
// as the default namespace. The view points into qname and lasts no longer than it.
std::string_view PrefixOf(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view{} : qname.substr(0, colon);
}

// The namespace bound to a prefix ("" for the default namespace) in scope at node.
std::string_view NamespaceOfPrefix(pugi::xml_node node, std::string_view prefix) {
  // Walks from node outwards, so the innermost declaration wins. Nothing is remembered between
  // calls, unlike InScope: each call reads the attributes of the elements it passes again.
  for (; node && node.type() == pugi::node_element; node = node.parent()) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      std::string_view n = a.name();
      if (!n.starts_with("xmlns")) continue;
      n.remove_prefix(5);
      // What is left after "xmlns" is empty for a default declaration and ":a" for xmlns:a. For
      // prefix "a" the sizes match (2 = 1 + 1) and the rest is compared. An attribute named
      // "xmlnsfoo" leaves "foo", which fits neither case.
      if (prefix.empty()
              ? n.empty()
              : (n.size() == prefix.size() + 1 && n[0] == ':' && n.substr(1) == prefix)) {
        return a.value();
      }
    }
  }
  // An undeclared prefix gives the same empty result as a prefix bound to the empty namespace.
  return {};
}

std::string_view LocalOf(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Skips text, comments and other nodes that are not elements. An empty parent has no children, so
// it gives an empty node and callers can chain without a test.
pugi::xml_node FirstElement(pugi::xml_node parent) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

// The prefix is ignored and the first match in document order wins.
pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalOf(c.name()) == name) return c;
  }
  return {};
}

// Empty or blank text gives the enumerator with value 0. A nil property arrives here as empty
// text, so it ends the same way; any other text must be one of the names.
template <typename E, size_t N>
E EnumFromText(const std::array<std::string_view, N>& names, std::string_view typeName,
               const std::string& text) {
  const std::string_view name = TrimXmlSpace(text);
  if (name.empty()) return static_cast<E>(0);
  if (const std::optional<E> value = EnumFromName<E>(names, name)) return *value;
  throw SoapReadError("unknown " + std::string(typeName) + " value " + QuoteXmlSnippet(name));
}

}  // namespace

// buffer_, skeleton_ and set_aside_ stay empty on this path, so TextOf takes each value straight
// from the tree.
SoapMessage::SoapMessage(std::string_view xml, std::size_t max_nodes, std::string_view charset)
    : skeleton_(&arena_), set_aside_(&arena_), ids_(&arena_), scopes_(&arena_) {
  Reading([&] { LoadXmlDocumentInto(doc_, xml, max_nodes, charset); });
  FindBody();
}

SoapText::SoapText(std::string&& xml, std::size_t max_nodes, std::string_view charset)
    : buffer_(std::move(xml)) {
  const std::string_view text =
      Reading([&] { return PrepareXmlInPlace(buffer_, max_nodes, charset, &nul_left_); });
  // Kept as an offset and not as a pointer: moving a short std::string can change the address of
  // its characters, and SoapMessage moves buffer_ out of this object.
  begin_ = static_cast<std::size_t>(text.data() - buffer_.data());
  size_ = text.size();
}

SoapMessage::SoapMessage(std::string&& xml, OwnBuffer, std::size_t max_nodes,
                         std::string_view charset)
    : SoapMessage(SoapText(std::move(xml), max_nodes, charset)) {}

SoapMessage::SoapMessage(SoapText&& prepared)
    : buffer_(std::move(prepared.buffer_)),
      skeleton_(&arena_),
      set_aside_(&arena_),
      ids_(&arena_),
      scopes_(&arena_) {
  // prepared.buffer_ has been moved from by now, but its offset and size are untouched and hold
  // just as well for this object's buffer_.
  const std::string_view text = std::string_view(buffer_).substr(prepared.begin_, prepared.size_);
  // Done on the whole text before any parsing, because the parser writes into the text it is given
  // and the runs cut out below never reach it.
  if (prepared.nul_left_) Reading([&] { RefuseNulCharacter(text); });
  std::pmr::vector<TextSpan> runs(&arena_);
  runs.reserve(8);  // a message carries a few payload fields
  std::size_t deepest = kMaxXmlNesting;
  // With nothing to set aside the document is parsed where it stands in buffer_. set_aside_ stays
  // empty, which TextOf reads as "take the tree's own values".
  if (!FindPlainContentRuns(text, runs, &deepest) || runs.empty()) {
    Reading([&] {
      // The parser needs a writable pointer, so the view's position is turned back into one into
      // buffer_. From here on the text is no longer the message as received.
      char* start = buffer_.data() + (text.data() - buffer_.data());
      CheckParsedXml(
          doc_, doc_.load_buffer_inplace(start, text.size(), kXmlParseOptions, pugi::encoding_utf8),
          deepest);
    });
    FindBody();
    return;
  }
  // The parser reads the document with each run replaced by one letter; the runs stay
  // where they are in buffer_, and reading a text that stands in for one gives the run.
  size_t kept = text.size();
  // Each run shrinks to one byte. A text of 1000 bytes with one run from 100 to 900 keeps 1000 -
  // 799 = 201.
  for (const TextSpan& r : runs) kept -= r.end - r.begin - 1;
  // Reserving the exact size matters in a monotonic arena: a buffer outgrown on the way would stay
  // allocated until the message goes.
  skeleton_.reserve(kept);
  set_aside_.reserve(runs.size());
  size_t at = 0;
  for (const TextSpan& r : runs) {
    skeleton_.append(text, at, r.begin - at);
    // The skeleton's size before the letter is added is the letter's position. In the example
    // above that is 100; the tail from 900 on then follows the letter, which makes 100 + 1 + 100
    // bytes.
    set_aside_.push_back({skeleton_.size(), text.substr(r.begin, r.end - r.begin)});
    skeleton_ += 'x';
    at = r.end;
  }
  skeleton_.append(text, at);
  // Names and values in the tree point into skeleton_ from now on, so it must not be changed or
  // grown again. It is declared before doc_ and so is destroyed after it.
  pugi::xml_parse_result parsed = doc_.load_buffer_inplace(skeleton_.data(), skeleton_.size(),
                                                           kXmlParseOptions, pugi::encoding_utf8);
  // An error's offset as it stands in the document itself.
  for (const SetAside& r : set_aside_) {
    if (static_cast<size_t>(parsed.offset) <= r.stand_in) break;
    parsed.offset += static_cast<ptrdiff_t>(r.text.size() - 1);
  }
  Reading([&] { CheckParsedXml(doc_, parsed, deepest); });
  FindBody();
}

std::string SoapMessage::TextOf(pugi::xml_node node, bool* checked) const {
  if (checked) *checked = true;
  // The text a child stands for: a run set aside (already checked), or its own value.
  auto piece = [&](pugi::xml_node c) -> std::string_view {
    const char* value = c.value();
    if (!set_aside_.empty() && c.type() == pugi::node_pcdata) {
      // Where the value stands in the parsed text (any place at all for a node elsewhere).
      const auto offset = static_cast<size_t>(reinterpret_cast<uintptr_t>(value) -
                                              reinterpret_cast<uintptr_t>(skeleton_.data()));
      // set_aside_ was filled in document order, so stand_in rises and a binary search works. The
      // subtraction is made on integers because the value may belong to another buffer; one that
      // lies below skeleton_ wraps round to a huge offset and finds nothing.
      const auto it = std::lower_bound(set_aside_.begin(), set_aside_.end(), offset,
                                       [](const SetAside& s, size_t o) { return s.stand_in < o; });
      if (it != set_aside_.end() && it->stand_in == offset) return it->text;
    }
    if (checked) *checked = false;
    return value;
  };
  // Nearly always one text child: its value is taken as it stands, in one allocation.
  const pugi::xml_node first = node.first_child();
  if (first && !first.next_sibling() &&
      (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
    return std::string(piece(first));
  }
  // Text in several pieces, such as AB<![CDATA[CD]]>, is joined to "ABCD", leaving out child
  // elements. The joined text counts as unchecked even if one piece was a run.
  if (checked) *checked = false;
  std::string s;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += piece(c);
  }
  return s;
}

// Lets the inline OperationNamespace in the header use PrefixOf, which is local to this file.
std::string_view SoapMessage::PrefixOfName(std::string_view qname) {
  return PrefixOf(qname);
}

// try_emplace and the Declared test both leave an earlier entry alone, which keeps the first
// declaration of a prefix. The views are stored as they are, so they must point into the parsed
// document.
void SoapMessage::Declare(Declarations& scope, std::string_view prefix, std::string_view ns) const {
  if (scope.many) {
    scope.many->try_emplace(prefix, ns);
    return;
  }
  if (Declared(scope, prefix)) return;
  if (scope.count < Declarations::kListed) {
    scope.listed[scope.count++] = {prefix, ns};
    return;
  }
  // Reached by the ninth distinct prefix: the eight listed ones move to a map and the list is not
  // used again. new_object hands the arena on to the map, so its nodes live there too and nothing
  // leaks although its destructor never runs.
  scope.many = std::pmr::polymorphic_allocator<>(&arena_)
                   .new_object<std::pmr::unordered_map<std::string_view, std::string_view>>();
  for (const auto& [p, n] : scope.listed) scope.many->try_emplace(p, n);
  scope.many->try_emplace(prefix, ns);
}

// Null means not declared here, so the search goes on outwards. A pointer to an empty namespace is
// a real answer (xmlns="") and ends it.
const std::string_view* SoapMessage::Declared(const Declarations& scope, std::string_view prefix) {
  if (scope.many) {
    const auto found = scope.many->find(prefix);
    return found == scope.many->end() ? nullptr : &found->second;
  }
  for (std::size_t i = 0; i < scope.count; ++i) {
    if (scope.listed[i].first == prefix) return &scope.listed[i].second;
  }
  return nullptr;
}

std::string_view SoapMessage::InScope(pugi::xml_node node, std::string_view prefix) const {
  for (; node && node.type() == pugi::node_element; node = node.parent()) {
    ++ns_steps_;
    // The element's internal pointer is the key. Only the first visit reads the attributes; later
    // look-ups through the same element, also those coming from its descendants, use the stored
    // declarations.
    auto [at, added] = scopes_.try_emplace(node.internal_object());
    if (added) {
      // The first declaration of a prefix on an element counts, as a plain walk finds it.
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        ++ns_steps_;
        std::string_view n = a.name();
        if (!n.starts_with("xmlns")) continue;
        n.remove_prefix(5);
        // Drops names such as "xmlnsfoo", which are not declarations. "xmlns" itself goes on as
        // the empty prefix and "xmlns:a" as "a".
        if (!n.empty() && n[0] != ':') continue;
        if (!n.empty()) n.remove_prefix(1);
        if (!at->second) {
          at->second = std::pmr::polymorphic_allocator<>(&arena_).new_object<Declarations>();
        }
        Declare(*at->second, n, a.value());
      }
    }
    if (!at->second) continue;
    ++ns_steps_;
    if (const std::string_view* found = Declared(*at->second, prefix)) return *found;
  }
  return {};
}

void SoapMessage::FindBody() {
  const pugi::xml_node env = doc_.document_element();
  // The name is tested before the namespace, so another root element is a plain read error and
  // only a foreign Envelope is reported as a version mismatch. An empty document has an empty root
  // name and fails here too.
  if (LocalName(env) != "Envelope") throw SoapReadError("not a SOAP envelope");
  const std::string_view env_ns = InScope(env, PrefixOf(env.name()));
  if (env_ns != kSoapEnvNamespace) {
    throw SoapVersionMismatchError("not a SOAP 1.1 envelope (namespace " + QuoteXmlSnippet(env_ns) +
                                   ")");
  }
  for (pugi::xml_node c = env.first_child(); c; c = c.next_sibling()) {
    // A Header or Body in another namespace is passed over.
    if (c.type() != pugi::node_element || InScope(c, PrefixOf(c.name())) != kSoapEnvNamespace)
      continue;
    if (LocalName(c) == "Header" && !header_) header_ = c;
    if (LocalName(c) == "Body") {
      body_ = c;
      // Stopping at the first Body means that a Header after it is not seen.
      break;
    }
  }
  if (!body_) throw SoapReadError("the envelope has no Body");
  // Only the first element is the operation; its later siblings are left to Resolve as href
  // targets. A Body holding nothing but text or comments counts as empty.
  op_ = FirstElement(body_);
  if (!op_) throw SoapReadError("the Body is empty");
  // OperationNamespace reads op_, so this must come after op_ is set.
  fault_ = LocalName(op_) == "Fault" && OperationNamespace() == kSoapEnvNamespace;
}

std::string SoapMessage::MandatoryHeaderEntry() const {
  constexpr std::string_view kNextActor = "http://schemas.xmlsoap.org/soap/actor/next";
  // Without a Header header_ is an empty node, the loop does not run and the result is empty.
  for (pugi::xml_node entry = header_.first_child(); entry; entry = entry.next_sibling()) {
    if (entry.type() != pugi::node_element) continue;
    bool must = false;
    bool for_us = true;
    for (pugi::xml_attribute a = entry.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name = a.name();
      // An attribute without a prefix belongs to no namespace, not to the default one, so a bare
      // mustUnderstand or actor does not count.
      if (PrefixOf(name).empty() || InScope(entry, PrefixOf(name)) != kSoapEnvNamespace) continue;
      const std::string_view value = TrimXmlSpace(a.value());
      if (LocalOf(name) == "mustUnderstand") must = value == "1" || value == "true";
      if (LocalOf(name) == "actor") for_us = value.empty() || value == kNextActor;
    }
    // Decided after all attributes are read, since actor and mustUnderstand may come in either
    // order.
    if (must && for_us) {
      return "{" + std::string(InScope(entry, PrefixOf(entry.name()))) + "}" +
             std::string(LocalName(entry));
    }
  }
  return {};
}

std::string SoapMessage::FaultCode() const {
  return std::string(TrimXmlSpace(TextOf(ChildByLocalName(op_, "faultcode"))));
}

std::string SoapMessage::FaultString() const {
  return std::string(TrimXmlSpace(TextOf(ChildByLocalName(op_, "faultstring"))));
}

std::string_view SoapMessage::LocalName(pugi::xml_node node) {
  return LocalOf(node.name());
}

std::string_view SoapMessage::NamespaceOf(pugi::xml_node node) {
  return NamespaceOfPrefix(node, PrefixOf(node.name()));
}

// An empty node comes back empty, so callers may pass on a child that was not found.
pugi::xml_node SoapMessage::Resolve(pugi::xml_node node) const {
  // A few hops allow references to references; more means a cycle or a hostile message.
  constexpr int kMaxHops = 8;
  for (int hop = 0; node; ++hop) {
    const pugi::xml_attribute href = node.attribute("href");
    if (!href) return node;
    // Eight references are followed; a node that still has an href after the eighth is refused.
    if (hop == kMaxHops) throw SoapReadError("href chain too long or cyclic");
    const std::string_view ref = href.value();
    if (!ref.starts_with("#")) throw SoapReadError("unsupported href " + QuoteXmlSnippet(ref));
    // Built at the first href, so a message without references never pays for it. Only direct
    // children of Body are indexed, and emplace keeps the first of two elements with the same id.
    if (!indexed_) {
      for (pugi::xml_node c = body_.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (const pugi::xml_attribute id = c.attribute("id")) ids_.emplace(id.value(), c);
      }
      indexed_ = true;
    }
    const auto it = ids_.find(ref.substr(1));
    if (it == ids_.end()) throw SoapReadError("href " + QuoteXmlSnippet(ref) + " has no target");
    node = it->second;
  }
  return node;
}

pugi::xml_node SoapMessage::Param(std::string_view name) const {
  return Resolve(ChildByLocalName(op_, name));
}

pugi::xml_node SoapMessage::Result() const {
  pugi::xml_node r = ChildByLocalName(op_, "return");
  return Resolve(r ? r : FirstElement(op_));
}

bool SoapMessage::IsNil(pugi::xml_node node) const {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    const std::string_view local = LocalOf(name);
    if (local != "nil" && local != "null") continue;  // "null" is the 1999 schema's name
    const std::string_view value = TrimXmlSpace(a.value());
    if (value != "true" && value != "1") continue;
    // Comparing the end of the namespace accepts the schema-instance namespace of any year. The
    // look-up comes last because the tests before it are cheaper.
    if (InScope(node, PrefixOf(name)).ends_with("XMLSchema-instance")) return true;
  }
  return false;
}

std::string SoapMessage::ReadString(pugi::xml_node node) const {
  node = Resolve(node);
  if (!node || IsNil(node)) return {};
  bool checked = false;
  std::string text = TextOf(node, &checked);
  // The parser has turned character references into characters by now, so a forbidden one such as
  // &#1; shows only here. White space is kept as sent.
  if (!checked) Reading([&] { CheckReadableText(text); });
  return text;
}

int SoapMessage::ReadInt(pugi::xml_node node) const {
  node = Resolve(node);
  if (!node || IsNil(node)) return 0;
  const std::string text = TextOf(node);
  const std::string_view t = TrimXmlSpace(text);
  int value = 0;
  const char* first = t.data();
  // from_chars takes a minus sign but no plus, so the plus is stepped over: " +42 " gives 42.
  if (!t.empty() && t.front() == '+') ++first;
  const auto [end, ec] = std::from_chars(first, t.data() + t.size(), value);
  // The whole text must be used up: "12a" stops at the a and is refused, and so is 3000000000,
  // which overflows a 32-bit int. An element that is present but empty is refused, while an absent
  // one gives 0.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    throw SoapReadError("not an integer: " + QuoteXmlSnippet(t));
  }
  return value;
}

std::vector<std::string> SoapMessage::ReadStringArray(pugi::xml_node node) const {
  std::vector<std::string> items;
  node = Resolve(node);
  if (!node || IsNil(node)) return items;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    // Each child element is an item whatever its name. A nil item becomes an empty string, so the
    // others keep their positions.
    if (c.type() == pugi::node_element) items.push_back(ReadString(c));
  }
  return items;
}

template <typename R>
std::unique_ptr<R> SoapMessage::ReadRecord(pugi::xml_node node) const {
  auto rec = std::make_unique<R>();
  if (!ReadRecordInto(node, *rec)) return nullptr;
  return rec;
}

// Properties are matched by local name in any order, and unknown elements are ignored. If a value
// is refused midway, the properties read before it stay set in record.
template <typename R>
bool SoapMessage::ReadRecordInto(pugi::xml_node node, R& record) const {
  node = Resolve(node);
  if (!node || IsNil(node)) return false;
  R* const rec = &record;
  constexpr auto& props = RecordLayout<R>::Props;
  std::array<bool, props.size()> seen{};
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view local = LocalName(c);
    for (size_t i = 0; i < props.size(); ++i) {
      const auto& p = props[i];
      // Once a property has been read, a repeated element of that name does not overwrite it.
      if (seen[i] || p.Name != local) continue;
      seen[i] = true;
      // ReadString follows href, so a property may itself be a reference. A nil or empty element
      // still sets its property, replacing the default.
      std::string text = ReadString(c);
      switch (p.Kind) {
        case PropKind::String:
          (*rec).*p.Str = std::move(text);
          break;
        case PropKind::ClientAction:
          (*rec).*p.Action = EnumFromText<TClientAction>(kClientActionNames, "TClientAction", text);
          break;
        case PropKind::Compression:
          (*rec).*p.Comp = EnumFromText<TCompression>(kCompressionNames, "TCompression", text);
          break;
      }
      break;
    }
  }
  return true;
}

// The template bodies are visible only in this file. A new record type needs its lines here and
// the matching extern lines in the header, or callers will not link.
template std::unique_ptr<TFeatureServer> SoapMessage::ReadRecord(pugi::xml_node) const;
template std::unique_ptr<TClientRequest> SoapMessage::ReadRecord(pugi::xml_node) const;
template std::unique_ptr<TServerAnswer> SoapMessage::ReadRecord(pugi::xml_node) const;
template bool SoapMessage::ReadRecordInto(pugi::xml_node, TFeatureServer&) const;
template bool SoapMessage::ReadRecordInto(pugi::xml_node, TClientRequest&) const;
template bool SoapMessage::ReadRecordInto(pugi::xml_node, TServerAnswer&) const;

}  // namespace px
