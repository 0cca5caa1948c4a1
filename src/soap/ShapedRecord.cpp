#include "soap/ShapedRecord.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "soap/SoapWire.h"
#include "soap/SoapWriter.h"
#include "util/Text.h"
#include "xml/XmlErrors.h"
#include "xml/XmlText.h"

namespace px {

namespace {

// More attributes on one element than any writer of this shape puts there.
constexpr std::size_t kMostAttributes = 8;

struct Attribute {
  std::string_view name;
  std::string_view value;
};

struct StartTag {
  std::string_view name;
  std::array<Attribute, kMostAttributes> attributes;
  std::size_t count = 0;
  bool empty = false;  // written "<name .../>"

  const Attribute* Find(std::string_view attribute) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (attributes[i].name == attribute) return &attributes[i];
    }
    return nullptr;
  }
};

// Names of ASCII letters, digits, '_', '-' and '.', with at most one prefix: what every
// writer of this shape uses. Anything else is left to the parser.
constexpr std::array<std::uint8_t, 256> kNameChars = [] {
  std::array<std::uint8_t, 256> kinds{};  // 1: may start a name, 2: may follow
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    kinds[static_cast<std::size_t>(c)] = letter ? 3 : other ? 2 : 0;
  }
  return kinds;
}();
bool IsNameStart(char c) {
  return kNameChars[static_cast<unsigned char>(c)] & 1;
}
bool IsNameChar(char c) {
  return kNameChars[static_cast<unsigned char>(c)] & 2;
}
bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view LocalPart(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}
std::string_view PrefixPart(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
}

// Element content that reads as it stands: no reference, no CR (which parsing would turn
// into LF), nothing XML 1.0 cannot carry.
bool ReadsAsItStands(std::string_view text) {
  if (XmlPlainRun(text, false) == text.size()) return true;
  if (text.find_first_of("&\r") != std::string_view::npos) return false;
  try {
    CheckReadableText(text);
  } catch (const XmlReadError&) {
    return false;
  }
  return true;
}

// Where the attribute value that starts at p ends (at its closing quote), when parsing would
// leave it as it stands (no reference, no '<', no control character: white space in a value
// becomes a blank); null otherwise.
const char* AttributeValueEnd(const char* p, const char* end, char quote) {
  // Printable ASCII but '&', '<', '>' and '"', the whole of nearly every value, many bytes at
  // a time; then the rest, if any, a byte at a time.
  if (quote == '"') p += XmlPlainRun(std::string_view(p, static_cast<std::size_t>(end - p)), true);
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == static_cast<unsigned char>(quote)) return p;
    if (c < 0x20 || c == '<' || c == '&') return nullptr;
  }
  return nullptr;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool AtEnd() const { return at_ == end_; }
  void SkipSpace() {
    while (at_ != end_ && IsXmlSpace(*at_)) ++at_;
  }
  bool Take(std::string_view s) {
    if (static_cast<std::size_t>(end_ - at_) < s.size() ||
        std::memcmp(at_, s.data(), s.size()) != 0) {
      return false;
    }
    at_ += s.size();
    return true;
  }
  bool Peek(std::string_view s) const {
    return static_cast<std::size_t>(end_ - at_) >= s.size() &&
           std::memcmp(at_, s.data(), s.size()) == 0;
  }
  // Past the first "?>", for the XML declaration.
  bool SkipPast(std::string_view s) {
    const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
    const std::size_t found = rest.find(s);
    if (found == std::string_view::npos) return false;
    at_ += found + s.size();
    return true;
  }

  bool Name(std::string_view& name) {
    const char* const start = at_;
    if (!NamePart()) return false;
    if (at_ != end_ && *at_ == ':') {
      ++at_;
      if (!NamePart()) return false;
    }
    name = std::string_view(start, static_cast<std::size_t>(at_ - start));
    return true;
  }

  // "<name attr="value" ...>" or "<name .../>"; attribute values without references, white
  // space other than blanks, or control characters (parsing would change them).
  bool Tag(StartTag& tag) {
    if (!Take("<") || !Name(tag.name)) return false;
    tag.count = 0;
    while (true) {
      const char* const before = at_;
      SkipSpace();
      if (Take("/>")) {
        tag.empty = true;
        return true;
      }
      if (Take(">")) {
        tag.empty = false;
        return true;
      }
      if (at_ == before || tag.count == kMostAttributes) return false;
      Attribute& a = tag.attributes[tag.count++];
      if (!Name(a.name)) return false;
      SkipSpace();
      if (!Take("=")) return false;
      SkipSpace();
      if (at_ == end_ || (*at_ != '"' && *at_ != '\'')) return false;
      const char quote = *at_++;
      const char* const close = AttributeValueEnd(at_, end_, quote);
      if (!close) return false;
      a.value = std::string_view(at_, static_cast<std::size_t>(close - at_));
      at_ = close + 1;
    }
  }

  bool EndTag(std::string_view name) { return Take("</") && Take(name) && Take(">"); }

  // The element content up to the next tag, when it reads as it stands.
  bool Text(std::string_view& text) {
    // Printable ASCII but '&', '<' and '>' up to the tag: all of nearly every text (a Base64
    // payload, an identifier, a name), many bytes at a time.
    const char* stop =
        at_ + XmlPlainRun(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), false);
    const bool plain = stop != end_ && *stop == '<';
    if (!plain) {
      const void* const lt = std::memchr(stop, '<', static_cast<std::size_t>(end_ - stop));
      stop = lt ? static_cast<const char*>(lt) : end_;
    }
    text = std::string_view(at_, static_cast<std::size_t>(stop - at_));
    at_ = stop;
    return plain || ReadsAsItStands(text);
  }

 private:
  bool NamePart() {
    if (at_ == end_ || !IsNameStart(*at_)) return false;
    ++at_;
    while (at_ != end_ && IsNameChar(*at_)) ++at_;
    return true;
  }

  const char* at_;
  const char* end_;
};

