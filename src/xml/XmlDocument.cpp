#include "xml/XmlDocument.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/Text.h"
#include "xml/XmlErrors.h"
#include "xml/XmlText.h"

namespace px {

namespace {

bool IsXmlSpace(char c) {
  return kXmlSpace.find(c) != std::string_view::npos;
}

// Values in SOAP text may carry XML white space around them, never other blanks.
std::string_view TrimXmlSpace(std::string_view s) {
  return TrimAny(s, kXmlSpace);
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
      throw XmlReadError("a document type declaration (DOCTYPE) is not accepted");
    } else {
      return;
    }
  }
}

struct DepthWalker : pugi::xml_tree_walker {
  bool tooDeep = false;
  bool for_each(pugi::xml_node&) override {
    if (depth() >= kMaxXmlNesting) {
      tooDeep = true;
      return false;
    }
    return true;
  }
};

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

// How a document's encoding was learnt, which tells what its converted text must start with.
enum class EncodingFrom { kDeclaration, kTransport, kByteOrder };

// A document in another encoding than UTF-8 (stacks written for 8-bit code pages send
// ISO-8859-1, windows-1252 and the like; others UTF-16), converted to UTF-8.
std::string ConvertToUtf8(std::string_view xml, std::string_view encoding, EncodingFrom from) {
  if (!IsEncodingName(encoding))
    throw XmlReadError("unknown encoding " + QuoteXmlSnippet(encoding));
  const std::string name(encoding);
  const iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw XmlReadError("unknown encoding " + QuoteXmlSnippet(encoding));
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
  // the declaration it was named in; any document starts with markup.
  const std::string_view text = out;
  const bool starts_well = from == EncodingFrom::kDeclaration ? text.starts_with("<?xml")
                                                              : TrimXmlSpace(text).starts_with("<");
  if (!ok || !starts_well) {
    throw XmlReadError("the document is not valid " + name + " text");
  }
  return out;
}

bool IsUtf8Name(std::string_view encoding) {
  return EqualsNoCaseAscii(encoding, "UTF-8") || EqualsNoCaseAscii(encoding, "UTF8");
}

// The UTF-16 form a document starts in: by its byte-order mark (dropped from xml), or by a
// "<" in its first 16-bit unit; "" for any other document.
const char* Utf16Form(std::string_view& xml) {
  // The byte-order mark of UTF-32LE begins as UTF-16LE's does.
  if (xml.starts_with(std::string_view("\xFF\xFE\0\0", 4))) return "";
  if (xml.starts_with("\xFF\xFE")) {
    xml.remove_prefix(2);
    return "UTF-16LE";
  }
  if (xml.starts_with("\xFE\xFF")) {
    xml.remove_prefix(2);
    return "UTF-16BE";
  }
  if (xml.starts_with(std::string_view("<\0", 2)) &&
      !xml.starts_with(std::string_view("<\0\0", 3))) {
    return "UTF-16LE";
  }
  if (xml.starts_with(std::string_view("\0<", 2))) return "UTF-16BE";
  return "";
}

// What every document on this wire must pass before it is parsed. Returns the UTF-8 text to
// parse (without a byte-order mark): the document itself, or its conversion held in storage.
// charset: the transport's word on the encoding, for a document that declares none.
// nul_left: null to search the document for NUL characters here; else, for a document read
// as it stands (no conversion), the search may be left to the caller, and *nul_left tells
// whether it was. Whichever check refuses it, a document with a NUL is refused for that.
std::string_view CheckXmlText(std::string_view xml, std::string& storage, bool& converted,
                              std::string_view charset, bool* nul_left) {
  converted = false;
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  // UTF-16 is known by its first bytes, before any declaration can be read; the declaration
  // then names UTF-16 and is not read again.
  if (const char* utf16 = Utf16Form(xml); *utf16 != '\0') {
    storage = ConvertToUtf8(xml, utf16, EncodingFrom::kByteOrder);
    converted = true;
    xml = storage;
  } else if (xml.size() >= 2 && std::memchr(xml.data(), '\0', std::min<size_t>(xml.size(), 4))) {
    // 32-bit encodings and the like: their markup is not ASCII either.
    throw XmlReadError("only UTF-8, UTF-16 and 8-bit encoded documents are accepted");
  }
  std::string_view declared;
  std::string_view encoding;
  if (!converted) {
    declared = DeclaredEncoding(xml);
    encoding = declared.empty() ? charset : declared;
  }
  const bool converts = !encoding.empty() && !IsUtf8Name(encoding);
  const bool leave_nul = nul_left != nullptr && !converted && !converts;
  if (nul_left) *nul_left = leave_nul;
  if (!leave_nul) RefuseNulCharacter(xml);
  if (converts) {
    storage = ConvertToUtf8(
        xml, encoding, declared.empty() ? EncodingFrom::kTransport : EncodingFrom::kDeclaration);
    converted = true;
    xml = storage;
  }
  // After the conversion, so that it sees the markup as the parser will.
  try {
    RefuseDoctype(xml);
  } catch (const XmlReadError&) {
    if (leave_nul) RefuseNulCharacter(xml);
    throw;
  }
  return xml;
}

}  // namespace

void RefuseNulCharacter(std::string_view text) {
  // XML cannot carry U+0000, and the parser would take a NUL for the end of the text: read
  // from a copy and in place, the same document would end at different points.
  if (std::memchr(text.data(), '\0', text.size())) {
    throw XmlReadError("the document holds a NUL character, which XML cannot carry");
  }
}

