#include "net/ContentCoding.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace px {

namespace {

// The least room a decoded body gets: past the largest block glibc's allocator keeps for
// reuse in the arena of the thread that freed it (its mmap threshold follows the blocks freed
// up to 32 MiB). Each decoded body is then a mapping of its own, given back to the system
// when it is freed; otherwise a burst of bodies decoded at once on many workers leaves every
// worker's arena holding its largest body long after. Only the pages written cost memory.
constexpr std::size_t kLeastRoom = (std::size_t{32} << 20) + (std::size_t{64} << 10);

// Inflates one zlib, raw deflate or gzip stream (window_bits as zlib takes them), handing
// the output to take a piece at a time, never past limit. Concatenated gzip members are read
// one after the other.
template <class Take>
Decoded Inflate(std::string_view in, int window_bits, std::size_t limit, Take take) {
  std::size_t produced = 0;
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return Decoded::Corrupt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  Decoded result = Decoded::Ok;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t n = sizeof buf - z.avail_out;
    produced += n;
    if (produced > limit) {
      result = Decoded::TooLarge;
      break;
    }
    take(buf, n);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another gzip member may follow; anything else after the stream is damage.
      if (window_bits <= 15 || inflateReset(&z) != Z_OK) {
        result = Decoded::Corrupt;
        break;
      }
      continue;
    }
    // Z_BUF_ERROR with fresh output room: the data ends before the stream's end mark.
    if (rc != Z_OK) {
      result = Decoded::Corrupt;
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

}  // namespace

Decoded DecodeBody(std::string_view header, std::string& body, std::size_t limit,
                   std::string& unsupported, const std::function<bool(std::size_t)>& hold_bytes) {
  std::vector<std::string> codings;
  for (std::size_t start = 0; start <= header.size();) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string c(header.substr(start, end - start));
    c.erase(0, c.find_first_not_of(" \t"));
    c.erase(c.find_last_not_of(" \t") + 1);
    std::transform(c.begin(), c.end(), c.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (!c.empty()) codings.push_back(std::move(c));
    start = end + 1;
  }
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    int window_bits = 0;
    if (*it == "identity") continue;
    if (*it == "gzip" || *it == "x-gzip") {
      window_bits = 16 + MAX_WBITS;
    } else if (*it == "deflate") {
      // "deflate" means a zlib stream, but some clients send raw deflate data; a zlib
      // stream is known by its two-byte header.
      const bool zlib_header =
          body.size() >= 2 && (static_cast<unsigned char>(body[0]) & 0x0F) == Z_DEFLATED &&
          ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) % 31 ==
              0;
      window_bits = zlib_header ? MAX_WBITS : -MAX_WBITS;
    } else {
      unsupported = *it;
      return Decoded::Unsupported;
    }
    // The decoded size is learnt first, without keeping the output, and held against the
    // bound at once as a Content-Length would be: bodies decoded at once never grow side by
    // side into the bound, and a bomb costs no memory at all.
    std::size_t size = 0;
    Decoded d =
        Inflate(body, window_bits, limit, [&size](const char*, std::size_t n) { size += n; });
    if (d != Decoded::Ok) return d;
    if (hold_bytes && !hold_bytes(body.size() + size)) return Decoded::OverBound;
    std::string out;
    out.reserve(std::max(size, kLeastRoom));
    d = Inflate(body, window_bits, limit,
                [&out](const char* p, std::size_t n) { out.append(p, n); });
    if (d != Decoded::Ok) return d;
    body = std::move(out);
  }
  return Decoded::Ok;
}

}  // namespace px
