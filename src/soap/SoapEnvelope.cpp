#include "soap/SoapEnvelope.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PX_XML_SCAN_AVX2 1
#endif

#include "util/Text.h"

namespace px {

namespace {

constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The declaration and the Envelope's start tag, the same in every message we write.
const std::string& EnvelopeOpen() {
  static const std::string open = [] {
    std::string s(kXmlDecl);
    s += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
    s += kSoapEnvNamespace;
    s += "\" xmlns:xsd=\"";
    s += kXsdNamespace;
    s += "\" xmlns:xsi=\"";
    s += kXsiNamespace;
    s += "\" xmlns:SOAP-ENC=\"";
    s += kSoapEncNamespace;
    s += "\">";
    return s;
  }();
  return open;
}

bool NeedsLook(unsigned char b, bool attr) {
  return b < 0x20 || b >= 0x80 || b == '&' || b == '<' || b == '>' || (attr && b == '"');
}

size_t FinishRun(const char* p, size_t i, size_t n, bool attr) {
  while (i < n && !NeedsLook(static_cast<unsigned char>(p[i]), attr)) ++i;
  return i;
}

// Eight bytes at a time: a word is plain when no byte is below 0x20, none has its high bit
// set and none equals one of the marked characters. The word that fails is finished byte
// by byte.
size_t PlainRunWords(const char* p, size_t n, bool attr) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // High bit of a byte: below 0x20 (the subtraction borrows) or 0x80 and up.
    const uint64_t look = ((w - 0x20 * kOnes) | w) & kHigh;
    if (look | has_zero(w ^ ('&' * kOnes)) | has_zero(w ^ ('<' * kOnes)) |
        has_zero(w ^ ('>' * kOnes)) | (attr ? has_zero(w ^ ('"' * kOnes)) : 0)) {
      break;
    }
  }
  return FinishRun(p, i, n, attr);
}

#if defined(__SSE2__)
// Sixteen bytes at a time (every x86-64 has SSE2).
size_t PlainRunSse2(const char* p, size_t n, bool attr) {
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i quot = _mm_set1_epi8(attr ? '"' : '&');
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes from 0x80 up are negative, so this catches them with the controls.
    __m128i look = _mm_cmplt_epi8(v, space);
    look = _mm_or_si128(look, _mm_cmpeq_epi8(v, amp));
    look = _mm_or_si128(look, _mm_cmpeq_epi8(v, lt));
    look = _mm_or_si128(look, _mm_cmpeq_epi8(v, gt));
    look = _mm_or_si128(look, _mm_cmpeq_epi8(v, quot));
    if (const int mask = _mm_movemask_epi8(look)) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  return FinishRun(p, i, n, attr);
}
#endif

