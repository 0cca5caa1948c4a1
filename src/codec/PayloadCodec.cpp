#include "codec/PayloadCodec.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "codec/LZW.h"
#include "codec/Utf16.h"

namespace px {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kBad = 0x01000000;  // flag above the 24 data bits of a group

// Two output characters for every 12-bit value: one lookup per half of a 3-byte group.
struct EncodeTable {
  std::array<uint16_t, 4096> pair{};
  constexpr EncodeTable() {
    for (int v = 0; v < 4096; ++v) {
      // Stored in memory order: first character at the lower address.
      const auto c0 = static_cast<unsigned char>(kAlphabet[v >> 6]);
      const auto c1 = static_cast<unsigned char>(kAlphabet[v & 63]);
      if constexpr (std::endian::native == std::endian::little)
        pair[v] = static_cast<uint16_t>(c0 | c1 << 8);
      else
        pair[v] = static_cast<uint16_t>(c0 << 8 | c1);
    }
  }
};
constexpr EncodeTable kEncode;

// Each character's 6 bits already shifted to its place in a group of four; characters
// outside the alphabet (including "=") carry kBad so one test covers the whole group.
struct DecodeTables {
  std::array<std::array<uint32_t, 256>, 4> shifted{};
  std::array<int8_t, 256> value{};  // 0-63, or -1 outside the alphabet
  constexpr DecodeTables() {
    for (auto& v : value) v = -1;
    for (auto& t : shifted)
      for (auto& v : t) v = kBad;
    for (int i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(kAlphabet[i]);
      value[c] = static_cast<int8_t>(i);
      for (int k = 0; k < 4; ++k) shifted[k][c] = static_cast<uint32_t>(i) << (18 - 6 * k);
    }
  }
};
constexpr DecodeTables kDecode;

inline uint32_t DecodeGroup(const unsigned char* s) {
  return kDecode.shifted[0][s[0]] | kDecode.shifted[1][s[1]] | kDecode.shifted[2][s[2]] |
         kDecode.shifted[3][s[3]];
}

inline void PutGroup(unsigned char* o, uint32_t v) {
  o[0] = static_cast<unsigned char>(v >> 16);
  o[1] = static_cast<unsigned char>(v >> 8);
  o[2] = static_cast<unsigned char>(v);
}

}  // namespace

// "=" ends the current group, so padded texts joined together still decode.

