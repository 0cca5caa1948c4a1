// The escaper's block scanners against a plain byte-by-byte escaper, on texts whose special
// bytes sit at every position around the 8- and 16-byte blocks, and the markup count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "soap/SoapDispatch.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "util/Text.h"
#include "xml/XmlErrors.h"
#include "xml/XmlText.h"

namespace px {
namespace {

// The escaper as it reads in the simplest form: every byte looked at on its own. The result,
// or "!" and the error's message when the text cannot be written.
std::string ReferenceEscape(std::string_view text, bool attr) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '\r')
      out += "&#13;";
    else if (attr && c == '"')
      out += "&quot;";
    else if (attr && c == '\n')
      out += "&#10;";
    else if (attr && c == '\t')
      out += "&#9;";
    else {
      const Utf8Step step = DecodeUtf8(text.substr(i));
      if (!step.Valid) return "!text is not valid UTF-8";
      if (!IsXmlChar(step.CodePoint)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "!text contains U+%04X, which XML 1.0 cannot carry",
                      static_cast<unsigned>(step.CodePoint));
        return buf;
      }
      out.append(text.substr(i, step.Length));
      i += step.Length;
      continue;
    }
    ++i;
  }
  return out;
}

constexpr XmlScanner kScanners[] = {XmlScanner::kPortable, XmlScanner::kSse2, XmlScanner::kAvx2};

size_t ReferencePlainRun(std::string_view text, bool attr) {
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x80 || b == '&' || b == '<' || b == '>' || (attr && b == '"')) break;
  }
  return i;
}

std::string Escaped(std::string_view text, bool attr) {
  std::string out = "prefix:";  // the escaper appends; what was there stays
  try {
    attr ? AppendXmlAttr(out, text) : AppendXmlText(out, text);
  } catch (const XmlWriteError& e) {
    return std::string("!") + e.what();
  }
  EXPECT_EQ(out.substr(0, 7), "prefix:");
  return out.substr(7);
}

void ExpectSameAsReference(const std::string& text) {
  for (const bool attr : {false, true}) {
    // The message is only put together when the check fails.
    ASSERT_EQ(Escaped(text, attr), ReferenceEscape(text, attr))
        << (attr ? "attribute " : "text ") << testing::PrintToString(text);
    ASSERT_EQ(XmlPlainRun(text, attr), ReferencePlainRun(text, attr))
        << attr << testing::PrintToString(text);
    for (const XmlScanner scanner : kScanners) {
      ASSERT_EQ(XmlPlainRunWith(scanner, text, attr), ReferencePlainRun(text, attr))
          << static_cast<int>(scanner) << " " << attr << testing::PrintToString(text);
    }
  }
}

// What may sit among plain text: everything the escaper replaces or refuses, multibyte
// characters of each length, broken and forbidden sequences, and "]]>".
const std::vector<std::string> kSpecials = {
    "&",
    "<",
    ">",
    "\"",
    "'",
    "\t",
    "\n",
    "\r",
    std::string(1, '\0'),
    "\x01",
    "\x1F",
    "\x7F",
    " ",
    "~",
    "]]>",
    "\xD0\xAF",          // Я
    "\xE2\x82\xAC",      // €
    "\xF0\x9D\x84\x9E",  // U+1D11E
    "\xEF\xBF\xBE",      // U+FFFE: valid UTF-8, not an XML character
    "\x80",              // a continuation byte alone
    "\xC0\xAF",          // overlong
    "\xC2",              // a lead byte alone
    "\xE2\x82",          // a truncated sequence
    "\xED\xA0\x80",      // a surrogate
    "\xF4\x90\x80\x80",  // above U+10FFFF
    "\xD0\xAF\xD0",      // a valid character, then a broken one
};