#if defined(PX_XML_SCAN_AVX2)
// Thirty-two bytes at a time, on processors that have AVX2 (chosen at run time).
__attribute__((target("avx2"))) size_t PlainRunAvx2(const char* p, size_t n, bool attr) {
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i amp = _mm256_set1_epi8('&');
  const __m256i lt = _mm256_set1_epi8('<');
  const __m256i gt = _mm256_set1_epi8('>');
  const __m256i quot = _mm256_set1_epi8(attr ? '"' : '&');
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i look = _mm256_cmpgt_epi8(space, v);  // signed, as in the SSE2 scanner
    look = _mm256_or_si256(look, _mm256_cmpeq_epi8(v, amp));
    look = _mm256_or_si256(look, _mm256_cmpeq_epi8(v, lt));
    look = _mm256_or_si256(look, _mm256_cmpeq_epi8(v, gt));
    look = _mm256_or_si256(look, _mm256_cmpeq_epi8(v, quot));
    if (const int mask = _mm256_movemask_epi8(look)) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  return FinishRun(p, i, n, attr);
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

// How many '<' and '=' a text holds.
size_t MarkupCountBytes(const char* p, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += p[i] == '<' || p[i] == '=';
  return count;
}

#if defined(__SSE2__)
size_t MarkupCountSse2(const char* p, size_t n) {
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i eq = _mm_set1_epi8('=');
  size_t count = 0;
  size_t i = 0;
  while (n - i >= 16) {
    // Each byte lane counts its matches (a match compares as -1); a lane holds 255 at most,
    // so the lanes are added up at least every 255 blocks.
    const size_t blocks = std::min<size_t>((n - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (const size_t end = i + blocks * 16; i < end; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, eq)));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
  return count + MarkupCountBytes(p + i, n - i);
}
#endif

#if defined(PX_XML_SCAN_AVX2)
__attribute__((target("avx2"))) size_t MarkupCountAvx2(const char* p, size_t n) {
  const __m256i lt = _mm256_set1_epi8('<');
  const __m256i eq = _mm256_set1_epi8('=');
  size_t count = 0;
  size_t i = 0;
  while (n - i >= 32) {
    const size_t blocks = std::min<size_t>((n - i) / 32, 255);
    __m256i lanes = _mm256_setzero_si256();
    for (const size_t end = i + blocks * 32; i < end; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      lanes = _mm256_sub_epi8(lanes,
                              _mm256_or_si256(_mm256_cmpeq_epi8(v, lt), _mm256_cmpeq_epi8(v, eq)));
    }
    const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    count += static_cast<size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                 _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
  }
  return count + MarkupCountBytes(p + i, n - i);
}
#endif

// The messages we write are nearly all plain ASCII (Base64 payloads, GUIDs, enumeration
// names), so the escaper skips such runs a block at a time.
size_t PlainRunWith(XmlScanner scanner, const char* p, size_t n, bool attr) {
  switch (scanner) {
#if defined(PX_XML_SCAN_AVX2)
    case XmlScanner::kAvx2:
      if (HasAvx2()) return PlainRunAvx2(p, n, attr);
      [[fallthrough]];
#endif
#if defined(__SSE2__)
    case XmlScanner::kSse2:
      return PlainRunSse2(p, n, attr);
#endif
    default:
      return PlainRunWords(p, n, attr);
  }
}

size_t PlainRun(const char* p, size_t n, bool attr) {
  return PlainRunWith(XmlScanner::kAvx2, p, n, attr);
}

// The length of the UTF-8 character at the start of text (not empty), when XML 1.0 can
// carry it; otherwise throws Error saying why.
template <typename Error>
size_t XmlCharLength(std::string_view text) {
  const Utf8Step step = DecodeUtf8(text);
  if (!step.Valid) throw Error("text is not valid UTF-8");
  if (!IsXmlChar(step.CodePoint)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "text contains U+%04X, which XML 1.0 cannot carry",
                  static_cast<unsigned>(step.CodePoint));
    throw Error(buf);
  }
  return step.Length;
}

// Escapes text; throws for what XML 1.0 cannot carry.
void AppendEscaped(std::string& out, std::string_view text, bool attr) {
  const char* const p = text.data();
  const size_t n = text.size();
  out.reserve(out.size() + n);
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  auto flush = [&](size_t end) { out.append(p + run, end - run); };
  for (;;) {
    i += PlainRun(p + i, n - i, attr);
    if (i >= n) break;
    const char c = p[i];
    const char* rep = nullptr;
    switch (c) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '\r':
        rep = "&#13;";
        break;
      case '"':
        rep = attr ? "&quot;" : nullptr;
        break;
      case '\n':
        rep = attr ? "&#10;" : nullptr;
        break;
      case '\t':
        rep = attr ? "&#9;" : nullptr;
        break;
      default:
        break;
    }
    if (rep) {
      flush(i);
      out += rep;
      run = ++i;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    // Two-byte sequences (Cyrillic and the other alphabets) are always characters XML can
    // carry; checked here without the general decoder.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n &&
        (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    i += XmlCharLength<SoapEncodingError>(text.substr(i));
  }
  flush(n);
}

bool IsXmlSpace(char c) {
  return kXmlSpace.find(c) != std::string_view::npos;
}

// Values in SOAP text may carry XML white space around them, never other blanks.
std::string_view TrimXmlSpace(std::string_view s) {
  return TrimAny(s, kXmlSpace);
}

// A piece of outside text for an error message: short and printable.
std::string Quote(std::string_view s) {
  constexpr size_t kMax = 60;
  std::string out = "\"" + SanitizeXmlText(s.substr(0, kMax)) + (s.size() > kMax ? "...\"" : "\"");
  return out;
}

// Refuses a DOCTYPE (or any other markup declaration) before the root element, so that no
// DTD, internal subset or entity declaration is ever looked at by the parser.
void RefuseDoctype(std::string_view xml) {
  size_t i = 0;
  for (;;) {
    while (i < xml.size() && IsXmlSpace(xml[i])) ++i;
    const std::string_view rest = xml.substr(i);
    if (rest.starts_with("<?")) {
      const size_t end = xml.find("?>", i + 2);
      if (end == std::string_view::npos) return;  // the parser reports it
      i = end + 2;
    } else if (rest.starts_with("<!--")) {
      const size_t end = xml.find("-->", i + 4);
      if (end == std::string_view::npos) return;
      i = end + 3;
    } else if (rest.starts_with("<!")) {
      throw SoapReadError("a document type declaration (DOCTYPE) is not accepted");
    } else {
      return;
    }
  }
}

struct DepthWalker : pugi::xml_tree_walker {
  bool tooDeep = false;
  bool for_each(pugi::xml_node&) override {
    if (depth() >= kMaxSoapNesting) {
      tooDeep = true;
      return false;
    }
    return true;
  }
};

std::string_view PrefixOf(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view{} : qname.substr(0, colon);
}

// The namespace bound to a prefix ("" for the default namespace) in scope at node.
std::string_view NamespaceOfPrefix(pugi::xml_node node, std::string_view prefix) {
  for (; node && node.type() == pugi::node_element; node = node.parent()) {
    for (pugi::xml_attribute a : node.attributes()) {
      std::string_view n = a.name();
      if (!n.starts_with("xmlns")) continue;
      n.remove_prefix(5);
      if (prefix.empty()
              ? n.empty()
              : (n.size() == prefix.size() + 1 && n[0] == ':' && n.substr(1) == prefix)) {
        return a.value();
      }
    }
  }
  return {};
}

std::string_view LocalOf(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

pugi::xml_node FirstElement(pugi::xml_node parent) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalOf(c.name()) == name) return c;
  }
  return {};
}

