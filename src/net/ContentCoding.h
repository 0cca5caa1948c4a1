// Undoing a request body's Content-Encoding (gzip, x-gzip, deflate, identity) under a size
// limit, so that the handler always sees the body itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace px {

enum class Decoded { Ok, TooLarge, Unsupported, Corrupt };

// Undoes the codings named in header (listed in the order they were applied) on body. The
// limit holds for the decoded body as well: a small compressed body must not become a huge
// one. unsupported gets the coding that cannot be undone.
Decoded DecodeBody(std::string_view header, std::string& body, std::size_t limit,
                   std::string& unsupported);

}  // namespace px
