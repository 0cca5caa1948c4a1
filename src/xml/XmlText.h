// XML text: escaping for element content and attribute values, the block scanners the
// escaper and the reader run over payload text, and the checks of what XML 1.0 can carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace px {

// XML text escaping for element content (CR kept as a character reference so it survives
// end-of-line normalisation). Throws XmlWriteError for control characters other than tab, LF
// and CR, and for invalid UTF-8.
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
// A piece of outside text for an error message: at most 60 characters, in quotes, made safe
// to write.
std::string QuoteXmlSnippet(std::string_view text);

// Throws XmlReadError for text XML 1.0 cannot carry (invalid UTF-8, control characters
// other than tab, LF and CR): what a peer sends us must be writable again as it came.
void CheckReadableText(std::string_view text);

}  // namespace px