template <typename E, size_t N>
E EnumFromText(const std::array<std::string_view, N>& names, std::string_view typeName,
               const std::string& text) {
  const std::string_view name = TrimXmlSpace(text);
  if (name.empty()) return static_cast<E>(0);
  if (const std::optional<E> value = EnumFromName<E>(names, name)) return *value;
  throw SoapReadError("unknown " + std::string(typeName) + " value " + Quote(name));
}

}  // namespace

size_t XmlPlainRun(std::string_view text, bool attr) {
  return PlainRun(text.data(), text.size(), attr);
}

size_t XmlPlainRunWith(XmlScanner scanner, std::string_view text, bool attr) {
  return PlainRunWith(scanner, text.data(), text.size(), attr);
}

size_t XmlMarkupCountWith(XmlScanner scanner, std::string_view text) {
  switch (scanner) {
#if defined(PX_XML_SCAN_AVX2)
    case XmlScanner::kAvx2:
      if (HasAvx2()) return MarkupCountAvx2(text.data(), text.size());
      [[fallthrough]];
#endif
#if defined(__SSE2__)
    case XmlScanner::kSse2:
      return MarkupCountSse2(text.data(), text.size());
#endif
    default:
      return MarkupCountBytes(text.data(), text.size());
  }
}

size_t XmlMarkupCount(std::string_view text) {
  return XmlMarkupCountWith(XmlScanner::kAvx2, text);
}

void AppendXmlText(std::string& out, std::string_view text) {
  AppendEscaped(out, text, false);
}

void AppendXmlAttr(std::string& out, std::string_view text) {
  AppendEscaped(out, text, true);
}

std::string SanitizeXmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // A bad byte becomes one '?' and the text goes on with the byte after it; a character
    // XML cannot carry becomes one '?' as a whole.
    const Utf8Step step = DecodeUtf8(text.substr(i));
    if (!step.Valid) {
      out += '?';
      ++i;
    } else {
      if (IsXmlChar(step.CodePoint)) {
        out.append(text.data() + i, step.Length);
      } else {
        out += '?';
      }
      i += step.Length;
    }
  }
  return out;
}

// ---- Writing ----

SoapMessageWriter::SoapMessageWriter(std::string_view operation,
                                     std::string_view operationNamespace, SoapStyle style,
                                     ContractEdition edition)
    : operation_(operation), namespace_(operationNamespace), style_(style), edition_(edition) {}

void SoapMessageWriter::AddString(std::string_view name, std::string_view value) {
  accessors_ += '<';
  accessors_ += name;
  accessors_ += style_ == SoapStyle::Encoded ? " xsi:type=\"xsd:string\">" : ">";
  AppendXmlText(accessors_, value);
  accessors_ += "</";
  accessors_ += name;
  accessors_ += '>';
}