TEST(XmlEscaper, SpecialAtEveryPositionOfPlainRunsUpTo72) {
  for (size_t len = 0; len <= 72; ++len) {
    ExpectSameAsReference(std::string(len, 'a'));
    for (size_t pos = 0; pos <= len; ++pos) {
      for (const std::string& special : kSpecials) {
        std::string text(len, 'Q');
        text.insert(pos, special);
        ExpectSameAsReference(text);
      }
    }
  }
}

// Every byte value, in each lane of the scanners' vectors and in the last, overlapping one:
// only the bytes the escaper looks at may end a run, whatever bits they share with them.
TEST(XmlEscaper, EveryByteValueInEveryLane) {
  for (int b = 0; b < 256; ++b) {
    for (const size_t len : {40, 100}) {
      for (size_t pos = 0; pos < len; ++pos) {
        std::string text(len, 'Q');
        text[pos] = static_cast<char>(b);
        for (const bool attr : {false, true}) {
          for (const XmlScanner scanner : kScanners) {
            ASSERT_EQ(XmlPlainRunWith(scanner, text, attr), ReferencePlainRun(text, attr))
                << static_cast<int>(scanner) << " " << attr << " byte " << b << " at " << pos;
          }
        }
      }
    }
  }
}

// Multibyte characters one after another shift every boundary through every byte of them.
TEST(XmlEscaper, MultibyteRunsStraddlingBlocks) {
  for (const std::string ch : {"\xD0\xAF", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"}) {
    for (size_t lead = 0; lead < 33; ++lead) {
      std::string text(lead, 'z');
      for (int k = 0; k < 12; ++k) text += ch;
      ExpectSameAsReference(text);
      ExpectSameAsReference(text + "&tail" + std::string(20, 'y'));
      // Cut in the middle of the last character: the text ends inside a sequence.
      ExpectSameAsReference(text.substr(0, text.size() - 1));
    }
  }
}

// Random mixtures of plain and special bytes, the same every run.
TEST(XmlEscaper, RandomMixturesMatchTheReference) {
  std::mt19937 gen(20240611);
  const std::string plain = "ABCxyz0189+/=. -_";
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t len = gen() % 90;
    while (text.size() < len) {
      if (gen() % 6 == 0) {
        text += kSpecials[gen() % kSpecials.size()];
      } else {
        text += plain[gen() % plain.size()];
      }
    }
    ExpectSameAsReference(text);
  }
}

// The markup count before parsing: every length and alignment of a block, and texts long
// enough that every byte lane of the counters fills past its 255.
TEST(XmlMarkupCount, MatchesACountOfEveryByte) {
  auto reference = [](std::string_view text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '<') +
                               std::count(text.begin(), text.end(), '='));
  };
  std::mt19937 gen(20261216);
  const std::string alphabet = "<=>&ab\x80\xFF \n";
  std::vector<std::string> texts;
  for (size_t len = 0; len <= 70; ++len) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (const char c : {'<', '='}) {
        std::string text(len, '-');
        text[pos] = c;
        texts.push_back(std::move(text));
      }
    }
  }
  for (const size_t len : {4079, 4080, 4081, 4096, 8161, 8191, 8192, 16321, 70000}) {
    texts.push_back(std::string(len, '<'));
    texts.push_back(std::string(len, '='));
    std::string mixed;
    while (mixed.size() < len) mixed += alphabet[gen() % alphabet.size()];
    texts.push_back(std::move(mixed));
  }
  for (const std::string& text : texts) {
    ASSERT_EQ(XmlMarkupCount(text), reference(text)) << text.size();
    for (const XmlScanner scanner : kScanners) {
      ASSERT_EQ(XmlMarkupCountWith(scanner, text), reference(text))
          << static_cast<int>(scanner) << " " << text.size();
    }
  }
  // Starting at every offset of a buffer, so that no load is aligned by chance.
  const std::string many(300, '<');
  for (size_t start = 0; start < 32; ++start) {
    for (const XmlScanner scanner : kScanners) {
      ASSERT_EQ(XmlMarkupCountWith(scanner, std::string_view(many).substr(start)), 300 - start);
    }
  }
}

}  // namespace
}  // namespace px
