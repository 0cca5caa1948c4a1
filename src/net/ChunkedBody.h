// The chunked transfer coding of a request body, undone as its bytes arrive. Line ends must
// be CRLF: a chunk line, chunk end or trailer line that ends in a bare LF is refused the
// moment it arrives, never waited on (a reader that takes a bare LF and one that does not see
// different messages in the same bytes). Trailer fields are read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace px {

class ChunkedBody {
 public:
  enum class Status { NeedMore, Done, Malformed };

  // Reads what it can of in, appending chunk data to body; how many bytes of in it used.
  // Stops at the end of the body: what follows belongs to the next request.
  std::size_t Feed(std::string_view in, std::string& body);

  Status Current() const { return status_; }
  // Why the body is malformed.
  const char* Problem() const { return problem_; }

 private:
  enum class State { Size, Extension, SizeEnd, Data, DataCr, DataLf, Trailer, TrailerEnd };
  void Fail(const char* problem);

  Status status_ = Status::NeedMore;
  State state_ = State::Size;
  const char* problem_ = "";
  std::uint64_t size_ = 0;  // of the chunk being read; while in Data: what is left of it
  int digits_ = 0;
  std::size_t line_bytes_ = 0;     // of the chunk line being read
  std::size_t trailer_bytes_ = 0;  // of the whole trailer section
  bool trailer_line_empty_ = true;
};

}  // namespace px