void SoapMessageWriter::AddInt(std::string_view name, int value) {
  accessors_ += '<';
  accessors_ += name;
  accessors_ += style_ == SoapStyle::Encoded ? " xsi:type=\"xsd:int\">" : ">";
  accessors_ += std::to_string(value);
  accessors_ += "</";
  accessors_ += name;
  accessors_ += '>';
}

void SoapMessageWriter::AddStringArray(std::string_view name,
                                       const std::vector<std::string>& items) {
  const bool encoded = style_ == SoapStyle::Encoded;
  accessors_ += '<';
  accessors_ += name;
  if (encoded) {
    accessors_ += " xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[";
    accessors_ += std::to_string(items.size());
    accessors_ += "]\"";
  }
  accessors_ += '>';
  for (const std::string& item : items) {
    accessors_ += encoded ? "<item xsi:type=\"xsd:string\">" : "<item>";
    AppendXmlText(accessors_, item);
    accessors_ += "</item>";
  }
  accessors_ += "</";
  accessors_ += name;
  accessors_ += '>';
}

void SoapMessageWriter::AddNil(std::string_view name) {
  accessors_ += '<';
  accessors_ += name;
  accessors_ += " xsi:nil=\"true\"/>";
}

template <typename R>
void SoapMessageWriter::AddRecordImpl(std::string_view name, const R* record) {
  if (!record) return AddNil(name);
  if (style_ == SoapStyle::Literal) {
    // Inline, untyped: the schema of the literal description says what each element is.
    std::string& s = accessors_;
    s += '<';
    s += name;
    s += '>';
    for (const auto& p : TRecordInfo<R>::Props) {
      if (!InEdition(edition_, TRecordInfo<R>::TypeName, p.Name)) continue;
      s += '<';
      s += p.Name;
      s += '>';
      switch (p.Kind) {
        case PropKind::String:
          AppendXmlText(s, record->*p.Str);
          break;
        case PropKind::ClientAction:
          s += EnumName(record->*p.Action);
          break;
        case PropKind::Compression:
          s += EnumName(record->*p.Comp);
          break;
      }
      s += "</";
      s += p.Name;
      s += '>';
    }
    s += "</";
    s += name;
    s += '>';
    return;
  }
  char id_text[16];
  const auto id_end = std::to_chars(id_text, id_text + sizeof id_text, nextId_++).ptr;
  const std::string_view id(id_text, static_cast<size_t>(id_end - id_text));
  accessors_ += '<';
  accessors_ += name;
  accessors_ += " href=\"#";
  accessors_ += id;
  accessors_ += "\"/>";

  constexpr std::string_view type = TRecordInfo<R>::TypeName;
  std::string& s = refs_;
  // Room for the record at once: its texts dominate (a payload may be megabytes), and
  // growing the buffer step by step would copy them again and again.
  size_t room = s.size() + 200;
  for (const auto& p : TRecordInfo<R>::Props) {
    room += 2 * p.Name.size() + 48;
    if (p.Kind == PropKind::String) room += (record->*p.Str).size();
  }
  s.reserve(room);
  s += "<NS2:";
  s += type;
  s += " id=\"";
  s += id;
  s += "\" xsi:type=\"NS2:";
  s += type;
  s += "\" xmlns:NS2=\"";
  s += kTypesNamespace;
  s += "\">";
  for (const auto& p : TRecordInfo<R>::Props) {
    if (!InEdition(edition_, TRecordInfo<R>::TypeName, p.Name)) continue;
    s += '<';
    s += p.Name;
    switch (p.Kind) {
      case PropKind::String:
        s += " xsi:type=\"xsd:string\">";
        AppendXmlText(s, record->*p.Str);
        break;
      case PropKind::ClientAction:
        s += " xsi:type=\"NS2:TClientAction\">";
        s += EnumName(record->*p.Action);
        break;
      case PropKind::Compression:
        s += " xsi:type=\"NS2:TCompression\">";
        s += EnumName(record->*p.Comp);
        break;
    }
    s += "</";
    s += p.Name;
    s += '>';
  }
  s += "</NS2:";
  s += type;
  s += '>';
}

void SoapMessageWriter::AddRecord(std::string_view name, const TFeatureServer* record) {
  AddRecordImpl(name, record);
}
void SoapMessageWriter::AddRecord(std::string_view name, const TClientRequest* record) {
  AddRecordImpl(name, record);
}
void SoapMessageWriter::AddRecord(std::string_view name, const TServerAnswer* record) {
  AddRecordImpl(name, record);
}

