// The text helpers: trimming rules, ASCII case, the UTF-8 decoder and enumeration names.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "util/Text.h"

namespace px {
namespace {

// One input with the result of three rules. They differ in "\v\fa\f\v": Trim and the C set reduce
// it to "a", while the XML set leaves it whole. Only Trim also removes NUL and other control
// bytes.
struct TrimCase {
  const char* Name;
  std::string In;
  std::string Blanks;  // what Trim strips (bytes <= ' ')
  std::string Xml;     // what TrimAny(kXmlSpace) strips
  std::string C;       // what TrimAny(kCSpace) strips
};

// Gives GoogleTest a readable parameter; without it the struct would be printed as bytes.
void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.Name;
}

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, EachRuleStripsItsOwnBlanks) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(Trim(c.In), c.Blanks);
  EXPECT_EQ(TrimAny(c.In, kXmlSpace), c.Xml);
  EXPECT_EQ(TrimAny(c.In, kCSpace), c.C);
}

// The literals around \x01 are split because a hex escape takes every hex digit after it: "\x01a"
// would be the single byte 0x1A. The NUL row passes its length, since a string built from the bare
// literal would stop at the first NUL and be empty. The no-break space is the bytes C2 A0, both
// above ' ', so no rule removes it.
INSTANTIATE_TEST_SUITE_P(
    Table, TrimTest,
    ::testing::Values(TrimCase{"Empty", "", "", "", ""},
                      TrimCase{"OnlyBlanks", " \t\r\n", "", "", ""},
                      TrimCase{"InnerBlanksStay", "  a b\tc  ", "a b\tc", "a b\tc", "a b\tc"},
                      TrimCase{"VerticalTabAndFormFeed", "\v\fa\f\v", "a", "\v\fa\f\v", "a"},
                      TrimCase{"ControlCharacters",
                               "\x01"
                               "a\x1F",
                               "a",
                               "\x01"
                               "a\x1F",
                               "\x01"
                               "a\x1F"},
                      TrimCase{"Nul", std::string("\0a\0", 3), "a", std::string("\0a\0", 3),
                               std::string("\0a\0", 3)},
                      // Bytes of UTF-8 sequences are above ' ' and never blanks.
                      TrimCase{"Cyrillic", " \xD0\x9E\xD1\x88 ", "\xD0\x9E\xD1\x88",
                               "\xD0\x9E\xD1\x88", "\xD0\x9E\xD1\x88"},
                      TrimCase{"NoBreakSpaceIsNotBlank", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0",
                               "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}),
    [](const auto& info) { return std::string(info.param.Name); });

// '@' (0x40) and '[' (0x5B) stand just outside A-Z, '`' (0x60) and '{' (0x7B) just outside a-z.
// Folding by flipping 0x20 without a range check would turn '@' into '`'. In "\xC0\xE0x" the two
// high bytes also differ by 0x20, yet only the x may change.
TEST(CaseTest, FoldsOnlyAsciiLetters) {
  struct {
    std::string In, Lower, Upper;
  } cases[] = {
      {"", "", ""},
      {"c_Base64_ZLib", "c_base64_zlib", "C_BASE64_ZLIB"},
      {"@[`{09", "@[`{09", "@[`{09"},  // the neighbours of A-Z and a-z
      // Cyrillic "Ош" and Latin-1 bytes are left alone.
      {"\xD0\x9E\xD1\x88", "\xD0\x9E\xD1\x88", "\xD0\x9E\xD1\x88"},
      {"\xC0\xE0x", "\xC0\xE0x", "\xC0\xE0X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerAscii(c.In), c.Lower) << c.In;
    EXPECT_EQ(ToUpperAscii(c.In), c.Upper) << c.In;
  }
}

// Equality is tested in both orders because it must be symmetric. The prefix test is not: it asks
// whether A starts with B, so "ab" against "abc" is false though all its letters match, and an
// empty B is a prefix of an empty A.
TEST(CaseTest, ComparesWithoutCase) {
  struct {
    std::string_view A, B;
    bool Equal, StartsWith;
  } cases[] = {
      {"", "", true, true},
      {"/WSDL/OrvexPlexaWS", "/wsdl", false, true},
      {"OrvexPlexaWS", "orvexplexaws", true, true},
      {"abc", "abd", false, false},
      {"ab", "abc", false, false},
      {"\xD0\x9E", "\xD0\xBE", false, false},  // "О" and "о": not ASCII, not folded
      {"[", "{", false, false},                // 0x5B and 0x7B differ by 0x20 too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsNoCaseAscii(c.A, c.B), c.Equal) << c.A << " / " << c.B;
    EXPECT_EQ(EqualsNoCaseAscii(c.B, c.A), c.Equal) << c.B << " / " << c.A;
    EXPECT_EQ(StartsWithNoCaseAscii(c.A, c.B), c.StartsWith) << c.A << " / " << c.B;
  }
}

// Valid speaks of the whole text, but CodePoint and Length speak of its first sequence only.
// "MixedText" is ten bytes long and still has Length 1, for its leading 'a'.
struct Utf8Case {
  const char* Name;
  std::string Bytes;
  bool Valid;
  // Of the first sequence: its code point when valid, else how many bytes a converter
  // replaces with one U+FFFD.
  char32_t CodePoint;
  size_t Length;
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
  *os << c.Name;
}

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

// Length is checked for bad input too, since a caller needs it to step over the bad bytes. The
// code point is compared only when the whole text is valid.
TEST_P(Utf8Test, DecodesAndValidates) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(IsValidUtf8(c.Bytes), c.Valid);
  const Utf8Step step = DecodeUtf8(c.Bytes);
  EXPECT_EQ(step.Length, c.Length);
  if (c.Valid) {
    EXPECT_EQ(step.CodePoint, c.CodePoint);
  }
}

// The rows sit on the edges of each sequence length. D0 9E decodes as 0x10 shifted left by 6 plus
// 0x1E, which is 0x41E. For bad input the length depends on the second byte: E2 82 is a good start
// cut short and goes as 2 bytes, while E0 80, ED A0 and F4 90 can begin no valid character, so the
// lead byte goes alone with length 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Test,
    ::testing::Values(Utf8Case{"Ascii", "A", true, U'A', 1},
                      Utf8Case{"Nul", std::string(1, '\0'), true, 0, 1},
                      Utf8Case{"LastOneByte", "\x7F", true, 0x7F, 1},
                      Utf8Case{"FirstTwoByte", "\xC2\x80", true, 0x80, 2},
                      Utf8Case{"Cyrillic", "\xD0\x9E", true, 0x41E, 2},
                      Utf8Case{"LastTwoByte", "\xDF\xBF", true, 0x7FF, 2},
                      Utf8Case{"FirstThreeByte", "\xE0\xA0\x80", true, 0x800, 3},
                      Utf8Case{"BeforeSurrogates", "\xED\x9F\xBF", true, 0xD7FF, 3},
                      Utf8Case{"AfterSurrogates", "\xEE\x80\x80", true, 0xE000, 3},
                      Utf8Case{"ByteOrderMark", "\xEF\xBB\xBF", true, 0xFEFF, 3},
                      Utf8Case{"FirstFourByte", "\xF0\x90\x80\x80", true, 0x10000, 4},
                      Utf8Case{"Emoji", "\xF0\x9F\x98\x80", true, 0x1F600, 4},
                      Utf8Case{"LastCodePoint", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
                      Utf8Case{"MixedText", "a\xD0\x9E\xE2\x82\xAC\xF0\x9F\x98\x80z", true, U'a',
                               1},
                      // Overlong forms.
                      Utf8Case{"OverlongSlashC0", "\xC0\xAF", false, 0, 1},
                      Utf8Case{"OverlongNulC1", "\xC1\x80", false, 0, 1},
                      Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", false, 0, 1},
                      Utf8Case{"OverlongFourByte", "\xF0\x80\x80\xAF", false, 0, 1},
                      // Surrogates.
                      Utf8Case{"HighSurrogate", "\xED\xA0\x80", false, 0, 1},
                      Utf8Case{"LowSurrogate", "\xED\xBF\xBF", false, 0, 1},
                      // Above U+10FFFF.
                      Utf8Case{"JustAboveLast", "\xF4\x90\x80\x80", false, 0, 1},
                      Utf8Case{"LeadF5", "\xF5\x80\x80\x80", false, 0, 1},
                      Utf8Case{"LeadFF", "\xFF", false, 0, 1},
                      // Truncated and interrupted sequences: the valid prefix goes as one.
                      Utf8Case{"LoneContinuation", "\x80", false, 0, 1},
                      Utf8Case{"TwoByteCutShort", "\xD0", false, 0, 1},
                      Utf8Case{"ThreeByteCutShort", "\xE2\x82", false, 0, 2},
                      Utf8Case{"FourByteCutShort", "\xF0\x9F\x98", false, 0, 3},
                      Utf8Case{"ThreeByteInterrupted",
                               "\xE2\x82"
                               "A",
                               false, 0, 2},
                      Utf8Case{"ValidThenBad", "ab\xD0", false, U'a', 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// Empty text is tested apart because Utf8Case needs a first sequence, and an empty text has none
// to decode.
TEST(Utf8ValidationTest, EmptyTextIsValid) {
  EXPECT_TRUE(IsValidUtf8(""));
}

// The pairs straddle the gaps: among control characters only tab, line feed and carriage return
// pass, the surrogates between 0xD7FF and 0xE000 are left out, and 0xFFFE and 0xFFFF are refused
// although they are code points.
TEST(XmlCharTest, ExcludesWhatXmlCannotCarry) {
  struct {
    char32_t Cp;
    bool Allowed;
  } cases[] = {{0x00, false},   {0x08, false},    {0x09, true},     {0x0A, true},
               {0x0D, true},    {0x1F, false},    {0x20, true},     {0xD7FF, true},
               {0xE000, true},  {0xFFFD, true},   {0xFFFE, false},  {0xFFFF, false},
               {0x10000, true}, {0x10FFFF, true}, {0x110000, false}};
  // The unary plus promotes char32_t to a plain integer, so a failure prints the number in hex;
  // C++20 deletes the stream operator for char32_t itself.
  for (const auto& c : cases) EXPECT_EQ(IsXmlChar(c.Cp), c.Allowed) << std::hex << +c.Cp;
}

// The last text is 1 + 3 + 4 = 8 bytes but 3 characters.
TEST(CodePointCountTest, CountsCharactersNotBytes) {
  EXPECT_EQ(CodePointCount(""), 0u);
  EXPECT_EQ(CodePointCount("abc"), 3u);
  EXPECT_EQ(CodePointCount("\xD0\x9E\xD1\x88"), 2u);
  EXPECT_EQ(CodePointCount("a\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
}

enum class Colour { Red, Green, Blue };
// A name's position is the enumerator's value, so this order must follow Colour. "c_Blue" differs
// from the enumerator's spelling to show that only the table counts: it is at index 2, which is
// Colour::Blue.
constexpr std::array<std::string_view, 3> kColourNames = {"Red", "Green", "c_Blue"};

// Exact lookup refuses "C_BLUE" and "green", which the other accepts. An unknown name gives
// nullopt instead of a default, and a longer name such as "Redd" is not taken for its prefix.
TEST(EnumFromNameTest, ExactAndCaseInsensitiveLookups) {
  struct {
    std::string_view Name;
    std::optional<Colour> Exact, NoCase;
  } cases[] = {
      {"Red", Colour::Red, Colour::Red},
      {"c_Blue", Colour::Blue, Colour::Blue},
      {"C_BLUE", std::nullopt, Colour::Blue},
      {"green", std::nullopt, Colour::Green},
      {"", std::nullopt, std::nullopt},
      {" Red", std::nullopt, std::nullopt},  // no trimming: callers decide about blanks
      {"Redd", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnumFromName<Colour>(kColourNames, c.Name), c.Exact) << c.Name;
    EXPECT_EQ(EnumFromNameNoCaseAscii<Colour>(kColourNames, c.Name), c.NoCase) << c.Name;
  }
  // Holds the exact lookup to being usable at compile time; losing constexpr would break the build
  // here.
  static_assert(EnumFromName<Colour>(kColourNames, "Green") == Colour::Green);
}

}  // namespace
}  // namespace px
