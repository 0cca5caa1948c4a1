// The LZW coder of the c_Base64_LZ encoding: 9- to 12-bit codes packed LSB first, with
// explicit width-growth (257) and dictionary-reset (258) codes.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace px {

enum LZWResult : int {
  lzwOk = 0,
  lzwWriteFailed = 1,  // the destination accepted fewer bytes than written
  lzwBadStream = 2,    // source ended before the end code, or a code led outside the tables
  lzwTooLarge = 3,     // the output would pass the limit it was given
};

// Stream forms: read the source from its current position to its end, write the destination
// from its current position.
int LZWCompress(std::istream& source, std::ostream& dest);
int LZWDecompress(std::istream& source, std::ostream& dest);

// Buffer forms used by the payload codec; output is appended to dest. Decompression stops
// with lzwTooLarge once it has written more than max_output bytes (dest then holds at most
// max_output bytes more than before): a few bytes of stream can stand for megabytes.
int LZWCompress(std::string_view source, std::string& dest);
int LZWDecompress(std::string_view source, std::string& dest,
                  std::size_t max_output = static_cast<std::size_t>(-1));

}  // namespace px