std::string SoapMessageWriter::Finish() const {
  std::string s;
  s.reserve(EnvelopeOpen().size() + accessors_.size() + refs_.size() + 2 * operation_.size() +
            namespace_.size() + 200);
  s += EnvelopeOpen();
  if (style_ == SoapStyle::Encoded) {
    s += "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"";
    s += kSoapEncNamespace;
    s += "\"><NS1:";
  } else {
    s += "<SOAP-ENV:Body><NS1:";
  }
  s += operation_;
  s += " xmlns:NS1=\"";
  AppendXmlAttr(s, namespace_);
  s += "\">";
  s += accessors_;
  s += "</NS1:";
  s += operation_;
  s += '>';
  s += refs_;
  s += "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return s;
}

std::string WriteSoapFault(std::string_view faultcode, std::string_view faultstring) {
  std::string s(EnvelopeOpen());
  s += "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>";
  AppendXmlText(s, SanitizeXmlText(faultcode));
  s += "</faultcode><faultstring>";
  AppendXmlText(s, SanitizeXmlText(faultstring));
  s += "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return s;
}

// ---- Reading ----

namespace {

// The encoding pseudo-attribute of the XML declaration; "" when there is none.
std::string_view DeclaredEncoding(std::string_view xml) {
  if (!xml.starts_with("<?xml") || xml.size() < 6 || !IsXmlSpace(xml[5])) return {};
  const size_t end = xml.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view decl = xml.substr(5, end - 5);
  for (size_t at = decl.find("encoding"); at != std::string_view::npos;
       at = decl.find("encoding", at + 1)) {
    if (!IsXmlSpace(decl[at - 1])) continue;
    std::string_view rest = TrimXmlSpace(decl.substr(at + 8));
    if (!rest.starts_with("=")) continue;
    rest = TrimXmlSpace(rest.substr(1));
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return {};
    const size_t close = rest.find(rest[0], 1);
    if (close == std::string_view::npos) return {};
    return rest.substr(1, close - 1);
  }
  return {};
}

bool IsEncodingName(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// A document in another encoding than UTF-8 (stacks written for 8-bit code pages send
// ISO-8859-1, windows-1252 and the like), converted to UTF-8.
std::string ConvertToUtf8(std::string_view xml, std::string_view encoding) {
  if (!IsEncodingName(encoding)) throw SoapReadError("unknown encoding " + Quote(encoding));
  const std::string name(encoding);
  const iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw SoapReadError("unknown encoding " + Quote(encoding));
  }
  std::string out(xml.size() + xml.size() / 2 + 16, '\0');
  char* in = const_cast<char*>(xml.data());
  size_t in_left = xml.size();
  size_t done = 0;
  bool ok = true;
  while (in_left > 0) {
    char* dst = out.data() + done;
    size_t out_left = out.size() - done;
    const size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    done = out.size() - out_left;
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno != E2BIG) {
      ok = false;
      break;
    }
    out.resize(out.size() * 2);
  }
  iconv_close(cd);
  out.resize(done);
  // An encoding that does not keep ASCII where it is cannot have been read correctly from
  // the declaration it was named in.
  if (!ok || !out.starts_with("<?xml")) {
    throw SoapReadError("the document is not valid " + name + " text");
  }
  return out;
}

// What every document on this wire must pass before it is parsed. Returns the UTF-8 text to
// parse (without a byte-order mark): the document itself, or its conversion held in storage.
std::string_view CheckXmlText(std::string_view xml, std::string& storage, bool& converted) {
  converted = false;
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  // 16- and 32-bit encodings are refused: their declaration cannot be read as ASCII.
  if (xml.size() >= 2 && (std::memchr(xml.data(), '\0', std::min<size_t>(xml.size(), 4)) ||
                          xml.starts_with("\xFE\xFF") || xml.starts_with("\xFF\xFE"))) {
    throw SoapReadError("only UTF-8 and 8-bit encoded documents are accepted");
  }
  // XML cannot carry U+0000, and the parser would take a NUL for the end of the text: read
  // from a copy and in place, the same document would end at different points.
  if (std::memchr(xml.data(), '\0', xml.size())) {
    throw SoapReadError("the document holds a NUL character, which XML cannot carry");
  }
  const std::string_view encoding = DeclaredEncoding(xml);
  if (!encoding.empty() && !EqualsNoCaseAscii(encoding, "UTF-8") &&
      !EqualsNoCaseAscii(encoding, "UTF8")) {
    storage = ConvertToUtf8(xml, encoding);
    converted = true;
    xml = storage;
  }
  // After the conversion, so that it sees the markup as the parser will.
  RefuseDoctype(xml);
  return xml;
}

