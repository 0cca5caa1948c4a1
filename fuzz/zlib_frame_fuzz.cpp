// The zlib side of the payload codec: any bytes as a c_Base64_ZLib payload, and the frame of
// data packets (12 marker bytes and a zlib stream, in Base64) against its reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/PayloadCodec.h"

namespace {

// The frame's marker bytes, as "egAPAGwAaQBiABAA" decodes.
constexpr std::string_view kMarkerBytes("\x7A\x00\x0F\x00\x6C\x00\x69\x00\x62\x00\x10\x00", 12);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Damaged streams raise ZlibError; a cut stream yields what came before the cut.
  try {
    (void)px::DecodePayload(px::Base64Encode(input), px::TCompression::c_Base64_ZLib);
  } catch (const px::ZlibError&) {
  }
  // A frame as it arrives: its marker, then whatever follows.
  if (input.size() >= 16 && px::IsZlibFramed(input, px::kZlibFrameMarker)) {
    const std::string bytes = px::Base64Decode(input);
    try {
      (void)px::DecodePayload(px::Base64Encode(std::string_view(bytes).substr(
                                  std::min<size_t>(bytes.size(), kMarkerBytes.size()))),
                              px::TCompression::c_Base64_ZLib);
    } catch (const px::ZlibError&) {
    }
  }

  // Round trips: the payload encoding and the frame.
  if (px::DecodePayload(px::EncodePayload(input, px::TCompression::c_Base64_ZLib),
                        px::TCompression::c_Base64_ZLib) != input)
    std::abort();
  const std::string frame = px::PackZlibFramed(input);
  if (frame == input) return 0;  // already a frame: passed on untouched
  if (!px::IsZlibFramed(frame, px::kZlibFrameMarker)) std::abort();
  const std::string bytes = px::Base64Decode(frame);
  if (bytes.compare(0, kMarkerBytes.size(), kMarkerBytes) != 0) std::abort();
  if (px::DecodePayload(px::Base64Encode(std::string_view(bytes).substr(kMarkerBytes.size())),
                        px::TCompression::c_Base64_ZLib) != input)
    std::abort();
  return 0;
}
