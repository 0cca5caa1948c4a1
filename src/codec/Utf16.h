// UTF-8 <-> UTF-16 conversion: for payloads that arrive as UTF-16, and for the log files,
// which stay UTF-16LE for the tools that read them. Damaged input never fails: each bad
// sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace px {

// UTF-8 text to UTF-16LE bytes (surrogate pairs above U+FFFF); a malformed sequence (its
// longest valid-looking prefix) becomes one U+FFFD.
std::string Utf8ToUtf16LE(std::string_view utf8);

// UTF-16 bytes (little- or big-endian) to UTF-8 text; an unpaired surrogate and an odd last
// byte become U+FFFD. A byte-order mark is kept as U+FEFF.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian = false);

}  // namespace px