std::string Base64Decode(std::string_view text) {
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = s + text.size();
  uint32_t acc = 0;
  int count = 0;  // characters of the current group
  while (s != end) {
    if (count == 0) {
      while (end - s >= 4) {
        const uint32_t v = DecodeGroup(s);
        if (v & kBad) break;
        PutGroup(o, v);
        o += 3;
        s += 4;
      }
      if (s == end) break;
    }
    const unsigned char c = *s++;
    const int v = kDecode.value[c];
    if (v >= 0) {
      acc = acc << 6 | static_cast<uint32_t>(v);
      if (++count == 4) {
        PutGroup(o, acc);
        o += 3;
        acc = 0;
        count = 0;
      }
    } else if (c == '=') {
      // The bytes complete in the group so far; the leftover bits are padding.
      if (count >= 2) *o++ = static_cast<unsigned char>(acc >> (6 * count - 8));
      if (count == 3) *o++ = static_cast<unsigned char>(acc >> 2);
      acc = 0;
      count = 0;
    }
  }
  if (count >= 2) *o++ = static_cast<unsigned char>(acc >> (6 * count - 8));
  if (count == 3) *o++ = static_cast<unsigned char>(acc >> 2);
  out.resize(static_cast<size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

std::string Base64DecodeCounted(std::string_view text) {
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = s + text.size();
  size_t kept = 0;
  unsigned char last = 0, beforeLast = 0;
  while (s != end) {
    // Whole groups of alphabet characters, the usual case.
    const auto* run = s;
    while (end - s >= 4) {
      const uint32_t v = DecodeGroup(s);
      if (v & kBad) break;
      PutGroup(o, v);
      o += 3;
      s += 4;
    }
    if (s != run) {
      kept += static_cast<size_t>(s - run);
      beforeLast = s[-2];
      last = s[-1];
    }
    if (s == end) break;

    // One group gathered character by character.
    unsigned char g[4] = {'A', 'A', 'A', 'A'};
    int n = 0;
    while (n < 4 && s != end) {
      const unsigned char c = *s++;
      if (c <= 32) continue;
      g[n++] = c;
      beforeLast = last;
      last = c;
    }
    if (n == 0) break;
    kept += static_cast<size_t>(n);
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
      v |= static_cast<uint32_t>(std::max<int>(kDecode.value[g[k]], 0)) << (18 - 6 * k);
    if (n >= 3 && g[2] == '=') {
      *o++ = static_cast<unsigned char>(v >> 16);
    } else if (n == 4 && g[3] == '=') {
      *o++ = static_cast<unsigned char>(v >> 16);
      *o++ = static_cast<unsigned char>(v >> 8);
    } else {
      PutGroup(o, v);
      o += 3;
    }
  }
  if (kept <= 3) return {};
  size_t count = 3 * ((kept + 3) / 4);
  if (beforeLast == '=')
    count -= 2;
  else if (last == '=')
    count -= 1;
  // Groups that stopped early inside the text leave zeros at the end, as the count says.
  const size_t produced = static_cast<size_t>(o - reinterpret_cast<unsigned char*>(out.data()));
  if (produced < count) std::memset(o, 0, count - produced);
  out.resize(count);
  return out;
}

namespace {

[[noreturn]] void ThrowZlib(int code) {
  throw ZlibError(zError(code));
}

// Deflates source after whatever dest already holds, as one finished zlib stream.
void DeflateAppend(std::string_view source, std::string& dest) {
  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) ThrowZlib(rc);
  const size_t start = dest.size();
  dest.resize(start + deflateBound(&zs, static_cast<uLong>(source.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(source.data()));
  zs.next_out = reinterpret_cast<Bytef*>(dest.data() + start);
  // deflateBound covers the whole stream, so one Z_FINISH call completes it unless the
  // input is larger than one call can take.
  size_t inLeft = source.size();
  do {
    const uInt chunk = inLeft > UINT_MAX ? UINT_MAX : static_cast<uInt>(inLeft);
    zs.avail_in = chunk;
    inLeft -= chunk;
    const size_t outUsed = static_cast<size_t>(reinterpret_cast<char*>(zs.next_out) - dest.data());
    const size_t outLeft = dest.size() - outUsed;
    zs.avail_out = outLeft > UINT_MAX ? UINT_MAX : static_cast<uInt>(outLeft);
    rc = deflate(&zs, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
  } while (inLeft > 0 && rc == Z_OK);
  const size_t outUsed = static_cast<size_t>(reinterpret_cast<char*>(zs.next_out) - dest.data());
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) ThrowZlib(rc == Z_OK ? Z_BUF_ERROR : rc);
  dest.resize(outUsed);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Inflates one zlib stream. A stream cut short yields what came out before the cut;
// damage raises zlib's text for it. The output grows in a raw buffer (realloc can move
// large blocks without copying) and is copied once into the result.
[[noreturn]] void ThrowTooLarge(size_t limit) {
  throw PayloadTooLargeError("the decoded field is longer than the limit of " +
                             std::to_string(limit) + " bytes");
}

// Past max_output bytes of output the stream is refused: the buffer never grows beyond
// max_output + 1 bytes, whatever the stream claims.
std::string Inflate(std::string_view source, size_t max_output) {
  z_stream zs{};
  int rc = inflateInit2(&zs, 15);
  if (rc != Z_OK) ThrowZlib(rc);
  const size_t most = max_output == SIZE_MAX ? max_output : max_output + 1;
  size_t capacity = std::min(
      std::max<size_t>(source.size() > SIZE_MAX / 5 ? SIZE_MAX : source.size() * 5, 4096), most);
  std::unique_ptr<unsigned char, FreeDeleter> buffer(
      static_cast<unsigned char*>(std::malloc(capacity)));
  if (!buffer) {
    inflateEnd(&zs);
    throw std::bad_alloc();
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(source.data()));
  size_t inLeft = source.size();
  size_t used = 0;
  for (;;) {
    if (used == capacity) {
      if (capacity >= most) {
        inflateEnd(&zs);
        ThrowTooLarge(max_output);
      }
      const size_t bigger = capacity > most / 2 ? most : capacity * 2;
      void* grown = std::realloc(buffer.get(), bigger);
      if (grown == nullptr) {
        inflateEnd(&zs);
        throw std::bad_alloc();
      }
      (void)buffer.release();
      buffer.reset(static_cast<unsigned char*>(grown));
      capacity = bigger;
    }
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.avail_in = inLeft > UINT_MAX ? UINT_MAX : static_cast<uInt>(inLeft);
      inLeft -= zs.avail_in;
    }
    const size_t room = capacity - used;
    const uInt avail = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
    zs.next_out = buffer.get() + used;
    zs.avail_out = avail;
    rc = inflate(&zs, Z_NO_FLUSH);
    used += avail - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // No progress with room left over: the input ran out before the stream's end.
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      ThrowZlib(rc == Z_NEED_DICT ? Z_DATA_ERROR : rc);
    }
  }
  inflateEnd(&zs);
  if (used > max_output) ThrowTooLarge(max_output);
  return std::string(reinterpret_cast<const char*>(buffer.get()), used);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* o = out.data();
  size_t left = bytes.size();
  for (; left >= 3; left -= 3, s += 3, o += 4) {
    const uint32_t v = static_cast<uint32_t>(s[0]) << 16 | static_cast<uint32_t>(s[1]) << 8 | s[2];
    std::memcpy(o, &kEncode.pair[v >> 12], 2);
    std::memcpy(o + 2, &kEncode.pair[v & 0xFFF], 2);
  }
  if (left > 0) {
    const uint32_t v =
        static_cast<uint32_t>(s[0]) << 16 | (left == 2 ? static_cast<uint32_t>(s[1]) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::string EncodePayload(std::string_view text, TCompression compression) {
  switch (compression) {
    case TCompression::c_Base64_LZ: {
      std::string packed;
      LZWCompress(text, packed);
      return Base64Encode(packed);
    }
    case TCompression::c_Base64_ZLib: {
      std::string packed;
      DeflateAppend(text, packed);
      return Base64Encode(packed);
    }
    case TCompression::c_Base64:
    default:
      return Base64Encode(text);
  }
}

std::string DecodePayload(std::string_view text, TCompression compression, size_t max_output) {
  switch (compression) {
    case TCompression::c_Base64_LZ: {
      // A damaged stream yields what was decoded before the damage.
      std::string bytes;
      if (LZWDecompress(Base64DecodeCounted(text), bytes, max_output) == lzwTooLarge)
        ThrowTooLarge(max_output);
      return bytes;
    }
    case TCompression::c_Base64_ZLib:
      return Inflate(Base64DecodeCounted(text), max_output);
    case TCompression::c_Base64:
    default: {
      // Never longer than three quarters of the text, but held to the same limit.
      std::string bytes = Base64Decode(text);
      if (bytes.size() > max_output) ThrowTooLarge(max_output);
      return bytes;
    }
  }
}

std::string ToUtf8Payload(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::string(text.substr(3));
  if (text.starts_with("\xFF\xFE")) return Utf16ToUtf8(text.substr(2), false);
  if (text.starts_with("\xFE\xFF")) return Utf16ToUtf8(text.substr(2), true);
  // Byte texts are UTF-8 already on this platform.
  return std::string(text);
}

bool IsZlibFramed(std::string_view probe, std::string_view marker) {
  constexpr size_t kMarkerLength = 16;
  return probe.size() >= kMarkerLength && probe.substr(0, kMarkerLength) == marker;
}

std::string PackZlibFramed(std::string_view stream) {
  // Short streams are framed whatever they hold: too short to be a frame with content.
  constexpr size_t kProbeLength = 32;
  if (stream.size() > kProbeLength &&
      IsZlibFramed(stream.substr(0, kProbeLength), kZlibFrameMarker))
    return std::string(stream);
  static constexpr unsigned char kMarkerBytes[12] = {0x7A, 0x00, 0x0F, 0x00, 0x6C, 0x00,
                                                     0x69, 0x00, 0x62, 0x00, 0x10, 0x00};
  std::string frame(reinterpret_cast<const char*>(kMarkerBytes), sizeof kMarkerBytes);
  DeflateAppend(stream, frame);
  return Base64Encode(frame);
}

}  // namespace px
