// Both Base64 readers on any text, and both against the encoder on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/PayloadCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // As text: every character counts for at most six bits.
  const std::string plain = px::Base64Decode(input);
  if (plain.size() > size / 4 * 3 + 2) std::abort();
  const std::string counted = px::Base64DecodeCounted(input);
  if (counted.size() > (size + 3) / 4 * 3) std::abort();
  if (px::DecodePayload(input, px::TCompression::c_Base64) != plain) std::abort();

  // As bytes: whatever we encode, both readers give back.
  const std::string encoded = px::Base64Encode(input);
  if (encoded.size() != (size + 2) / 3 * 4) std::abort();
  if (px::Base64Decode(encoded) != input) std::abort();
  if (!input.empty() && px::Base64DecodeCounted(encoded) != input) std::abort();
  return 0;
}
