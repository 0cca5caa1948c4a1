/*
 * Trims, folds and decodes text byte by byte, without using the locale. The case-blind comparisons
 * build on the single-character folding in the header, and IsValidUtf8 walks a string with
 * DecodeUtf8, moving on by each step's length.
 */
#include "util/Text.h"

#include <cstdint>

namespace px {

std::string_view Trim(std::string_view s) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and UTF-8 letters
  // would be trimmed as blanks.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimAny(std::string_view s, std::string_view blanks) {
  const size_t b = s.find_first_not_of(blanks);
  // All blanks: an empty view at the end of s, still pointing into the argument.
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCaseAscii(std::string_view s, std::string_view prefix) {
  // The size test comes first, so a string shorter than the prefix is simply no match.
  return s.size() >= prefix.size() && EqualsNoCaseAscii(s.substr(0, prefix.size()), prefix);
}

Utf8Step DecodeUtf8(std::string_view s) {
  const auto b = static_cast<uint8_t>(s[0]);
  if (b < 0x80) return {b, 1, true};
  // The lead byte gives the length, its payload bits and the range allowed for the second
  // byte; that range is what rules out overlong forms, surrogates and values above
  // U+10FFFF, so a bad second byte ends the maximal subpart after the lead.
  size_t len = 0;
  char32_t cp = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or a lead that is never valid: the defaults give an invalid step
    // of length 1, so a caller still moves forward.
    return {};
  }
  for (size_t k = 1; k < len; ++k) {
    if (k >= s.size()) return {0, k, false};
    const auto c = static_cast<uint8_t>(s[k]);
    // k counts the bytes accepted so far: E2 82 41 fails at k = 2, and 41 is left for the next
    // step.
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {0, k, false};
    // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len, true};
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const Utf8Step step = DecodeUtf8(s);
    if (!step.Valid) return false;
    s.remove_prefix(step.Length);
  }
  return true;
}

size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  for (const char c : s) {
    // Continuation bytes have the form 10xxxxxx; D0 96 counts once, for D0.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace px