void CheckParsed(pugi::xml_document& doc, const pugi::xml_parse_result& r) {
  if (!r) {
    throw SoapReadError(std::string("malformed XML: ") + r.description() + " at offset " +
                        std::to_string(r.offset));
  }
  DepthWalker walker;
  doc.traverse(walker);
  if (walker.tooDeep) {
    throw SoapReadError("XML nesting deeper than " + std::to_string(kMaxSoapNesting) + " levels");
  }
}

// parse_ws_pcdata keeps strings made only of blanks; DOCTYPE parsing stays off.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

// The shortest run of text worth setting aside before parsing: below it, the parser's own
// pass costs less than the bookkeeping.
constexpr size_t kSetAsideMin = 64;

// [begin, end) of text in a document.
struct TextSpan {
  size_t begin;
  size_t end;
};

// The runs of element content (between a tag and the next '<') that are at least
// kSetAsideMin long, are plain text the escaper would copy unchanged (so hold no reference,
// no CR and nothing XML or we would refuse) and are not only spaces: what Base64 payloads
// are. Follows the markup as the parser does (comments, CDATA sections, processing
// instructions, quoted attribute values); false, and nothing is set aside, at anything it
// does not follow (a declaration such as DOCTYPE, markup left open).
bool FindPlainContentRuns(std::string_view text, std::vector<TextSpan>& runs) {
  const size_t n = text.size();
  size_t i = 0;
  long depth = 0;  // elements open
  auto skip_past = [&](std::string_view end, size_t from) {
    const size_t at = text.find(end, from);
    return at == std::string_view::npos ? at : at + end.size();
  };
  while (true) {
    const void* found = std::memchr(text.data() + i, '<', n - i);
    const size_t lt =
        found ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : n;
    if (depth > 0 && lt < n && lt - i >= kSetAsideMin) {
      const std::string_view run = text.substr(i, lt - i);
      if (XmlPlainRun(run, false) == run.size() && run.find_first_not_of(' ') != run.npos) {
        runs.push_back({i, lt});
      }
    }
    if (lt == n) return true;
    const std::string_view rest = text.substr(lt);
    if (rest.starts_with("<!--")) {
      i = skip_past("-->", lt + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_past("]]>", lt + 9);
    } else if (rest.starts_with("<?")) {
      i = skip_past("?>", lt + 2);
    } else if (rest.starts_with("<!")) {
      return false;
    } else {
      // A start or end tag: up to the '>' outside quoted attribute values.
      char quote = 0;
      size_t j = lt + 1;
      for (; j < n; ++j) {
        const char c = text[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j == n) return false;
      if (text[lt + 1] == '/') {
        --depth;
      } else if (text[j - 1] != '/') {
        ++depth;
      }
      i = j + 1;
    }
    if (i == std::string_view::npos) return false;
  }
}

}  // namespace

void CheckXmlNodeCount(std::string_view text, std::size_t max_nodes) {
  if (XmlMarkupCount(text) > max_nodes) {
    throw SoapReadError("the document holds more than " + std::to_string(max_nodes) +
                        " items of markup");
  }
}

void CheckReadableText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Runs of plain ASCII (all the text of a Base64 field) are skipped many bytes at a time.
    i += XmlPlainRun(text.substr(i), false);
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    i += XmlCharLength<SoapReadError>(text.substr(i));
  }
}

std::unique_ptr<pugi::xml_document> LoadXmlDocument(std::string_view xml, std::size_t max_nodes) {
  std::string storage;
  bool converted = false;
  xml = CheckXmlText(xml, storage, converted);
  CheckXmlNodeCount(xml, max_nodes);
  auto doc = std::make_unique<pugi::xml_document>();
  CheckParsed(*doc, doc->load_buffer(xml.data(), xml.size(), kParseOptions, pugi::encoding_utf8));
  return doc;
}

namespace {

// The checks before parsing xml in place: the part of it to parse (xml replaced by its
// conversion to UTF-8 when it declares another encoding).
std::string_view CheckTextInPlace(std::string& xml, std::size_t max_nodes) {
  std::string storage;
  bool converted = false;
  std::string_view text = CheckXmlText(xml, storage, converted);
  if (converted) {
    xml = std::move(storage);
    text = xml;
  }
  CheckXmlNodeCount(text, max_nodes);
  return text;
}

// Parses text, a part of owner, in place.
void ParseInPlace(pugi::xml_document& doc, std::string& owner, std::string_view text) {
  char* start = owner.data() + (text.data() - owner.data());
  CheckParsed(doc, doc.load_buffer_inplace(start, text.size(), kParseOptions, pugi::encoding_utf8));
}

}  // namespace