// The namespaces in scope: the elements open, innermost last.
class Scope {
 public:
  bool Push(const StartTag* tag) {
    if (depth_ == open_.size()) return false;
    open_[depth_++] = tag;
    return true;
  }
  void Pop() { --depth_; }
  // The namespace bound to prefix; nullopt when none is (the first declaration of a prefix
  // on an element counts).
  std::optional<std::string_view> Namespace(std::string_view prefix) const {
    for (std::size_t i = depth_; i-- > 0;) {
      const StartTag& tag = *open_[i];
      for (std::size_t k = 0; k < tag.count; ++k) {
        const std::string_view name = tag.attributes[k].name;
        if (prefix.empty() ? name == "xmlns"
                           : (name.size() == prefix.size() + 6 && name.starts_with("xmlns:") &&
                              name.substr(6) == prefix)) {
          return tag.attributes[k].value;
        }
      }
    }
    return std::nullopt;
  }
  bool InEnvelopeNamespace(std::string_view qname) const {
    return Namespace(PrefixPart(qname)) == kSoapEnvNamespace;
  }

 private:
  std::array<const StartTag*, 4> open_{};
  std::size_t depth_ = 0;
};

template <typename E, std::size_t N>
bool ReadEnum(const std::array<std::string_view, N>& names, std::string_view text, E& value) {
  const std::string_view name = TrimAny(text, kXmlSpace);
  if (name.empty()) {
    value = static_cast<E>(0);
    return true;
  }
  const std::optional<E> found = EnumFromName<E>(names, name);
  if (!found) return false;
  value = *found;
  return true;
}

// One property: "<Name>text</Name>", "<Name/>", with a type attribute or none.
// tag: room for its start tag.
template <typename R>
bool ReadProperty(Cursor& in, StartTag& tag, R& record,
                  std::array<bool, RecordLayout<R>::Props.size()>& seen) {
  if (!in.Tag(tag)) return false;
  for (std::size_t i = 0; i < tag.count; ++i) {
    if (LocalPart(tag.attributes[i].name) != "type") return false;
  }
  std::string_view text;
  if (!tag.empty && (!in.Text(text) || !in.EndTag(tag.name))) return false;
  constexpr auto& props = RecordLayout<R>::Props;
  const std::string_view local = LocalPart(tag.name);
  for (std::size_t i = 0; i < props.size(); ++i) {
    const auto& p = props[i];
    // A property named twice: the first counts.
    if (p.Name != local || seen[i]) continue;
    seen[i] = true;
    switch (p.Kind) {
      case PropKind::String:
        (record.*p.Str).assign(text);
        return true;
      case PropKind::ClientAction:
        return ReadEnum(kClientActionNames, text, record.*p.Action);
      case PropKind::Compression:
        return ReadEnum(kCompressionNames, text, record.*p.Comp);
    }
  }
  return true;  // a property this record does not have
}

