// Small text helpers used across the system: trimming, ASCII case folding and comparison,
// UTF-8 decoding and validation, and looking an enumeration member up by its name.
// Everything here works on bytes: only the ASCII letters A-Z / a-z are ever folded, so
// UTF-8 text (Cyrillic names among it) passes through untouched.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace px {

// ---- Trimming ----
// The returned views point into the argument: keep the argument alive while they are used.

// Strips bytes <= ' ' (blanks and control characters) from both ends.
std::string_view Trim(std::string_view s);

// White space as XML 1.0 defines it.
inline constexpr std::string_view kXmlSpace = " \t\r\n";
// What std::isspace accepts in the "C" locale.
inline constexpr std::string_view kCSpace = " \t\n\v\f\r";

// Strips any of the bytes in `blanks` from both ends.
std::string_view TrimAny(std::string_view s, std::string_view blanks);

// ---- ASCII case ----

constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
constexpr char ToUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
bool StartsWithNoCaseAscii(std::string_view s, std::string_view prefix);

// ---- UTF-8 ----

// One step of decoding. A valid sequence gives its code point and length. An invalid one
// gives valid = false and the length of its maximal subpart (at least 1): the bytes that
// still looked like the start of a valid sequence, which a converter replaces by one U+FFFD.
struct Utf8Step {
  char32_t CodePoint = 0;
  std::size_t Length = 1;
  bool Valid = false;
};

// Decodes the sequence at the start of s (which must not be empty). Overlong forms,
// surrogates (U+D800..U+DFFF), values above U+10FFFF and truncated sequences are invalid.
Utf8Step DecodeUtf8(std::string_view s);

// True when the bytes are well-formed UTF-8 in the sense of DecodeUtf8.
bool IsValidUtf8(std::string_view s);

// Number of code points, counting each byte that does not continue a sequence. Meant for
// text already known to be UTF-8 (widths of data packet columns).
std::size_t CodePointCount(std::string_view s);

// A code point XML 1.0 documents may carry (tab, LF, CR, and U+0020 up, less U+FFFE/U+FFFF;
// surrogates never come out of DecodeUtf8).
constexpr bool IsXmlChar(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// ---- Enumerations by name ----
// `names` lists the members' names in the order of their values 0..N-1.

template <typename E, std::size_t N>
constexpr std::optional<E> EnumFromName(const std::array<std::string_view, N>& names,
                                        std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E, std::size_t N>
std::optional<E> EnumFromNameNoCaseAscii(const std::array<std::string_view, N>& names,
                                         std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (EqualsNoCaseAscii(names[i], name)) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace px
