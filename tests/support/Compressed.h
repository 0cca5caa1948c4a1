// Bodies compressed with zlib, for the tests of compressed requests.
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>

namespace px::test {

// data as one zlib (window_bits 15), raw deflate (-15) or gzip (31) stream.
inline std::string Compressed(const std::string& data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

inline std::string Gzipped(const std::string& data) {
  return Compressed(data, 31);
}

}  // namespace px::test
