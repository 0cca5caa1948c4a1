// UTF-8 <-> UTF-16LE conversion for the log files, which stay UTF-16LE for the tools that
// read them. Damaged input never fails: each bad sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace px {

// UTF-8 text to UTF-16LE bytes (surrogate pairs above U+FFFF); a malformed sequence (its
// longest valid-looking prefix) becomes one U+FFFD.
std::string Utf8ToUtf16LE(std::string_view utf8);

// UTF-16LE bytes to UTF-8 text; an unpaired surrogate becomes U+FFFD, an odd last byte is
// ignored. A byte-order mark is kept as U+FEFF.
std::string Utf16LEToUtf8(std::string_view bytes);

}  // namespace px
