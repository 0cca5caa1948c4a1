/*
 * Converts between UTF-8 and UTF-16 bytes one code point at a time: each direction reads a code
 * point from the input, puts U+FFFD in its place when the input is malformed, and appends it
 * through one of two writers. The writers do not check their argument, so the loops must hand them
 * only real code points.
 */
#include "codec/Utf16.h"

#include <cstdint>

#include "util/Text.h"

namespace px {

namespace {

void PutUnit(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

void PutCodePoint16(std::string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    // U+1F600 less 0x10000 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten,
    // 0x200, give DE00.
    cp -= 0x10000;
    PutUnit(out, 0xD800 + (cp >> 10));
    PutUnit(out, 0xDC00 + (cp & 0x3FF));
  } else {
    PutUnit(out, cp);
  }
}

void PutCodePoint8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

std::string Utf8ToUtf16LE(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  while (!utf8.empty()) {
    const Utf8Step step = DecodeUtf8(utf8);
    PutCodePoint16(out, step.Valid ? step.CodePoint : kReplacement);
    // The loop ends only if Length is at least 1 for a malformed step too.
    utf8.remove_prefix(step.Length);
  }
  return out;
}

std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) -> uint32_t {
    const uint32_t a = static_cast<uint8_t>(bytes[2 * k]),
                   b = static_cast<uint8_t>(bytes[2 * k + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  for (size_t k = 0; k < units; ++k) {
    const uint32_t u = unit(k);
    // A high surrogate is joined only with a low one right after it: D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = U+1F600. Otherwise it falls through to U+FFFD alone, and the next unit is
    // read on its own.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const uint32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        PutCodePoint8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    PutCodePoint8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  if (bytes.size() % 2 != 0) PutCodePoint8(out, kReplacement);
  return out;
}

}  // namespace px
