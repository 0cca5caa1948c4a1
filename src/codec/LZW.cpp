#include "codec/LZW.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>

namespace px {

namespace {

constexpr uint32_t kEndCode = 256;
constexpr uint32_t kGrowCode = 257;
constexpr uint32_t kResetCode = 258;
constexpr uint32_t kFirstCode = 259;
constexpr uint32_t kLastCode = 4095;
constexpr uint32_t kStartWidth = 9;
constexpr uint32_t kMaxWidth = 12;
// Bound of the decompressor's tables and stack.
constexpr uint32_t kTableSize = 5021;

// Packs codes least significant bit first. The caller guarantees room in the output.
class BitWriter {
 public:
  explicit BitWriter(unsigned char* out) : out_(out) {}

  void Put(uint32_t code, uint32_t width) {
    acc_ |= code << bits_;
    bits_ += width;
    while (bits_ >= 8) {
      *out_++ = static_cast<unsigned char>(acc_);
      acc_ >>= 8;
      bits_ -= 8;
    }
  }

  // The pending bits go out in the low bits of one last byte.
  void Flush() {
    if (bits_ > 0) *out_++ = static_cast<unsigned char>(acc_);
    acc_ = 0;
    bits_ = 0;
  }

  unsigned char* Position() const { return out_; }

 private:
  unsigned char* out_;
  uint32_t acc_ = 0;
  uint32_t bits_ = 0;
};

class BitReader {
 public:
  BitReader(const unsigned char* p, const unsigned char* end) : begin_(p), p_(p), end_(end) {}

  // Fails when the source ends before the code does. Taking bytes ahead of need changes
  // nothing but the moment a failure is seen, which is the same code either way.
  bool Read(uint32_t width, uint32_t& code) {
    if (bits_ < width) {
      while (bits_ <= 56 && p_ != end_) {
        acc_ |= static_cast<uint64_t>(*p_++) << bits_;
        bits_ += 8;
      }
      if (bits_ < width) return false;
    }
    code = static_cast<uint32_t>(acc_) & ((1u << width) - 1);
    acc_ >>= width;
    bits_ -= width;
    return true;
  }

  bool Consumed() const { return p_ != begin_; }

 private:
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  uint64_t acc_ = 0;
  uint32_t bits_ = 0;
};

// Compressor dictionary: open addressing over (prefix << 8 | byte) keys. Any exact lookup
// yields the same codes; a multiplicative hash at under half load keeps probes short.
constexpr uint32_t kSlotBits = 13;
constexpr uint32_t kSlots = 1u << kSlotBits;

inline uint32_t SlotOf(uint32_t key) {
  return (key * 0x9E3779B1u) >> (32 - kSlotBits);
}

// Upper bound of the compressed size: at most one code per input byte at 12 bits, plus the
// growth and reset codes of each dictionary generation, the end code and the pending byte.
size_t CompressBound(size_t n) {
  return n + n / 2 + n / 256 + 32;
}

// Output appended to a string: sized once for the usual case, doubled when short, trimmed
// to what was written when done.
class OutBuffer {
 public:
  OutBuffer(std::string& dest, size_t hint) : dest_(dest), start_(dest.size()) {
    dest_.resize(start_ + hint);
    pos_ = start_;
  }
  ~OutBuffer() { dest_.resize(pos_); }

  // Makes room for n more bytes and returns where they go.
  unsigned char* Reserve(size_t n) {
    if (dest_.size() - pos_ < n) dest_.resize(std::max(dest_.size() * 2, pos_ + n));
    return reinterpret_cast<unsigned char*>(dest_.data()) + pos_;
  }
  void Commit(size_t n) { pos_ += n; }
  // Drops what was written past size bytes.
  void Truncate(size_t size) { pos_ = std::min(pos_, start_ + size); }
  size_t Size() const { return pos_ - start_; }
  const unsigned char* At(size_t offset) const {
    return reinterpret_cast<const unsigned char*>(dest_.data()) + start_ + offset;
  }

