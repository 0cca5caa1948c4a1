/*
 * Checks the LZW coder through exact bytes for short inputs, the code sequence of longer streams,
 * round trips, cut or damaged streams, stream-based calls and output limits. PackCodes builds
 * streams from chosen codes and ParseCodes takes compressor output apart, so tests can look at
 * widths and resets as well as decoded text. ReferenceDecompress is a second, plainer decoder
 * whose result and output the real one has to match. The helpers share one layout: codes of 9 to
 * 12 bits, lowest bit first, with 256 as end, 257 as width growth and 258 as reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "CodecTestData.h"
#include "codec/LZW.h"

namespace px {
namespace {

using testdata::Bytes;

// Uses EXPECT because ASSERT needs a function returning void; after a failure the caller still
// gets whatever was written.
std::string Compress(std::string_view in) {
  std::string out;
  EXPECT_EQ(LZWCompress(in, out), lzwOk);
  return out;
}

// Packs codes of the given widths least significant bit first, for hand-made streams.
std::string PackCodes(const std::vector<std::pair<uint32_t, int>>& codes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    // At most 7 bits are left over from the previous code, so a 12-bit code still fits the
    // accumulator. For 97 and then 256, both 9 bits wide, the bits are 97 + (256 << 9) = 0x20061,
    // giving bytes 61 00 02.
    acc |= code << bits;
    bits += width;
    while (bits >= 8) {
      out += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out += static_cast<char>(acc & 0xFF);
  return out;
}

// The width is the one the code was read at, so a 257 is recorded with the width before the growth
// it causes.
struct Code {
  uint32_t value;
  int width;
};

// Reads a compressed stream code by code, following the width and reset codes it carries.
std::vector<Code> ParseCodes(const std::string& stream) {
  std::vector<Code> codes;
  size_t pos = 0;
  uint32_t acc = 0;
  int bits = 0, width = 9;
  for (;;) {
    while (bits < width) {
      // Too few bits for another code end the parse without complaint, so tests check for
      // themselves that the last code is 256.
      if (pos == stream.size()) return codes;
      acc |= static_cast<uint32_t>(static_cast<unsigned char>(stream[pos++])) << bits;
      bits += 8;
    }
    const uint32_t code = acc & ((1u << width) - 1);
    acc >>= width;
    bits -= width;
    codes.push_back({code, width});
    if (code == 256) return codes;
    if (code == 257) ++width;
    if (code == 258) width = 9;
  }
}

struct WorkedExample {
  std::string input;
  std::string compressed;
};

// GoogleTest finds this by argument-dependent lookup and prints the input instead of a byte dump
// of the struct.
void PrintTo(const WorkedExample& e, std::ostream* os) {
  *os << '"' << e.input << '"';
}

class LZWWorkedExample : public testing::TestWithParam<WorkedExample> {};

// For "abababab" the codes are 97, 98, 259 ("ab"), 261 ("aba"), 98 and 256: six codes of 9 bits
// make 54 bits, hence seven bytes. Empty input gives an empty stream, without even an end code.
TEST_P(LZWWorkedExample, CompressesToExactBytesAndBack) {
  const auto& [input, compressed] = GetParam();
  EXPECT_EQ(Compress(input), compressed);
  std::string out;
  EXPECT_EQ(LZWDecompress(compressed, out), lzwOk);
  EXPECT_EQ(out, input);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, LZWWorkedExample,
    testing::Values(WorkedExample{"", ""}, WorkedExample{"a", Bytes({0x61, 0x00, 0x02})},
                    WorkedExample{"ab", Bytes({0x61, 0xC4, 0x00, 0x04})},
                    WorkedExample{"abababab", Bytes({0x61, 0xC4, 0x0C, 0x2C, 0x28, 0x06, 0x20})}),
    [](const testing::TestParamInfo<WorkedExample>& info) {
      // Test names must be non-empty and made of letters, digits and underscores, so the empty
      // input needs a word of its own.
      return info.param.input.empty() ? std::string("empty") : info.param.input;
    });

TEST(LZW, BufferFormsAppendToDestination) {
  std::string out = "keep";
  ASSERT_EQ(LZWCompress("a", out), lzwOk);
  EXPECT_EQ(out, "keep" + Bytes({0x61, 0x00, 0x02}));
  std::string plain = "keep";
  // The stream starts at offset 4; the letters of "keep" in front of it would otherwise be read as
  // codes.
  ASSERT_EQ(LZWDecompress(out.substr(4), plain), lzwOk);
  EXPECT_EQ(plain, "keepa");
}

// A run of one byte makes each emitted code one above the last; the width must grow by a
// 257 at the old width right before 511, 1023 and 2047, and never otherwise.
TEST(LZW, LongRunGrowsWidthOnlyThroughGrowthCode) {
  // The k-th code of the run stands for k bytes, so 2047 codes cover 2047 * 2048 / 2 = 2096128 of
  // the 2097152 bytes. The highest code is then 2304: past 2047, so all three growths happen, yet
  // below 4095, so no reset enters the sequence.
  const std::string input(2 << 20, 'x');
  const std::string packed = Compress(input);
  const auto codes = ParseCodes(packed);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front().value, uint32_t{'x'});
  EXPECT_EQ(codes.back().value, 256u);

  std::vector<uint32_t> data;
  std::vector<std::pair<uint32_t, int>> growths;  // the code after each 257, and 257's width
  // Stops before the final 256, which keeps codes[i + 1] in range and the end code out of data.
  for (size_t i = 0; i + 1 < codes.size(); ++i) {
    if (codes[i].value == 257) {
      growths.push_back({codes[i + 1].value, codes[i].width});
    } else {
      data.push_back(codes[i].value);
    }
  }
  ASSERT_EQ(growths.size(), 3u);
  EXPECT_EQ(growths[0], std::make_pair(511u, 9));
  EXPECT_EQ(growths[1], std::make_pair(1023u, 10));
  EXPECT_EQ(growths[2], std::make_pair(2047u, 11));
  EXPECT_EQ(codes[codes.size() - 1].width, 12);
  // 'x', 259, 260, ... ; the last code before the end is whatever the run's tail matched.
  for (size_t i = 1; i + 1 < data.size(); ++i) ASSERT_EQ(data[i], 258 + i) << "at " << i;

  std::string out;
  EXPECT_EQ(LZWDecompress(packed, out), lzwOk);
  EXPECT_EQ(out, input);
}

// Every dictionary generation defines 259..4095 (3837 strings); the miss after that emits
// one more code and then the reset, after which the width is 9 and a literal follows.
TEST(LZW, FullDictionaryResetsAndDecoderFollows) {
  for (const std::string& input :
       {testdata::RandomBytes(200000, 1), testdata::LowEntropyText(1 << 20, 2)}) {
    const std::string packed = Compress(input);
    const auto codes = ParseCodes(packed);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back().value, 256u);

    int resets = 0, maxWidth = 0;
    size_t dataCodes = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
      maxWidth = std::max(maxWidth, codes[i].width);
      if (codes[i].value == 258) {
        ++resets;
        // The first code of a generation defines nothing and each later one defines one string, so
        // 3837 strings take 3838 codes. Growth codes are not counted.
        EXPECT_EQ(dataCodes, 3838u) << "generation " << resets;
        ASSERT_LT(i + 1, codes.size());
        EXPECT_EQ(codes[i + 1].width, 9);
        EXPECT_LT(codes[i + 1].value, 256u);
        dataCodes = 0;
      } else if (codes[i].value != 257) {
        ++dataCodes;
      }
    }
    EXPECT_GE(resets, 2);
    EXPECT_EQ(maxWidth, 12);

    std::string out;
    EXPECT_EQ(LZWDecompress(packed, out), lzwOk);
    EXPECT_TRUE(out == input);
  }
}

TEST(LZW, RoundTripsManySizesAndKinds) {
  const size_t sizes[] = {1, 2, 3, 7, 255, 256, 257, 4096, 65537, 1 << 20, 3 << 20};
  for (size_t n : sizes) {
    for (const std::string& input :
         {testdata::RandomBytes(n, static_cast<uint32_t>(n)), testdata::LowEntropyText(n, 3),
          testdata::XmlRows(n, 4), std::string(n, '\0')}) {
      std::string packed, out;
      ASSERT_EQ(LZWCompress(input, packed), lzwOk);
      ASSERT_EQ(LZWDecompress(packed, out), lzwOk) << "size " << n;
      ASSERT_TRUE(out == input) << "size " << n;
    }
  }
}

// Empty input is complete by itself, whereas even one byte without an end code is a bad stream.
TEST(LZW, EmptySourceDecompressesToNothing) {
  std::string out;
  EXPECT_EQ(LZWDecompress("", out), lzwOk);
  EXPECT_TRUE(out.empty());
}

// Every cut before the end code yields a prefix of the input and result 2.
TEST(LZW, TruncatedStreamKeepsPrefixAndReportsBadStream) {
  const std::string input = testdata::XmlRows(3000, 5) + testdata::RandomBytes(500, 6);
  const std::string packed = Compress(input);
  // Starts at 1 because a cut of 0 is the empty source, which succeeds. Dropping a single byte is
  // enough to lose the end: the only set bit of 256 is its highest, and that lies in the last
  // byte.
  for (size_t cut = 1; cut < packed.size(); ++cut) {
    std::string out;
    ASSERT_EQ(LZWDecompress(packed.substr(0, cut), out), lzwBadStream) << "cut " << cut;
    ASSERT_LE(out.size(), input.size());
    ASSERT_EQ(out, input.substr(0, out.size())) << "cut " << cut;
  }
  std::string out;
  EXPECT_EQ(LZWDecompress(packed.substr(0, packed.size() / 2), out), lzwBadStream);
  // Catches a decoder that would pass the prefix checks above by putting out nothing.
  EXPECT_GT(out.size(), input.size() / 3);
}

TEST(LZW, HandMadeStreams) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, int>> codes;
    int result;
    std::string output;
  };
  // In the first case 259 is not defined yet, so it means the previous string plus its own first
  // byte, "aa", and the output is "aaa". A 256 in first position is taken as the opening code and
  // writes nothing; only a later one ends the stream. In the growth case 98 defines 259 as "ab",
  // read at 10 bits like everything after the 257.
  std::vector<Case> cases = {
      {"code equal to the next definition", {{97, 9}, {259, 9}, {256, 9}}, lzwOk, "aaa"},
      {"end code first is no end", {{256, 9}}, lzwBadStream, ""},
      {"end code first, then data", {{256, 9}, {98, 9}, {256, 9}}, lzwOk, "b"},
      {"reset then literal", {{97, 9}, {258, 9}, {98, 9}, {99, 9}, {256, 9}}, lzwOk, "abc"},
      {"explicit growth", {{97, 9}, {257, 9}, {98, 10}, {259, 10}, {256, 10}}, lzwOk, "abab"},
      {"growth beyond 12 bits",
       {{97, 9}, {257, 9}, {257, 10}, {257, 11}, {257, 12}, {98, 12}},
       lzwBadStream,
       "a"},
      {"no end code", {{97, 9}, {98, 9}}, lzwBadStream, "ab"},
  };
  // 300 and 260 name each other as prefixes: spelling either must stop, not loop.
  std::vector<std::pair<uint32_t, int>> cycle = {{97, 9}, {300, 9}, {97, 9}};
  // The count of 38 is exact. The second and third codes define 259 and 260, these 38 define 261
  // to 298, the 260 after them defines 299 and the next 97 defines 300. Entry 260 got prefix 300
  // from the third code and entry 300 now gets prefix 260, which closes the loop for the last 300.
  for (int i = 0; i < 38; ++i) cycle.push_back({97, 9});
  cycle.insert(cycle.end(), {{260, 9}, {97, 9}, {300, 9}, {256, 9}});
  cases.push_back({"prefix cycle", cycle, lzwBadStream, ""});

  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(LZWDecompress(PackCodes(c.codes), out), c.result) << c.name;
    if (c.name != std::string("prefix cycle")) {
      EXPECT_EQ(out, c.output) << c.name;
    } else {
      // Everything before the cycling code came out; the cycle itself added nothing.
      EXPECT_EQ(out.substr(0, 3), "aaa");
      // The codes before the cycling one spell 46 bytes; writing out the cycle until a stack of
      // 5021 filled up would go far past this bound.
      EXPECT_LT(out.size(), 200u);
    }
  }
}

// Damaged input of any shape ends with result 0 or 2 and a bounded output.
TEST(LZW, GarbageNeverEscapesTheTables) {
  std::mt19937 rng(7);
  const std::string valid = Compress(testdata::XmlRows(20000, 8));
  for (int round = 0; round < 1500; ++round) {
    std::string input;
    if (round % 2 == 0) {
      input = testdata::RandomBytes(rng() % 3000, rng());
    } else {
      input = valid;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
        input[rng() % input.size()] = static_cast<char>(rng());
    }
    std::string out;
    const int result = LZWDecompress(input, out);
    // Success stays possible, since a replaced byte may equal the old one and noise may happen to
    // contain an end code.
    ASSERT_TRUE(result == lzwOk || result == lzwBadStream);
    // No code spells more than the stack holds.
    ASSERT_LE(out.size(), (input.size() * 8 / 9 + 1) * 5021);
  }
}

// The decoder exactly as documented, one table walk per code and no shortcuts: the coder
// must agree with it on every input, damaged or not.
int ReferenceDecompress(const std::string& source, std::string& out) {
  size_t pos = 0;
  uint32_t acc = 0, bits = 0;
  auto read = [&](uint32_t width, uint32_t& code) {
    while (bits < width) {
      if (pos == source.size()) return false;
      acc |= static_cast<uint32_t>(static_cast<unsigned char>(source[pos++])) << bits;
      bits += 8;
    }
    code = acc & ((1u << width) - 1);
    acc >>= width;
    bits -= width;
    return true;
  };
  // Zero-filled, so an entry reached before its definition spells two zero bytes, its suffix and
  // its prefix, and the walk ends there.
  std::vector<uint32_t> prefix(5021, 0), suffix(5021, 0);
  std::vector<unsigned char> stack;
  uint32_t width = 9, next = 259, old = 0, first = 0, f = 0, x = 0;
  auto start = [&] {
    // The opening code is 9 bits wide and defines nothing. Only its low byte is written, while old
    // keeps the whole code: a 300 here writes 0x2C but remains 300 as the next prefix.
    if (!read(9, f)) return false;
    old = f;
    if (f != 256) {
      first = f & 0xFF;
      out += static_cast<char>(first);
    }
    return true;
  };
  // Pushes the string back to front, since each entry holds its last byte and the code of the
  // rest. The string's first byte therefore lands on top. The stack limit is what ends a walk
  // through entries that name each other.
  auto spell = [&](uint32_t code) {
    while (code > 255) {
      if (code >= 5021 || stack.size() >= 5021) return false;
      stack.push_back(static_cast<unsigned char>(suffix[code]));
      code = prefix[code];
    }
    if (stack.size() >= 5021) return false;
    stack.push_back(static_cast<unsigned char>(code));
    return true;
  };
  int result = 2;
  if (start()) {
    while (read(width, x)) {
      if (x == 256) {
        result = 0;
        break;
      }
      if (x == 257) {
        if (width >= 12) break;
        ++width;
        continue;
      }
      if (x == 258) {
        width = 9;
        next = 259;
        // The return value can be ignored: if the opening code cannot be read, the read at the top
        // of the loop fails as well and the result stays 2.
        start();
        continue;
      }
      stack.clear();
      // A code not defined yet stands for the previous string followed by that string's first
      // byte. The extra byte is pushed first so that it comes out last.
      if (x >= next) stack.push_back(static_cast<unsigned char>(first));
      if (!spell(x < next ? x : old)) break;
      first = stack.back();
      out.append(stack.rbegin(), stack.rend());
      if (next <= 4095) {
        prefix[next] = old;
        suffix[next] = first;
        ++next;
      }
      // Keeps x even if it was not defined, which is how an entry can get a prefix above its own
      // number.
      old = x;
    }
  }
  // pos stays 0 only for an empty source, the one input that succeeds without an end code.
  return result == 2 && pos == 0 ? 0 : result;
}

TEST(LZW, DamagedStreamsDecodeAsTheTableWalkSays) {
  std::mt19937 rng(23);
  const std::string valid = Compress(testdata::LowEntropyText(40000, 24));
  for (int round = 0; round < 600; ++round) {
    std::string input;
    switch (round % 3) {
      case 0:  // random codes, mostly small, so that strings get defined and reused
        for (int k = 0, n = static_cast<int>(rng() % 400); k < n; ++k) {
          input += static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 3);
        }
        break;
      case 1:
        input = testdata::RandomBytes(rng() % 3000, rng());
        break;
      default:
        input = valid;
        for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips)
          input[rng() % input.size()] ^= static_cast<char>(1u << (rng() % 8));
    }
    std::string expected, out;
    const int expectedResult = ReferenceDecompress(input, expected);
    ASSERT_EQ(LZWDecompress(input, out), expectedResult) << "round " << round;
    ASSERT_TRUE(out == expected) << "round " << round;
  }
  // The prefix cycle of the hand-made streams as well.
  std::vector<std::pair<uint32_t, int>> cycle = {{97, 9}, {300, 9}, {97, 9}};
  for (int i = 0; i < 38; ++i) cycle.push_back({97, 9});
  cycle.insert(cycle.end(), {{260, 9}, {97, 9}, {300, 9}, {256, 9}});
  std::string expected, out;
  EXPECT_EQ(ReferenceDecompress(PackCodes(cycle), expected), lzwBadStream);
  EXPECT_EQ(LZWDecompress(PackCodes(cycle), out), lzwBadStream);
  EXPECT_EQ(out, expected);
}

// Accepts at most `room` bytes; the stream fails once more is written.
class LimitedBuf : public std::streambuf {
 public:
  explicit LimitedBuf(size_t room) : room_(room) {}
  std::string data;

 protected:
  // No put area is set, so single characters arrive here one by one; returning eof tells the
  // ostream that the write failed.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (room_ == 0) return traits_type::eof();
    --room_;
    data += traits_type::to_char_type(c);
    return c;
  }
  // Takes what still fits and returns the shorter count, which ostream::write treats as a failure.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto k = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
    data.append(s, static_cast<size_t>(k));
    room_ -= static_cast<size_t>(k);
    return k;
  }

 private:
  size_t room_;
};

TEST(LZWStream, RoundTripFromCurrentPositions) {
  const std::string input = testdata::XmlRows(100000, 9);
  std::stringstream source("HEADER" + input);
  // Reading has to begin at 6, after HEADER, and writing to go on after LEAD. A stringstream keeps
  // separate read and write positions, so packed can later be read from 4 without being reopened.
  source.seekg(6);
  std::stringstream packed;
  packed << "LEAD";
  ASSERT_EQ(LZWCompress(source, packed), lzwOk);
  EXPECT_EQ(packed.str(), "LEAD" + Compress(input));

  packed.seekg(4);
  std::stringstream plain;
  plain << "P";
  ASSERT_EQ(LZWDecompress(packed, plain), lzwOk);
  EXPECT_TRUE(plain.str() == "P" + input);
}

TEST(LZWStream, ResultCodes) {
  const std::string input = testdata::LowEntropyText(50000, 10);
  const std::string packed = Compress(input);

  {  // the destination takes fewer bytes than the coder writes
    std::istringstream source(input);
    LimitedBuf buf(100);
    std::ostream dest(&buf);
    EXPECT_EQ(LZWCompress(source, dest), lzwWriteFailed);
    EXPECT_EQ(buf.data, packed.substr(0, 100));
  }
  {
    std::istringstream source(packed);
    LimitedBuf buf(100);
    std::ostream dest(&buf);
    EXPECT_EQ(LZWDecompress(source, dest), lzwWriteFailed);
    EXPECT_EQ(buf.data, input.substr(0, 100));
  }
  {  // an empty source writes nothing, so even a full destination is no failure
    std::istringstream source("");
    LimitedBuf buf(0);
    std::ostream dest(&buf);
    EXPECT_EQ(LZWCompress(source, dest), lzwOk);
    std::istringstream again("");
    EXPECT_EQ(LZWDecompress(again, dest), lzwOk);
  }
  {  // cut before the end code
    std::istringstream source(packed.substr(0, packed.size() - 2));
    std::ostringstream dest;
    EXPECT_EQ(LZWDecompress(source, dest), lzwBadStream);
    EXPECT_EQ(dest.str(), input.substr(0, dest.str().size()));
  }
}

TEST(LZW, OutputLimitStopsABombEarly) {
  // A long run of one byte: a small stream that stands for much more output.
  const std::string run(4 << 20, 'z');
  std::string packed;
  // Each code stands for one byte more than the last, so about 2900 codes of at most 12 bits,
  // under 5 KB, cover the 4 MiB.
  ASSERT_EQ(LZWCompress(run, packed), lzwOk);
  std::string out = "prefix";
  // The limit counts only bytes added by this call; the six of "prefix" do not use it up.
  EXPECT_EQ(LZWDecompress(packed, out, 1000), lzwTooLarge);
  EXPECT_EQ(out, "prefix" + std::string(1000, 'z'));
  out.clear();
  EXPECT_EQ(LZWDecompress(packed, out, run.size()), lzwOk);
  EXPECT_EQ(out, run);
  out.clear();
  // One byte under the real size is already refused, but the bytes up to the limit stay in out.
  EXPECT_EQ(LZWDecompress(packed, out, run.size() - 1), lzwTooLarge);
  EXPECT_EQ(out.size(), run.size() - 1);
}

}  // namespace
}  // namespace px