void CheckParsedXml(pugi::xml_document& doc, const pugi::xml_parse_result& r, size_t deepest) {
  if (!r) {
    throw XmlReadError(std::string("malformed XML: ") + r.description() + " at offset " +
                       std::to_string(r.offset));
  }
  // A node is nested at most as deep as the elements open around it.
  if (deepest < static_cast<size_t>(kMaxXmlNesting)) return;
  DepthWalker walker;
  doc.traverse(walker);
  if (walker.tooDeep) {
    throw XmlReadError("XML nesting deeper than " + std::to_string(kMaxXmlNesting) + " levels");
  }
}

// The shortest run of text worth setting aside before parsing: below it, the parser's own
// pass costs less than the bookkeeping.
constexpr size_t kSetAsideMin = 64;

namespace {

// Where the next '>', '"' or '\'' is in text from i on (what ends a tag, or opens a quoted
// value in it); n when there is none.
size_t TagStop(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a tag's attributes are mostly names and values to skip.
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i dq = _mm_set1_epi8('"');
  const __m128i sq = _mm_set1_epi8('\'');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, dq)),
                                     _mm_cmpeq_epi8(v, sq));
    if (const int mask = _mm_movemask_epi8(hit)) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '>' || p[i] == '"' || p[i] == '\'') return i;
  }
  return n;
}

}  // namespace

bool FindPlainContentRuns(std::string_view text, std::pmr::vector<TextSpan>& runs,
                          size_t* deepest) {
  const size_t n = text.size();
  const char* const p = text.data();
  size_t i = 0;
  long depth = 0;  // elements open
  long most = 0;
  auto skip_past = [&](std::string_view end, size_t from) {
    const size_t at = text.find(end, from);
    return at == std::string_view::npos ? at : at + end.size();
  };
  while (true) {
    // Between two tags there is mostly nothing at all.
    size_t lt = i;
    if (lt < n && p[lt] != '<') {
      const void* found = std::memchr(p + i, '<', n - i);
      lt = found ? static_cast<size_t>(static_cast<const char*>(found) - p) : n;
    }
    if (depth > 0 && lt < n && lt - i >= kSetAsideMin) {
      const std::string_view run = text.substr(i, lt - i);
      if (XmlPlainRun(run, false) == run.size() && run.find_first_not_of(' ') != run.npos) {
        runs.push_back({i, lt});
      }
    }
    if (lt >= n) {
      if (deepest) *deepest = static_cast<size_t>(most);
      return true;
    }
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
      size_t j = TagStop(p, lt + 1, n);
      while (j < n && p[j] != '>') {
        const void* close = std::memchr(p + j + 1, p[j], n - j - 1);
        if (!close) return false;
        j = TagStop(p, static_cast<size_t>(static_cast<const char*>(close) - p) + 1, n);
      }
      if (j == n) return false;
      if (p[lt + 1] == '/') {
        --depth;
      } else if (p[j - 1] != '/') {
        most = std::max(most, ++depth);
      }
      i = j + 1;
    }
    if (i == std::string_view::npos) return false;
  }
}

std::string CharsetOf(std::string_view content_type) {
  for (std::size_t at = content_type.find(';'); at != std::string_view::npos;
       at = content_type.find(';', at + 1)) {
    std::string_view parameter = Trim(content_type.substr(at + 1));
    parameter = parameter.substr(0, parameter.find(';'));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !EqualsNoCaseAscii(Trim(parameter.substr(0, equals)), "charset")) {
      continue;
    }
    std::string_view value = Trim(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

void CheckXmlNodeCount(std::string_view text, std::size_t max_nodes) {
  // Each item is a byte of the text: a text no longer than the bound holds no more.
  if (text.size() <= max_nodes) return;
  if (XmlMarkupCount(text) > max_nodes) {
    throw XmlReadError("the document holds more than " + std::to_string(max_nodes) +
                       " items of markup");
  }
}

void LoadXmlDocumentInto(pugi::xml_document& doc, std::string_view xml, std::size_t max_nodes,
                         std::string_view charset) {
  std::string storage;
  bool converted = false;
  xml = CheckXmlText(xml, storage, converted, charset, nullptr);
  CheckXmlNodeCount(xml, max_nodes);
  CheckParsedXml(doc,
                 doc.load_buffer(xml.data(), xml.size(), kXmlParseOptions, pugi::encoding_utf8));
}

std::unique_ptr<pugi::xml_document> LoadXmlDocument(std::string_view xml, std::size_t max_nodes,
                                                    std::string_view charset) {
  auto doc = std::make_unique<pugi::xml_document>();
  LoadXmlDocumentInto(*doc, xml, max_nodes, charset);
  return doc;
}

std::string_view PrepareXmlInPlace(std::string& xml, std::size_t max_nodes,
                                   std::string_view charset, bool* nul_left) {
  std::string storage;
  bool converted = false;
  std::string_view text = CheckXmlText(xml, storage, converted, charset, nul_left);
  if (converted) {
    xml = std::move(storage);
    text = xml;
  }
  try {
    CheckXmlNodeCount(text, max_nodes);
  } catch (const XmlReadError&) {
    if (nul_left && *nul_left) RefuseNulCharacter(text);
    throw;
  }
  return text;
}

namespace {

// Parses text, a part of owner, in place.
void ParseInPlace(pugi::xml_document& doc, std::string& owner, std::string_view text) {
  char* start = owner.data() + (text.data() - owner.data());
  CheckParsedXml(
      doc, doc.load_buffer_inplace(start, text.size(), kXmlParseOptions, pugi::encoding_utf8));
}

}  // namespace

std::unique_ptr<pugi::xml_document> LoadXmlDocumentInPlace(std::string& xml, std::size_t max_nodes,
                                                           std::string_view charset) {
  const std::string_view text = PrepareXmlInPlace(xml, max_nodes, charset);
  auto doc = std::make_unique<pugi::xml_document>();
  ParseInPlace(*doc, xml, text);
  return doc;
}

}  // namespace px