 private:
  std::string& dest_;
  size_t start_;
  size_t pos_;
};

// Copies n bytes from earlier output in 16-byte steps. from + n never passes to, so no step
// reads what an earlier step wrote; up to 15 bytes past to + n are scribbled on, which the
// caller has reserved and later overwrites.
inline void CopyEarlier(unsigned char* to, const unsigned char* from, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    unsigned char chunk[16];
    std::memcpy(chunk, from + i, 16);
    std::memcpy(to + i, chunk, 16);
  }
}

std::string ReadRest(std::istream& source) {
  std::string data;
  std::streambuf* buf = source.rdbuf();
  if (buf == nullptr || !source.good()) return data;
  char chunk[1 << 16];
  for (;;) {
    std::streamsize n = buf->sgetn(chunk, sizeof chunk);
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

int WriteAll(std::ostream& dest, const std::string& data) {
  if (data.empty()) return lzwOk;
  dest.write(data.data(), static_cast<std::streamsize>(data.size()));
  return dest ? lzwOk : lzwWriteFailed;
}

}  // namespace

int LZWCompress(std::string_view source, std::string& dest) {
  if (source.empty()) return lzwOk;

  const size_t start = dest.size();
  dest.resize(start + CompressBound(source.size()));
  BitWriter out(reinterpret_cast<unsigned char*>(dest.data()) + start);

  // A slot holds key << 12 | code; codes start at 259, so 0 marks an empty slot.
  auto slots = std::make_unique<uint32_t[]>(kSlots);
  uint32_t width = kStartWidth;
  uint32_t limit = (1u << width) - 1;
  uint32_t next = kFirstCode;
  auto setUp = [&] {
    width = kStartWidth;
    limit = (1u << width) - 1;
    next = kFirstCode;
    std::memset(slots.get(), 0, kSlots * sizeof(uint32_t));
  };
  // The width grows only when a code needs it, announced by the growth code.
  auto emit = [&](uint32_t x) {
    while (x >= limit && width < kMaxWidth) {
      out.Put(kGrowCode, width);
      ++width;
      limit = (1u << width) - 1;
    }
    out.Put(x, width);
  };

  setUp();
  const auto* p = reinterpret_cast<const unsigned char*>(source.data());
  const auto* end = p + source.size();
  uint32_t cur = *p++;
  while (p != end) {
    const uint32_t c = *p++;
    const uint32_t key = cur << 8 | c;
    uint32_t h = SlotOf(key);
    uint32_t slot;
    while ((slot = slots[h]) != 0 && (slot >> 12) != key) h = (h + 1) & (kSlots - 1);
    if (slot != 0) {
      cur = slot & 0xFFF;
      continue;
    }
    const bool full = next > kLastCode;
    if (!full) slots[h] = key << 12 | next++;
    emit(cur);
    cur = c;
    if (full) {
      out.Put(kResetCode, width);
      setUp();
    }
  }
  emit(cur);
  out.Put(kEndCode, width);
  out.Flush();

  dest.resize(static_cast<size_t>(out.Position() - reinterpret_cast<unsigned char*>(dest.data())));
  return lzwOk;
}

int LZWDecompress(std::string_view source, std::string& dest, std::size_t max_output) {
  const auto* src = reinterpret_cast<const unsigned char*>(source.data());
  BitReader in(src, src + source.size());
  // Typical text shrinks to a third or less; the buffer grows when that is not enough.
  constexpr size_t kSlackBytes = 16;
  const size_t hint = source.size() > max_output / 4 ? max_output : source.size() * 4;
  OutBuffer out(dest, std::min(hint, max_output) + kTableSize + kSlackBytes);

  // The dictionary proper: entries that a damaged stream names before defining them read
  // as prefix 0, byte 0.
  auto prefix = std::make_unique<uint16_t[]>(kTableSize);
  auto suffix = std::make_unique<unsigned char[]>(kTableSize);
  // Where a code's string already stands in the output, and its length; length 0 when
  // only the table walk tells its string (damaged streams).
  auto offset = std::make_unique_for_overwrite<size_t[]>(kTableSize);  // read only after length
  auto length = std::make_unique<uint16_t[]>(kTableSize);
  unsigned char stack[kTableSize];

  uint32_t width = kStartWidth;
  uint32_t next = kFirstCode;
  uint32_t old = 0;
  uint32_t firstByte = 0;
  // The previous code's output; clean when it equals that code's string in the table.
  size_t lastPos = 0;
  uint32_t lastLen = 0;
  bool lastClean = false;

  // The first code of a generation is a literal, written as it is.
  auto startGeneration = [&]() -> bool {
    uint32_t f;
    if (!in.Read(kStartWidth, f)) return false;
    old = f;
    lastPos = out.Size();
    lastLen = 0;
    lastClean = false;
    if (f != kEndCode) {
      firstByte = f & 0xFF;
      *out.Reserve(1) = static_cast<unsigned char>(firstByte);
      out.Commit(1);
      lastLen = 1;
      lastClean = f <= 255;
    }
    return true;
  };

  // The table walk: pushes from the last byte back, and stops at the table bounds (a
  // damaged stream may even have made a cycle of prefixes).
  uint32_t sp = 0;
  auto spell = [&](uint32_t code) -> bool {
    while (code > 255) {
      if (code >= kTableSize || sp >= kTableSize) return false;
      stack[sp++] = suffix[code];
      code = prefix[code];
    }
    if (sp >= kTableSize) return false;
    stack[sp++] = static_cast<unsigned char>(code);
    return true;
  };

  constexpr uint32_t kSlack = 16;  // CopyEarlier may run this far past its end
  int result = lzwBadStream;
  if (startGeneration()) {
    for (;;) {
      uint32_t x;
      if (!in.Read(width, x)) break;
      if (x == kEndCode) {
        result = lzwOk;
        break;
      }
      if (x == kGrowCode) {
        // No writer goes past 12 bits; a wider code can only come from damage.
        if (width >= kMaxWidth) break;
        ++width;
        continue;
      }
      if (x == kResetCode) {
        width = kStartWidth;
        next = kFirstCode;
        startGeneration();  // a failed read here fails again at the top of the loop
        continue;
      }

      unsigned char* o = out.Reserve(kTableSize + kSlack);
      const size_t pos = out.Size();
      uint32_t n = 0;
      bool clean = true;
      if (x <= 255) {
        *o = static_cast<unsigned char>(x);
        n = 1;
      } else if (x < next && length[x] != 0) {
        n = length[x];
        CopyEarlier(o, out.At(offset[x]), n);
      } else if (x >= next && lastClean && lastLen < kTableSize) {
        // The code about to be defined: the old string plus its own first byte.
        CopyEarlier(o, out.At(lastPos), lastLen);
        o[lastLen] = static_cast<unsigned char>(firstByte);
        n = lastLen + 1;
        clean = x == next;
      } else {
        sp = 0;
        if (x < next) {
          if (!spell(x)) break;
        } else {
          stack[sp++] = static_cast<unsigned char>(firstByte);
          if (!spell(old)) break;
        }
        n = sp;
        for (uint32_t i = sp; i > 0;) *o++ = stack[--i];
        clean = false;
      }
      out.Commit(n);
      firstByte = *out.At(pos);
      if (out.Size() > max_output) {
        out.Truncate(max_output);
        result = lzwTooLarge;
        break;
      }

      if (next <= kLastCode) {
        prefix[next] = static_cast<uint16_t>(old);
        suffix[next] = static_cast<unsigned char>(firstByte);
        // The old output followed by this output's first byte spells the new code.
        const bool known = lastClean && lastLen < kTableSize;
        offset[next] = lastPos;
        length[next] = static_cast<uint16_t>(known ? lastLen + 1 : 0);
        ++next;
      }
      old = x;
      lastPos = pos;
      lastLen = n;
      lastClean = clean;
    }
  }
  if (result == lzwBadStream && !in.Consumed()) result = lzwOk;
  if (result != lzwTooLarge && out.Size() > max_output) {
    out.Truncate(max_output);
    result = lzwTooLarge;
  }
  return result;
}

int LZWCompress(std::istream& source, std::ostream& dest) {
  const std::string data = ReadRest(source);
  std::string packed;
  LZWCompress(data, packed);
  return WriteAll(dest, packed);
}

int LZWDecompress(std::istream& source, std::ostream& dest) {
  const std::string data = ReadRest(source);
  std::string unpacked;
  const int result = LZWDecompress(data, unpacked);
  const int written = WriteAll(dest, unpacked);
  return written != lzwOk ? written : result;
}

}  // namespace px
