#include "soap/ShapedRecord.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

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
  StartTag() {}  // the attributes' room is left as it is: only the first count are set
  std::string_view name;
  union {
    Attribute attributes[kMostAttributes];
  };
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
  const char* At() const { return at_; }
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
  bool TakeChar(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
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
    if (!TakeChar('<') || !Name(tag.name)) return false;
    tag.count = 0;
    while (true) {
      const char* const before = at_;
      SkipSpace();
      if (at_ == end_) return false;
      if (*at_ == '>') {
        ++at_;
        tag.empty = false;
        return true;
      }
      if (*at_ == '/') {
        ++at_;
        tag.empty = true;
        return TakeChar('>');
      }
      if (at_ == before || tag.count == kMostAttributes) return false;
      Attribute& a = tag.attributes[tag.count++];
      if (!Name(a.name)) return false;
      SkipSpace();
      if (!TakeChar('=')) return false;
      SkipSpace();
      if (at_ == end_ || (*at_ != '"' && *at_ != '\'')) return false;
      const char quote = *at_++;
      const char* const close = AttributeValueEnd(at_, end_, quote);
      if (!close) return false;
      a.value = std::string_view(at_, static_cast<std::size_t>(close - at_));
      at_ = close + 1;
    }
  }

  bool EndTag(std::string_view name) {
    const std::size_t size = name.size() + 3;
    if (static_cast<std::size_t>(end_ - at_) < size || at_[0] != '<' || at_[1] != '/' ||
        at_[size - 1] != '>' || std::memcmp(at_ + 2, name.data(), name.size()) != 0) {
      return false;
    }
    at_ += size;
    return true;
  }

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

template <typename R>
using Seen = std::array<bool, RecordLayout<R>::Props.size()>;

// A property's start tag: "<Name>" or "<Name/>", with a type attribute or none.
bool ReadPropertyTag(Cursor& in, StartTag& tag) {
  if (!in.Tag(tag)) return false;
  for (std::size_t i = 0; i < tag.count; ++i) {
    if (LocalPart(tag.attributes[i].name) != "type") return false;
  }
  return true;
}

// A property's text into the record by the property's local name: the first of a name
// counts, a name the record does not have is passed over.
template <typename R>
bool Store(std::string_view local, std::string_view text, R& record, Seen<R>& seen) {
  constexpr auto& props = RecordLayout<R>::Props;
  for (std::size_t i = 0; i < props.size(); ++i) {
    const auto& p = props[i];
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
  return true;
}

// The Envelope's and the Body's start tags of a message that opens as ours do.
struct Opening {
  StartTag envelope;
  StartTag body;
};

// The declaration; the Envelope and the Body opened, their tags in envelope and body.
bool ReadOpening(Cursor& in, Scope& scope, StartTag& envelope, StartTag& body) {
  if (in.Peek("<?xml")) {
    // Skipped unread: the one part of the text the reading does not look at byte by byte
    // for what XML cannot carry.
    const char* const declaration = in.At();
    if (!in.SkipPast("?>") ||
        std::memchr(declaration, '\0', static_cast<std::size_t>(in.At() - declaration))) {
      return false;
    }
  }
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

// How our writer writes a record of type R: its start tag and each property's, as text, taken
// once from a message it wrote (the views point into it). A message whose tags are these very
// texts needs no reading of them.
template <typename R>
struct OurTags {
  std::string_view record_text;
  StartTag record;
  std::array<std::string_view, RecordLayout<R>::Props.size()> properties;
};

template <typename R>
const OurTags<R>& OurRecordTags() {
  static const std::string written = [] {
    R sample{};
    for (const auto& p : RecordLayout<R>::Props) {
      if (p.Kind == PropKind::String) sample.*p.Str = "x";
    }
    SoapMessageWriter w("Sample", "urn:sample");
    w.AddRecord("value", &sample);
    return w.Finish();
  }();
  static const OurTags<R> tags = [] {
    OurTags<R> t;
    Cursor in(written);
    StartTag operation, accessor, property;
    bool read = in.Take(EncodedMessageOpening()) && in.Tag(operation) && in.Tag(accessor) &&
                in.EndTag(operation.name);
    const char* at = in.At();
    read = read && in.Tag(t.record);
    t.record_text = std::string_view(at, static_cast<std::size_t>(in.At() - at));
    constexpr auto& props = RecordLayout<R>::Props;
    for (std::size_t i = 0; read && i < props.size(); ++i) {
      at = in.At();
      read = ReadPropertyTag(in, property) && LocalPart(property.name) == props[i].Name;
      t.properties[i] = std::string_view(at, static_cast<std::size_t>(in.At() - at));
      std::string_view text;
      read = read && in.Text(text) && in.EndTag(property.name);
    }
    if (!read) throw std::logic_error("the writer's record is not in the shape it reads");
    return t;
  }();
  return tags;
}

}  // namespace

template <typename R>
bool ReadShapedRecord(std::string_view text, ShapedCall& call, R& record) {
  Cursor in(text);
  Scope scope;
  // Nearly always the opening our writer (and every stack of this shape) writes.
  const Opening& ours = OurOpening();
  std::optional<Opening> read;
  const StartTag* envelope = &ours.envelope;
  const StartTag* body = &ours.body;
  if (in.Take(EncodedMessageOpening())) {
    scope.Push(envelope);
    scope.Push(body);
    in.SkipSpace();
  } else {
    read.emplace();
    if (!ReadOpening(in, scope, read->envelope, read->body)) return false;
    envelope = &read->envelope;
    body = &read->body;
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

  // The record: not nil, no reference on to another. Its tags, nearly always, as our writer
  // writes them, property by property in their order.
  const OurTags<R>& ours_tags = OurRecordTags<R>();
  StartTag element_read;
  const StartTag* element = &ours_tags.record;
  if (!in.Take(ours_tags.record_text)) {
    if (!in.Tag(element_read)) return false;
    element = &element_read;
  }
  if (!scope.Push(element)) return false;
  const Attribute* id = element->Find("id");
  if (!id || id->value != href.value.substr(1) || element->Find("href")) return false;
  for (std::size_t i = 0; i < element->count; ++i) {
    const std::string_view local = LocalPart(element->attributes[i].name);
    if (local == "nil" || local == "null") return false;
  }
  if (!element->empty) {
    constexpr auto& props = RecordLayout<R>::Props;
    Seen<R> seen{};
    StartTag property;
    std::size_t next = 0;  // the property our writer writes next
    while (true) {
      in.SkipSpace();
      if (in.Peek("</")) break;
      std::string_view name;
      bool empty = false;
      if (next < props.size() && in.Take(ours_tags.properties[next])) {
        name = props[next++].Name;
      } else {
        if (!ReadPropertyTag(in, property)) return false;
        name = property.name;
        empty = property.empty;
      }
      std::string_view text;
      if (!empty && (!in.Text(text) || !in.EndTag(name))) return false;
      if (!Store(LocalPart(name), text, record, seen)) return false;
    }
    if (!in.EndTag(element->name)) return false;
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