// The Envelope's and the Body's start tags of a message that opens as ours do.
struct Opening {
  StartTag envelope;
  StartTag body;
};

// The declaration; the Envelope and the Body opened, their tags in envelope and body.
bool ReadOpening(Cursor& in, Scope& scope, StartTag& envelope, StartTag& body) {
  if (in.Peek("<?xml") && !in.SkipPast("?>")) return false;
  in.SkipSpace();
  if (!in.Tag(envelope) || envelope.empty || !scope.Push(&envelope) ||
      LocalPart(envelope.name) != "Envelope" || !scope.InEnvelopeNamespace(envelope.name)) {
    return false;
  }
  in.SkipSpace();
  if (!in.Tag(body) || body.empty || !scope.Push(&body) || LocalPart(body.name) != "Body" ||
      !scope.InEnvelopeNamespace(body.name)) {
    return false;
  }
  in.SkipSpace();
  return true;
}

// Our own opening, read once: a message that begins with its very text is known to open so.
const Opening& OurOpening() {
  static const Opening opening = [] {
    Opening o;
    Cursor in(EncodedMessageOpening());
    Scope scope;
    if (!ReadOpening(in, scope, o.envelope, o.body) || !in.AtEnd()) {
      throw std::logic_error("the writer's opening is not in the shape it reads");
    }
    return o;
  }();
  return opening;
}

}  // namespace

template <typename R>
bool ReadShapedRecord(std::string_view text, ShapedCall& call, R& record) {
  Cursor in(text);
  Scope scope;
  // Nearly always the opening our writer (and every stack of this shape) writes.
  const Opening& ours = OurOpening();
  Opening read;
  const StartTag* envelope = &ours.envelope;
  const StartTag* body = &ours.body;
  if (in.Take(EncodedMessageOpening())) {
    scope.Push(envelope);
    scope.Push(body);
    in.SkipSpace();
  } else {
    if (!ReadOpening(in, scope, read.envelope, read.body)) return false;
    envelope = &read.envelope;
    body = &read.body;
  }

  // The operation and its one accessor, a reference to the record.
  StartTag operation;
  if (!in.Tag(operation) || operation.empty || !scope.Push(&operation)) return false;
  const std::string_view op_name = LocalPart(operation.name);
  // A fault is read by the parser; an operation element with an id could be the reference's
  // target itself.
  if (op_name == "Fault" || operation.Find("id")) return false;
  call.operation = op_name;
  call.operation_namespace = scope.Namespace(PrefixPart(operation.name)).value_or("");
  in.SkipSpace();
  StartTag accessor;
  if (!in.Tag(accessor) || !accessor.empty || accessor.count != 1) return false;
  const Attribute& href = accessor.attributes[0];
  if (href.name != "href" || !href.value.starts_with('#')) return false;
  call.accessor = LocalPart(accessor.name);
  in.SkipSpace();
  if (!in.EndTag(operation.name)) return false;
  scope.Pop();
  in.SkipSpace();

  // The record: not nil, no reference on to another.
  StartTag element;
  if (!in.Tag(element) || !scope.Push(&element)) return false;
  const Attribute* id = element.Find("id");
  if (!id || id->value != href.value.substr(1) || element.Find("href")) return false;
  for (std::size_t i = 0; i < element.count; ++i) {
    const std::string_view local = LocalPart(element.attributes[i].name);
    if (local == "nil" || local == "null") return false;
  }
  if (!element.empty) {
    std::array<bool, RecordLayout<R>::Props.size()> seen{};
    StartTag property;
    while (true) {
      in.SkipSpace();
      if (in.Peek("</")) break;
      if (!ReadProperty(in, property, record, seen)) return false;
    }
    if (!in.EndTag(element.name)) return false;
  }
  in.SkipSpace();
  if (!in.EndTag(body->name)) return false;
  in.SkipSpace();
  if (!in.EndTag(envelope->name)) return false;
  in.SkipSpace();
  return in.AtEnd();
}

template bool ReadShapedRecord(std::string_view, ShapedCall&, TClientRequest&);
template bool ReadShapedRecord(std::string_view, ShapedCall&, TServerAnswer&);

}  // namespace px
