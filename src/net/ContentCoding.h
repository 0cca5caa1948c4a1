// Undoing a request body's Content-Encoding (gzip, x-gzip, deflate, identity) under a size
// limit, so that the handler always sees the body itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace px {

// OverBound: hold_bytes refused the memory the decoding needed.
enum class Decoded { Ok, TooLarge, Unsupported, Corrupt, OverBound };

// Undoes the codings named in header (listed in the order they were applied) on body. The
// limit holds for the decoded body as well: a small compressed body must not become a huge
// one. unsupported gets the coding that cannot be undone. hold_bytes, when given, is asked
// once per coding, before anything is kept, for the bytes the decoding will hold (its input
// and its output, whose size is learnt by decoding once without keeping it) and may refuse:
// the bytes a decoded body takes count where the bytes of bodies are counted.
Decoded DecodeBody(std::string_view header, std::string& body, std::size_t limit,
                   std::string& unsupported,
                   const std::function<bool(std::size_t)>& hold_bytes = {});

}  // namespace px