std::unique_ptr<pugi::xml_document> LoadXmlDocumentInPlace(std::string& xml,
                                                           std::size_t max_nodes) {
  const std::string_view text = CheckTextInPlace(xml, max_nodes);
  auto doc = std::make_unique<pugi::xml_document>();
  ParseInPlace(*doc, xml, text);
  return doc;
}

SoapMessage::SoapMessage(std::string_view xml, std::size_t max_nodes)
    : doc_(LoadXmlDocument(xml, max_nodes)) {
  FindBody();
}

SoapMessage::SoapMessage(std::string&& xml, OwnBuffer, std::size_t max_nodes)
    : buffer_(std::move(xml)) {
  const std::string_view text = CheckTextInPlace(buffer_, max_nodes);
  doc_ = std::make_unique<pugi::xml_document>();
  std::vector<TextSpan> runs;
  if (!FindPlainContentRuns(text, runs) || runs.empty()) {
    ParseInPlace(*doc_, buffer_, text);
    FindBody();
    return;
  }
  // The parser reads the document with each run replaced by one letter; the runs stay
  // where they are in buffer_, and reading a text that stands in for one gives the run.
  size_t kept = text.size();
  for (const TextSpan& r : runs) kept -= r.end - r.begin - 1;
  skeleton_.reserve(kept);
  set_aside_.reserve(runs.size());
  size_t at = 0;
  for (const TextSpan& r : runs) {
    skeleton_.append(text, at, r.begin - at);
    set_aside_.push_back({skeleton_.size(), text.substr(r.begin, r.end - r.begin)});
    skeleton_ += 'x';
    at = r.end;
  }
  skeleton_.append(text, at);
  pugi::xml_parse_result parsed = doc_->load_buffer_inplace(skeleton_.data(), skeleton_.size(),
                                                            kParseOptions, pugi::encoding_utf8);
  // An error's offset as it stands in the document itself.
  for (const SetAside& r : set_aside_) {
    if (static_cast<size_t>(parsed.offset) <= r.stand_in) break;
    parsed.offset += static_cast<ptrdiff_t>(r.text.size() - 1);
  }
  CheckParsed(*doc_, parsed);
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
  if (checked) *checked = false;
  std::string s;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += piece(c);
  }
  return s;
}

std::string_view SoapMessage::PrefixOfName(std::string_view qname) {
  return PrefixOf(qname);
}

std::string_view SoapMessage::InScope(pugi::xml_node node, std::string_view prefix) const {
  for (; node && node.type() == pugi::node_element; node = node.parent()) {
    ++ns_steps_;
    auto [at, added] = scopes_.try_emplace(node.internal_object());
    if (added) {
      // The first declaration of a prefix on an element counts, as a plain walk finds it.
      for (pugi::xml_attribute a : node.attributes()) {
        ++ns_steps_;
        std::string_view n = a.name();
        if (!n.starts_with("xmlns")) continue;
        n.remove_prefix(5);
        if (!n.empty() && n[0] != ':') continue;
        if (!n.empty()) n.remove_prefix(1);
        if (!at->second) at->second = std::make_unique<Declarations>();
        at->second->try_emplace(n, a.value());
      }
    }
    if (!at->second) continue;
    ++ns_steps_;
    const auto found = at->second->find(prefix);
    if (found != at->second->end()) return found->second;
  }
  return {};
}

void SoapMessage::FindBody() {
  const pugi::xml_node env = doc_->document_element();
  if (LocalName(env) != "Envelope") throw SoapReadError("not a SOAP envelope");
  const std::string_view env_ns = InScope(env, PrefixOf(env.name()));
  if (env_ns != kSoapEnvNamespace) {
    throw SoapVersionMismatchError("not a SOAP 1.1 envelope (namespace " + Quote(env_ns) + ")");
  }
  for (pugi::xml_node c = env.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || InScope(c, PrefixOf(c.name())) != kSoapEnvNamespace)
      continue;
    if (LocalName(c) == "Header" && !header_) header_ = c;
    if (LocalName(c) == "Body") {
      body_ = c;
      break;
    }
  }
  if (!body_) throw SoapReadError("the envelope has no Body");
  op_ = FirstElement(body_);
  if (!op_) throw SoapReadError("the Body is empty");
  fault_ = LocalName(op_) == "Fault" && OperationNamespace() == kSoapEnvNamespace;
}

