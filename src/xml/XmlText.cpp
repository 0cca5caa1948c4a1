#include "xml/XmlText.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PX_XML_SCAN_AVX2 1
#endif

#include "util/Text.h"
#include "xml/XmlErrors.h"

namespace px {

namespace {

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
// Thirty-two bytes at a time, on processors that have AVX2 (chosen at run time). '<' (3C) and
// '>' (3E) differ in bit 1 alone, so with that bit set both read 3E and no other byte does;
// '"' (22) and '&' (26) differ in bit 2 alone, which attribute values set to find both.
__attribute__((target("avx2"), always_inline)) inline uint32_t LooksAvx2(const char* at,
                                                                         bool attr) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  __m256i look = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);  // signed, as in SSE2's
  look = _mm256_or_si256(
      look, _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x02)), _mm256_set1_epi8('>')));
  look = _mm256_or_si256(look, _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(attr ? 4 : 0)),
                                                 _mm256_set1_epi8('&')));
  return static_cast<uint32_t>(_mm256_movemask_epi8(look));
}

__attribute__((target("avx2"))) size_t PlainRunAvx2(const char* p, size_t n, bool attr) {
  size_t i = 0;
  // Two vectors a turn, one test for both.
  for (; i + 64 <= n; i += 64) {
    const uint32_t low = LooksAvx2(p + i, attr);
    const uint32_t high = LooksAvx2(p + i + 32, attr);
    if (const uint64_t mask = static_cast<uint64_t>(high) << 32 | low) {
      return i + static_cast<size_t>(__builtin_ctzll(mask));
    }
  }
  if (n < 32) return FinishRun(p, i, n, attr);
  // The last 63 bytes or fewer: vectors up to the one that ends with the text, whose bytes
  // before i are known plain already.
  for (; i < n; i += 32) {
    const size_t at = i + 32 <= n ? i : n - 32;
    if (const uint32_t mask = LooksAvx2(p + at, attr)) {
      return at + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
  return n;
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
    i += XmlCharLength<XmlWriteError>(text.substr(i));
  }
  flush(n);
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

std::string QuoteXmlSnippet(std::string_view s) {
  constexpr size_t kMax = 60;
  return "\"" + SanitizeXmlText(s.substr(0, kMax)) + (s.size() > kMax ? "...\"" : "\"");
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
    i += XmlCharLength<XmlReadError>(text.substr(i));
  }
}

}  // namespace px
