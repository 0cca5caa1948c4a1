/*
 * Checks the two conversions between UTF-8 text and UTF-16 held as little-endian bytes in a
 * std::string. Each direction has a case struct, a parameterized fixture and a table whose rows
 * run as separately named tests. LE() turns readable code units into the byte form that one
 * direction must produce and the other must read.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "codec/Utf16.h"

namespace px {
namespace {

// Writes the low byte first whatever the host's byte order: 0x041E becomes 1E 04. Surrogates are
// written like any other unit, so lone halves can be fed in too.
std::string LE(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

struct ToUtf16Case {
  const char* name;
  std::string utf8;
  std::u16string units;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// dumping the struct.
void PrintTo(const ToUtf16Case& c, std::ostream* os) {
  *os << c.name;
}

class Utf8ToUtf16Test : public ::testing::TestWithParam<ToUtf16Case> {};

TEST_P(Utf8ToUtf16Test, Converts) {
  EXPECT_EQ(Utf8ToUtf16LE(GetParam().utf8), LE(GetParam().units));
}

// A valid prefix cut short gives one U+FFFD as a whole, as E2 82 before x does. Bytes that fit no
// sequence are replaced one by one: C0 AF gives two, F4 90 80 80 gives four. The literal is split
// after FF because b would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ToUtf16Test,
    ::testing::Values(ToUtf16Case{"Ascii", "abc", u"abc"},
                      ToUtf16Case{"Cyrillic", "\xD0\x9E\xD1\x88", u"\u041E\u0448"},
                      ToUtf16Case{"ByteOrderMark", "\xEF\xBB\xBF", u"\uFEFF"},
                      ToUtf16Case{"NonBmpPair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
                      ToUtf16Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
                      ToUtf16Case{"BadLeadByte",
                                  "a\xFF"
                                  "b",
                                  u"a\uFFFD"
                                  "b"},
                      ToUtf16Case{"StrayContinuation", "\x80", u"\uFFFD"},
                      ToUtf16Case{"TruncatedAtEnd", "a\xC3", u"a\uFFFD"},
                      ToUtf16Case{"TruncatedThreeByte", "\xE2\x82x", u"\uFFFDx"},
                      ToUtf16Case{"Overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
                      ToUtf16Case{"OverlongThreeByte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
                      ToUtf16Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                      ToUtf16Case{"AboveUnicode", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ToUtf8Case {
  const char* name;
  std::string bytes;
  std::string utf8;
};

void PrintTo(const ToUtf8Case& c, std::ostream* os) {
  *os << c.name;
}

class Utf16ToUtf8Test : public ::testing::TestWithParam<ToUtf8Case> {};

TEST_P(Utf16ToUtf8Test, Converts) {
  EXPECT_EQ(Utf16ToUtf8(GetParam().bytes), GetParam().utf8);
}

// An unpaired surrogate becomes one EF BF BD and the unit after it is still decoded. The
// odd-length case states its length of 3 because it holds a NUL: 41 00 gives A and the leftover 42
// is replaced.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf16ToUtf8Test,
    ::testing::Values(ToUtf8Case{"BomKept", LE(u"\uFEFFA"),
                                 "\xEF\xBB\xBF"
                                 "A"},
                      ToUtf8Case{"Cyrillic", LE(u"\u041E\u0448"), "\xD0\x9E\xD1\x88"},
                      ToUtf8Case{"Pair", LE(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80"},
                      ToUtf8Case{"LoneHighAtEnd", LE(u"A\xD83D"), "A\xEF\xBF\xBD"},
                      ToUtf8Case{"LoneLow",
                                 LE(u"\xDC00"
                                    "A"),
                                 "\xEF\xBF\xBD"
                                 "A"},
                      ToUtf8Case{"HighThenNonLow",
                                 LE(u"\xD83D"
                                    "A"),
                                 "\xEF\xBF\xBD"
                                 "A"},
                      ToUtf8Case{"OddLastByteReplaced", std::string("A\0B", 3), "A\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace px
