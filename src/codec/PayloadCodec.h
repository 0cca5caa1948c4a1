// Payload encodings of the SOAP string fields: Base64, Base64 of LZW, Base64 of zlib;
// UTF-8 preparation of outgoing documents and the zlib frame used by data packets.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace px {

// How the encoded string fields of a record are encoded. Ordinals travel nowhere (the
// wire carries member names) but keep the published order.
enum class TCompression : int { c_Base64 = 0, c_Base64_LZ = 1, c_Base64_ZLib = 2 };

// Raised for damaged zlib data; what() is zlib's own text for the failure ("data error").
class ZlibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when a decoded field would be longer than the limit it was decoded under: a few
// hundred kilobytes of zlib or LZW stream can stand for gigabytes.
class PayloadTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The output limit of a decode when the caller names none: the default body limit of the
// listeners, so that no field decodes to more than a request may carry.
inline constexpr std::size_t kDefaultDecodeLimit = std::size_t{64} << 20;

// The 16 characters every Base64 zlib frame begins with.
inline constexpr std::string_view kZlibFrameMarker = "egAPAGwAaQBiABAA";

// A "byte text" is a std::string holding raw bytes; these functions never convert them.
std::string EncodePayload(std::string_view text, TCompression compression);
// Throws ZlibError for damaged zlib data, PayloadTooLargeError past max_output bytes.
std::string DecodePayload(std::string_view text, TCompression compression,
                          std::size_t max_output = kDefaultDecodeLimit);
std::string ToUtf8Payload(std::string_view text);
std::string PackZlibFramed(std::string_view stream);
bool IsZlibFramed(std::string_view probe, std::string_view marker);

// Plain Base64 (RFC 4648, standard alphabet, padded, no line breaks).
std::string Base64Encode(std::string_view bytes);

// Base64 as c_Base64 reads it: characters outside the alphabet are skipped, "=" closes a group.
std::string Base64Decode(std::string_view text);
// Base64 as c_Base64_LZ and c_Base64_ZLib read it: characters up to 32 are dropped, other
// characters outside the alphabet count 0, and the length follows from the number of kept
// characters and a final "=" or "=="; three kept characters or fewer give nothing.
std::string Base64DecodeCounted(std::string_view text);

}  // namespace px
