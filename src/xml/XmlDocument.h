// Reading outside XML safely: UTF-8, UTF-16 or an 8-bit encoding, no DOCTYPE (no DTD or
// entity is ever read), bounded nesting, and the items of markup counted before anything is
// parsed, so that a document's memory is bounded by its size. Parsing may be done in place,
// and long runs of plain element content (Base64 payloads) may be set aside unparsed.
//
// The encoding of a document is, in this order: UTF-16 (little or big endian) when it starts
// with a byte-order mark or with "<" as a 16-bit unit; the encoding its declaration names;
// the charset the transport gave with it (an HTTP Content-Type); UTF-8. Anything but UTF-8
// is converted to UTF-8 before parsing.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace px {

// Element nesting allowed in a document; ours never go deeper than six.
inline constexpr int kMaxXmlNesting = 100;

// The markup a document may hold before it is parsed (elements, attributes and the like,
// counted as the '<' and '=' in its text). The parsed tree costs tens of bytes per item, so
// a body of tiny elements would otherwise take twenty times its size in memory. Ours hold a
// few dozen; a WSDL document a few thousand.
inline constexpr std::size_t kDefaultMaxXmlNodes = 1000000;

// Parses outside XML in its encoding (see above; an encoding we do not know is refused naming
// it), no DOCTYPE, nesting up to kMaxXmlNesting, at most max_nodes items of markup (counted
// before anything is parsed). charset: what the transport said the encoding is ("" when it
// said nothing). Throws XmlReadError.
std::unique_ptr<pugi::xml_document> LoadXmlDocument(std::string_view xml,
                                                    std::size_t max_nodes = kDefaultMaxXmlNodes,
                                                    std::string_view charset = {});
// The same into doc (its earlier content dropped).
void LoadXmlDocumentInto(pugi::xml_document& doc, std::string_view xml,
                         std::size_t max_nodes = kDefaultMaxXmlNodes,
                         std::string_view charset = {});
// The same, parsing in place: the document points into xml, which must outlive it.
std::unique_ptr<pugi::xml_document> LoadXmlDocumentInPlace(
    std::string& xml, std::size_t max_nodes = kDefaultMaxXmlNodes, std::string_view charset = {});

// The charset parameter of a Content-Type value (`text/xml; charset="utf-8"` gives utf-8);
// "" when it has none.
std::string CharsetOf(std::string_view content_type);

// Throws XmlReadError when text holds more than max_nodes items of markup ('<' and '=').
void CheckXmlNodeCount(std::string_view text, std::size_t max_nodes);

// The pieces of an in-place reading, for a reader that sets payload runs aside.

// The checks before parsing xml in place: the part of it to parse (xml replaced by its
// conversion to UTF-8 when it is in another encoding). Throws XmlReadError. nul_left: when
// given, the search for NUL characters in a document read as it stands is left to the caller
// (*nul_left set when it was), who must make it (RefuseNulCharacter) before parsing.
std::string_view PrepareXmlInPlace(std::string& xml, std::size_t max_nodes,
                                   std::string_view charset = {}, bool* nul_left = nullptr);

// Throws XmlReadError when text holds a NUL character, which XML cannot carry.
void RefuseNulCharacter(std::string_view text);

// The options every parse uses: blanks-only texts kept; DOCTYPE parsing off.
inline constexpr unsigned kXmlParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

// Throws XmlReadError for a failed parse or a tree nested too deep. deepest: the most
// elements open at once in the text, when the caller counted them (FindPlainContentRuns):
// below kMaxXmlNesting the tree need not be walked.
void CheckParsedXml(pugi::xml_document& doc, const pugi::xml_parse_result& result,
                    std::size_t deepest = kMaxXmlNesting);

// [begin, end) of text in a document.
struct TextSpan {
  std::size_t begin;
  std::size_t end;
};

// The runs of element content (between a tag and the next '<') that are at least 64 bytes
// long, are plain text the escaper would copy unchanged (so hold no reference, no CR and
// nothing XML or we would refuse) and are not only spaces: what Base64 payloads are. Follows
// the markup as the parser does (comments, CDATA sections, processing instructions, quoted
// attribute values); false, and nothing is set aside, at anything it does not follow (a
// declaration such as DOCTYPE, markup left open). deepest, when given, gets the most elements
// open at once.
bool FindPlainContentRuns(std::string_view text, std::pmr::vector<TextSpan>& runs,
                          std::size_t* deepest = nullptr);

}  // namespace px
