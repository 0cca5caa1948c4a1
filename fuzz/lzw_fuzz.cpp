// The LZW decoder on any bytes (both forms must agree), and the coder against it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "codec/LZW.h"
#include "codec/PayloadCodec.h"

// Takes the input first as a packed stream, which may be refused, then as plain bytes, which must
// survive a round trip; a broken rule aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string unpacked = "kept";  // output is appended
  const int result = px::LZWDecompress(input, unpacked);
  if (result != px::lzwOk && result != px::lzwBadStream) std::abort();
  if (unpacked.compare(0, 4, "kept") != 0) std::abort();

  // Braces, since parentheses here would declare a function.
  std::istringstream source{std::string(input)};
  std::ostringstream dest;
  if (px::LZWDecompress(source, dest) != result) std::abort();
  // Compared after a refused stream too, so both forms must leave the same partial output.
  if (dest.str() != std::string_view(unpacked).substr(4)) std::abort();

  std::string packed;
  if (px::LZWCompress(input, packed) != px::lzwOk) std::abort();
  std::string back;
  if (px::LZWDecompress(packed, back) != px::lzwOk || back != input) std::abort();
  // The same packed bytes must also come back through the Base64 payload path.
  if (px::DecodePayload(px::Base64Encode(packed), px::TCompression::c_Base64_LZ) != input)
    std::abort();
  return 0;
}