std::string SoapMessage::MandatoryHeaderEntry() const {
  constexpr std::string_view kNextActor = "http://schemas.xmlsoap.org/soap/actor/next";
  for (pugi::xml_node entry = header_.first_child(); entry; entry = entry.next_sibling()) {
    if (entry.type() != pugi::node_element) continue;
    bool must = false;
    bool for_us = true;
    for (pugi::xml_attribute a : entry.attributes()) {
      const std::string_view name = a.name();
      if (PrefixOf(name).empty() || InScope(entry, PrefixOf(name)) != kSoapEnvNamespace) continue;
      const std::string_view value = TrimXmlSpace(a.value());
      if (LocalOf(name) == "mustUnderstand") must = value == "1" || value == "true";
      if (LocalOf(name) == "actor") for_us = value.empty() || value == kNextActor;
    }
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

pugi::xml_node SoapMessage::Resolve(pugi::xml_node node) const {
  // A few hops allow references to references; more means a cycle or a hostile message.
  constexpr int kMaxHops = 8;
  for (int hop = 0; node; ++hop) {
    const pugi::xml_attribute href = node.attribute("href");
    if (!href) return node;
    if (hop == kMaxHops) throw SoapReadError("href chain too long or cyclic");
    const std::string_view ref = href.value();
    if (!ref.starts_with("#")) throw SoapReadError("unsupported href " + Quote(ref));
    if (!indexed_) {
      for (pugi::xml_node c = body_.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (const pugi::xml_attribute id = c.attribute("id")) ids_.emplace(id.value(), c);
      }
      indexed_ = true;
    }
    const auto it = ids_.find(ref.substr(1));
    if (it == ids_.end()) throw SoapReadError("href " + Quote(ref) + " has no target");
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
  for (pugi::xml_attribute a : node.attributes()) {
    const std::string_view name = a.name();
    const std::string_view local = LocalOf(name);
    if (local != "nil" && local != "null") continue;  // "null" is the 1999 schema's name
    const std::string_view value = TrimXmlSpace(a.value());
    if (value != "true" && value != "1") continue;
    if (InScope(node, PrefixOf(name)).ends_with("XMLSchema-instance")) return true;
  }
  return false;
}

std::string SoapMessage::ReadString(pugi::xml_node node) const {
  node = Resolve(node);
  if (!node || IsNil(node)) return {};
  bool checked = false;
  std::string text = TextOf(node, &checked);
  if (!checked) CheckReadableText(text);
  return text;
}

int SoapMessage::ReadInt(pugi::xml_node node) const {
  node = Resolve(node);
  if (!node || IsNil(node)) return 0;
  const std::string text = TextOf(node);
  const std::string_view t = TrimXmlSpace(text);
  int value = 0;
  const char* first = t.data();
  if (!t.empty() && t.front() == '+') ++first;
  const auto [end, ec] = std::from_chars(first, t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    throw SoapReadError("not an integer: " + Quote(t));
  }
  return value;
}

std::vector<std::string> SoapMessage::ReadStringArray(pugi::xml_node node) const {
  std::vector<std::string> items;
  node = Resolve(node);
  if (!node || IsNil(node)) return items;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) items.push_back(ReadString(c));
  }
  return items;
}

template <typename R>
std::unique_ptr<R> SoapMessage::ReadRecord(pugi::xml_node node) const {
  node = Resolve(node);
  if (!node || IsNil(node)) return nullptr;
  auto rec = std::make_unique<R>();
  constexpr auto& props = TRecordInfo<R>::Props;
  std::array<bool, props.size()> seen{};
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view local = LocalName(c);
    for (size_t i = 0; i < props.size(); ++i) {
      const auto& p = props[i];
      if (seen[i] || p.Name != local) continue;
      seen[i] = true;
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
  return rec;
}

template std::unique_ptr<TFeatureServer> SoapMessage::ReadRecord(pugi::xml_node) const;
template std::unique_ptr<TClientRequest> SoapMessage::ReadRecord(pugi::xml_node) const;
template std::unique_ptr<TServerAnswer> SoapMessage::ReadRecord(pugi::xml_node) const;

}  // namespace px
