/*
 * Undoes the chunked coding with a state machine whose whole position lives in the object, so
 * input may be split between calls at any byte. Chunk data is copied in runs, while framing is
 * read one byte at a time. A chunk goes from its size line through data and closing CRLF back to
 * the next size; a zero size leads to the trailer, whose empty line ends the body. Once the status
 * leaves NeedMore, further calls use no bytes.
 */
#include "net/ChunkedBody.h"

#include <algorithm>

namespace px {

namespace {

// A chunk line holds the size and extensions we ignore; trailers are header fields we drop.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr const char* kBareLf = "a line of the chunked body ends in LF without CR";

}  // namespace

void ChunkedBody::Fail(const char* problem) {
  status_ = Status::Malformed;
  problem_ = problem;
}

std::size_t ChunkedBody::Feed(std::string_view in, std::string& body) {
  std::size_t i = 0;
  while (status_ == Status::NeedMore && i < in.size()) {
    if (state_ == State::Data) {
      // The minimum is taken in 64 bits, so narrowing to size_t cannot cut a huge chunk size: the
      // result never exceeds the input left.
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(size_, static_cast<std::uint64_t>(in.size() - i)));
      body.append(in.data() + i, n);
      i += n;
      size_ -= n;
      if (size_ == 0) state_ = State::DataCr;
      continue;
    }
    const char c = in[i++];
    switch (state_) {
      case State::Size: {
        const int v = HexValue(c);
        if (v >= 0) {
          // A set bit in the top four would be lost by the next multiplication by 16. Sixteen F
          // digits still fit; a seventeenth is refused.
          if ((size_ >> 60) != 0) {
            Fail("a chunk size is too large");
            return i;
          }
          // For "1A", size_ goes from 1 to 1 * 16 + 10 = 26. It starts at 0 for each chunk because
          // Data has counted the previous one down.
          size_ = size_ * 16 + static_cast<std::uint64_t>(v);
          ++digits_;
        } else if (digits_ == 0) {
          // The digit count tells a missing size from a real size of 0, which ends the data.
          Fail(c == '\n' ? kBareLf : "a chunk line does not start with its size");
          return i;
        } else if (c == '\r') {
          state_ = State::SizeEnd;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Extension;
        } else {
          Fail(c == '\n' ? kBareLf : "a chunk size is malformed");
          return i;
        }
        if (++line_bytes_ > kMaxChunkLine) {
          Fail("a chunk line is too long");
          return i;
        }
        break;
      }
      case State::Extension:
        if (c == '\n') {
          Fail(kBareLf);
          return i;
        }
        if (c == '\r') {
          state_ = State::SizeEnd;
        } else if (++line_bytes_ > kMaxChunkLine) {
          Fail("a chunk line is too long");
          return i;
        }
        break;
      case State::SizeEnd:
        if (c != '\n') {
          Fail("a chunk line holds CR without LF");
          return i;
        }
        line_bytes_ = 0;
        digits_ = 0;
        if (size_ == 0) {
          state_ = State::Trailer;
          // Starting as empty lets "0\r\n\r\n" finish without any trailer field.
          trailer_line_empty_ = true;
        } else {
          state_ = State::Data;
        }
        break;
      case State::DataCr:
        if (c == '\n') {
          Fail(kBareLf);
          return i;
        }
        if (c != '\r') {
          Fail("a chunk is longer than its size");
          return i;
        }
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') {
          Fail("a chunk ends in CR without LF");
          return i;
        }
        state_ = State::Size;
        break;
      case State::Trailer:
        if (c == '\n') {
          Fail(kBareLf);
          return i;
        }
        // Not reset between lines, so many short fields reach the limit too.
        if (++trailer_bytes_ > kMaxTrailerBytes) {
          Fail("the trailer is too large");
          return i;
        }
        if (c == '\r') {
          state_ = State::TrailerEnd;
        } else {
          trailer_line_empty_ = false;
        }
        break;
      case State::TrailerEnd:
        if (c != '\n') {
          Fail("a trailer line holds CR without LF");
          return i;
        }
        if (trailer_line_empty_) {
          status_ = Status::Done;
        } else {
          state_ = State::Trailer;
          trailer_line_empty_ = true;
        }
        break;
      case State::Data:
        break;
    }
  }
  return i;
}

}  // namespace px
