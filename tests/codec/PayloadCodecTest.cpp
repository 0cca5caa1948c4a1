/*
 * Checks how payload text is turned into bytes and back: Base64, optionally with LZW or zlib
 * inside, plus conversion to UTF-8 and a framed zlib form that starts with a fixed marker. zlib's
 * own one-shot calls act as the other side of the exchange, so streams are compared with an
 * independent writer and reader. A parameterised suite runs the same round trip under each
 * encoding in kAll. Damage shows in two ways that the tests keep apart: cut streams and bad LZW
 * data end the output early, while corrupt zlib data raises ZlibError.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "CodecTestData.h"
#include "codec/PayloadCodec.h"

namespace px {
namespace {

using testdata::Bytes;

// zlib's own one-shot calls, as a peer would use them.
std::string ZlibCompress(const std::string& in) {
  // size goes in as the buffer's capacity and comes back as the number of bytes written;
  // compressBound gives a capacity that is enough for any content of this length.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                      Z_DEFAULT_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

std::string ZlibUncompress(const std::string& in, size_t expectedSize) {
  // The spare byte keeps the buffer from being empty when nothing is expected, and lets a stream
  // with one byte too many come back longer than the caller's content instead of failing for lack
  // of room.
  std::string out(expectedSize + 1, '\0');
  uLongf size = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size())),
            Z_OK);
  out.resize(size);
  return out;
}

// Breaks a Base64 text into lines the way mail and some SOAP stacks do.
std::string SplitLines(const std::string& text, size_t width) {
  std::string out;
  // width must be above 0, since it is what moves i forward. The last line gets its CRLF too, and
  // an empty text yields no line.
  for (size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + "\r\n";
  return out;
}

constexpr TCompression kAll[] = {TCompression::c_Base64, TCompression::c_Base64_LZ,
                                 TCompression::c_Base64_ZLib};

TEST(Base64, EncodesStandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain);
  }
  // These bytes split into the 6-bit values 62, 63, 62, 63, 0, 1, 2, 3, so both ends of the
  // alphabet are covered, with + and / among them.
  const std::string all = Base64Encode(Bytes({0xFB, 0xFF, 0xBF, 0x00, 0x10, 0x83}));
  EXPECT_EQ(all, "+/+/ABCD");
}

TEST(Base64, LenientDecodingSkipsForeignCharacters) {
  // Skipped characters take up no bits, so the text decodes as if they were not there; '-' and '_'
  // are among them. Padding ends a group but not the text: "Zg==" gives "f" and "Zm8=" then adds
  // "fo". A lone "Z" holds 6 bits, too few for a byte.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {" Zm 9v\tYm Fy ", "foobar"},
      {"Zm9v!Ym*Fy-_.", "foobar"},
      {"Zm9vYg==", "foob"},
      {"Zg==Zm8=", "ffo"},  // padded texts joined
      {"Zm9vYg", "foob"},   // padding left off
      {"Z", ""},
      {"", ""},
  };
  for (const auto& [text, plain] : cases) {
    EXPECT_EQ(Base64Decode(text), plain) << text;
    EXPECT_EQ(DecodePayload(text, TCompression::c_Base64), plain) << text;
  }
}

TEST(Base64, CountedDecodingFollowsTheByteCount) {
  // Here spaces and control characters are dropped, but other foreign characters keep their place
  // and count as six zero bits. "YQ!C" has the values 24, 16, 0 and 2, which make 61 00 02. Fewer
  // than four remaining characters give nothing, as with "YQA". The literal with \x1F is split
  // because the hex escape would otherwise swallow the A after it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"YQA", ""},
      {" Y\r\nQ\tA ", ""},
      {"===", ""},
      {"YQAC", Bytes({0x61, 0x00, 0x02})},
      {"Y Q\r\nA C\n", Bytes({0x61, 0x00, 0x02})},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"YQ!C", Bytes({0x61, 0x00, 0x02})},            // '!' counts as 'A'
      {"Zm9v-_.~", Bytes({'f', 'o', 'o', 0, 0, 0})},  // all count 0
      {"Y\x01Q\x1F"
       "AC",
       Bytes({0x61, 0x00, 0x02})},  // control characters dropped
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(Base64DecodeCounted(text), bytes) << text;
}

TEST(Base64, LongTextsRoundTripAcrossAllGroupPaths) {
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 1000u, 65536u, 1000001u}) {
    const std::string bytes = testdata::RandomBytes(n, static_cast<uint32_t>(n));
    const std::string text = Base64Encode(bytes);
    // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    ASSERT_EQ(Base64Decode(text), bytes);
    ASSERT_EQ(Base64DecodeCounted(text), bytes);
    ASSERT_EQ(Base64Decode(SplitLines(text, 76)), bytes);
    // Lines of 75 characters, unlike those of 76, tear groups of four apart, so the decoder has to
    // carry a group across a line break.
    ASSERT_EQ(Base64DecodeCounted(SplitLines(text, 75)), bytes);
  }
}

TEST(Payload, WorkedExamples) {
  // The LZW stream for "a" is 61 00 02, three bytes and so exactly one group without padding.
  EXPECT_EQ(EncodePayload("a", TCompression::c_Base64_LZ), "YQAC");
  EXPECT_EQ(DecodePayload("YQAC", TCompression::c_Base64_LZ), "a");
  EXPECT_EQ(EncodePayload("", TCompression::c_Base64), "");
  EXPECT_EQ(EncodePayload("", TCompression::c_Base64_LZ), "");
  // 78 9C 03 00 00 00 00 01: the empty zlib stream at the default level.
  EXPECT_EQ(EncodePayload("", TCompression::c_Base64_ZLib), "eJwDAAAAAAE=");
  EXPECT_EQ(EncodePayload("", TCompression::c_Base64_ZLib), Base64Encode(ZlibCompress("")));
  for (TCompression c : kAll) {
    EXPECT_EQ(DecodePayload("", c), "");
    EXPECT_EQ(DecodePayload(" \r\n", c), "");
  }
  // Three characters are short of a full group, so no bytes reach either decompressor and the
  // field counts as empty, not as damaged.
  EXPECT_EQ(DecodePayload("YQA", TCompression::c_Base64_LZ), "");
  EXPECT_EQ(DecodePayload("eJw", TCompression::c_Base64_ZLib), "");
}

TEST(Payload, ForeignCharactersCountAsZeroUnderCompressedEncodings) {
  // The replaced characters were 'A' (zero bits), so nothing changes.
  EXPECT_EQ(DecodePayload("YQ*C", TCompression::c_Base64_LZ), "a");
  // Dropping the marks, as the plain Base64 encoding does, would move all later bits forward and
  // break the stream; they have to hold their place.
  EXPECT_EQ(DecodePayload("eJwD*A!A-AE=", TCompression::c_Base64_ZLib), "");
}

}  // namespace

// Stands outside the unnamed namespace because argument-dependent lookup ignores using-directives
// and would not find it in there for an enum declared outside.
void PrintTo(TCompression c, std::ostream* os) {
  *os << "TCompression " << static_cast<int>(c);
}

namespace {

class PayloadRoundTrip : public testing::TestWithParam<TCompression> {};

TEST_P(PayloadRoundTrip, ManySizesAndKinds) {
  const TCompression c = GetParam();
  const size_t sizes[] = {1, 2, 3, 4, 5, 63, 64, 65, 1000, 4096, 65537, 1 << 20, 3 << 20};
  for (size_t n : sizes) {
    for (const std::string& input : {testdata::RandomBytes(n, static_cast<uint32_t>(n) + 1),
                                     testdata::LowEntropyText(n, 11), testdata::XmlRows(n, 12)}) {
      const std::string text = EncodePayload(input, c);
      // The encoder must write one unbroken run of characters, padded to whole groups; line breaks
      // are only something the decoder has to accept.
      ASSERT_EQ(text.find_first_of(" \r\n\t"), std::string::npos);
      ASSERT_EQ(text.size() % 4, 0u);
      ASSERT_TRUE(DecodePayload(text, c) == input) << "size " << n;
      if (n == 65537) {
        ASSERT_TRUE(DecodePayload(SplitLines(text, 64), c) == input);
      }
    }
  }
}

std::string EncodingName(const testing::TestParamInfo<TCompression>& info) {
  static const char* const kNames[] = {"c_Base64", "c_Base64_LZ", "c_Base64_ZLib"};
  // The enumerator's number is the index, so this table has to follow the order of the enum, and a
  // new encoding needs an entry here.
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(AllEncodings, PayloadRoundTrip, testing::ValuesIn(kAll), EncodingName);

TEST(Payload, ZlibInteropBothWays) {
  for (const std::string& input :
       {testdata::XmlRows(200000, 13), testdata::RandomBytes(5000, 14), std::string("a")}) {
    const std::string ours = EncodePayload(input, TCompression::c_Base64_ZLib);
    const std::string stream = Base64Decode(ours);
    // Same parameters as zlib's one-shot call, so the very same stream.
    EXPECT_EQ(stream, ZlibCompress(input));
    EXPECT_TRUE(ZlibUncompress(stream, input.size()) == input);

    const std::string theirs = Base64Encode(ZlibCompress(input));
    EXPECT_TRUE(DecodePayload(theirs, TCompression::c_Base64_ZLib) == input);
    EXPECT_TRUE(DecodePayload(SplitLines(theirs, 76), TCompression::c_Base64_ZLib) == input);
  }
}

TEST(Payload, TruncatedZlibYieldsWhatWasInflated) {
  const std::string input = testdata::XmlRows(100000, 15);
  const std::string stream = ZlibCompress(input);
  // A cut of 2 leaves just the zlib header, which yields nothing. The last four bytes are the
  // Adler-32 checksum, so from size() - 4 on all the data is present and must come out whole.
  for (size_t cut : {size_t{2}, size_t{3}, size_t{10}, stream.size() / 3, stream.size() / 2,
                     stream.size() - 4, stream.size() - 1}) {
    std::string out;
    ASSERT_NO_THROW(
        out = DecodePayload(Base64Encode(stream.substr(0, cut)), TCompression::c_Base64_ZLib))
        << "cut " << cut;
    ASSERT_LE(out.size(), input.size());
    ASSERT_EQ(out, input.substr(0, out.size())) << "cut " << cut;
    if (cut >= stream.size() - 4) {
      ASSERT_EQ(out, input);  // only the checksum is missing
    }
  }
}

TEST(Payload, DamagedZlibRaisesZlibText) {
  const std::string input = testdata::XmlRows(20000, 16);
  const std::string stream = ZlibCompress(input);

  std::string badHeader = stream;
  // The first two bytes of a zlib stream, read as one big-endian number, must be a multiple of 31.
  // With 0x12 in front of 0x9C that number is 4764, which leaves 21; the gzip bytes below make
  // 8075, which leaves 15.
  badHeader[0] = 0x12;
  std::string badChecksum = stream;
  // XOR with a non-zero value always changes the byte, so the checksum cannot match by chance.
  badChecksum.back() = static_cast<char>(badChecksum.back() ^ 0x55);
  std::string gzip(2, '\0');  // gzip magic: not a zlib header
  gzip[0] = static_cast<char>(0x1F);
  gzip[1] = static_cast<char>(0x8B);
  gzip += stream.substr(2);

  for (const std::string& damaged : {badHeader, badChecksum, gzip}) {
    try {
      DecodePayload(Base64Encode(damaged), TCompression::c_Base64_ZLib);
      // Reached when decoding returns normally: a partial result is fine for a cut stream, but not
      // for a corrupt one.
      ADD_FAILURE() << "no error";
    } catch (const ZlibError& e) {
      // This is zlib's general wording for Z_DATA_ERROR, the same for header and checksum damage.
      EXPECT_STREQ(e.what(), "data error");
    }
  }

  std::mt19937 rng(17);
  for (int round = 0; round < 500; ++round) {
    // Odd rounds are pure noise; even rounds overwrite three bytes of a proper stream, so damage
    // also turns up behind an intact header.
    std::string garbage = round % 2 ? testdata::RandomBytes(rng() % 2000, rng()) : stream;
    if (round % 2 == 0)
      for (int k = 0; k < 3; ++k) garbage[rng() % garbage.size()] = static_cast<char>(rng());
    // Either some output or zlib's complaint; nothing else may escape.
    try {
      DecodePayload(Base64Encode(garbage), TCompression::c_Base64_ZLib);
    } catch (const ZlibError& e) {
      ASSERT_NE(std::string(e.what()), "");
    }
  }
}

TEST(Payload, DamagedLzwYieldsBytesBeforeTheDamage) {
  const std::string input = testdata::XmlRows(30000, 18);
  const std::string text = EncodePayload(input, TCompression::c_Base64_LZ);
  // Rounds down to whole Base64 groups: a text of 1004 characters is cut at 500, not 502.
  const std::string cut = text.substr(0, text.size() / 2 / 4 * 4);
  const std::string out = DecodePayload(cut, TCompression::c_Base64_LZ);
  EXPECT_GT(out.size(), input.size() / 4);
  EXPECT_EQ(out, input.substr(0, out.size()));

  std::mt19937 rng(19);
  for (int round = 0; round < 300; ++round)
    ASSERT_NO_THROW(DecodePayload(Base64Encode(testdata::RandomBytes(rng() % 2000, rng())),
                                  TCompression::c_Base64_LZ));
}

TEST(ToUtf8, Conversions) {
  const std::string path = "\xD0\x9F\xD1\x83\xD1\x82\xD1\x8C";  // "Путь"
  // The byte order mark decides: EF BB BF is removed, FF FE and FE FF select little- and
  // big-endian UTF-16, and text without a mark passes unchanged. Surrogate pairs are joined: D83D
  // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Half a pair or an odd last byte becomes
  // U+FFFD, written EF BF BD.
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF<a/>", "<a/>"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF\xFF\xFEx", "\xFF\xFEx"},  // only the first mark counts
      {Bytes({0xFF, 0xFE, 0x1F, 0x04, 0x43, 0x04, 0x42, 0x04, 0x4C, 0x04}), path},
      {Bytes({0xFE, 0xFF, 0x04, 0x1F, 0x04, 0x43, 0x04, 0x42, 0x04, 0x4C}), path},
      {Bytes({0xFF, 0xFE, 'A', 0, 0xE9, 0, 0xAC, 0x20}), "A\xC3\xA9\xE2\x82\xAC"},
      {Bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},  // U+1F600
      {Bytes({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00, 0, 'z'}), "\xF0\x9F\x98\x80z"},
      {Bytes({0xFF, 0xFE, 0x3D, 0xD8, 'a', 0}),
       "\xEF\xBF\xBD"
       "a"},                                                // lone high surrogate
      {Bytes({0xFF, 0xFE, 0x00, 0xDC}), "\xEF\xBF\xBD"},    // lone low surrogate
      {Bytes({0xFF, 0xFE, 'a', 0, 'b'}), "a\xEF\xBF\xBD"},  // odd trailing byte
      {Bytes({0xFF, 0xFE}), ""},
      {path, path},
      {"<a>plain</a>", "<a>plain</a>"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ToUtf8Payload(in), out);
}

// Twelve bytes are four full Base64 groups, so they encode to 16 characters without padding
// whatever follows, and a frame can be recognised by its text alone.
std::string FrameMarkerBytes() {
  return Bytes({0x7A, 0x00, 0x0F, 0x00, 0x6C, 0x00, 0x69, 0x00, 0x62, 0x00, 0x10, 0x00});
}

// A frame: Base64 of the 12 marker bytes and a zlib stream that zlib itself inflates.
void ExpectFrameOf(const std::string& frame, const std::string& content) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its next content.
  ASSERT_EQ(frame.substr(0, 16), kZlibFrameMarker);
  const std::string bytes = Base64Decode(frame);
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(bytes.substr(0, 12), FrameMarkerBytes());
  EXPECT_EQ(ZlibUncompress(bytes.substr(12), content.size()), content);
}

TEST(ZlibFrame, PacksAndRecognisesFrames) {
  const std::string marker(kZlibFrameMarker);
  EXPECT_EQ(Base64Encode(FrameMarkerBytes()), marker);

  // The third content is the marker plus 16 characters, 32 in all: it begins like a frame but is
  // still packed, while the 33 characters further down are passed through. The last one has the
  // marker in the wrong place and counts as ordinary content.
  for (const std::string& content : {std::string(), std::string("x"), marker + "0123456789abcdef",
                                     testdata::XmlRows(50000, 20), std::string("Zm9v") + marker}) {
    SCOPED_TRACE(content.size());
    ExpectFrameOf(PackZlibFramed(content), content);
  }

  // Longer than the probe and already framed: passed on untouched.
  const std::string framed = PackZlibFramed(testdata::XmlRows(5000, 21));
  EXPECT_EQ(PackZlibFramed(framed), framed);
  const std::string thirtyThree = marker + "0123456789abcdefg";
  EXPECT_EQ(PackZlibFramed(thirtyThree), thirtyThree);
}

TEST(ZlibFrame, IsZlibFramed) {
  const std::string marker(kZlibFrameMarker);
  EXPECT_TRUE(IsZlibFramed(marker, kZlibFrameMarker));
  EXPECT_TRUE(IsZlibFramed(marker + "more", kZlibFrameMarker));
  // The whole marker has to stand at the very start: 15 of its 16 characters, a different last
  // character or one character in front are all refused.
  EXPECT_FALSE(IsZlibFramed(marker.substr(0, 15), kZlibFrameMarker));
  EXPECT_FALSE(IsZlibFramed("", kZlibFrameMarker));
  EXPECT_FALSE(IsZlibFramed("egAPAGwAaQBiABAB", kZlibFrameMarker));
  EXPECT_FALSE(IsZlibFramed("x" + marker, kZlibFrameMarker));
}

// A field that decodes to more than its limit is refused under every encoding, without the
// output ever being built in full; one at the limit still decodes.
struct DecodeLimitCase {
  const char* Name;
  TCompression Compression;
};

// Without this GoogleTest would print the struct's raw bytes, including a pointer that can differ
// from run to run.
void PrintTo(const DecodeLimitCase& c, std::ostream* os) {
  *os << c.Name;
}

class DecodeLimit : public testing::TestWithParam<DecodeLimitCase> {};

TEST_P(DecodeLimit, FieldsPastTheLimitAreRefused) {
  const TCompression c = GetParam().Compression;
  constexpr size_t kLimit = 256 * 1024;
  const std::string at(kLimit, 'a');
  const std::string past = at + "a";
  // The limit is inclusive: 262144 bytes decode and 262145 throw.
  EXPECT_EQ(DecodePayload(EncodePayload(at, c), c, kLimit), at);
  EXPECT_THROW(DecodePayload(EncodePayload(past, c), c, kLimit), PayloadTooLargeError);
  // A limit of 0 allows no output; it does not switch the limit off.
  EXPECT_THROW(DecodePayload(EncodePayload(past, c), c, 0), PayloadTooLargeError);
}

TEST(Payload, DefaultDecodeLimitIsTheDefaultBodyLimit) {
  // About 65 KiB of zlib that stands for one byte more than the limit.
  const std::string zeros(kDefaultDecodeLimit + 1, '\0');
  uLongf size = compressBound(static_cast<uLong>(zeros.size()));
  std::string packed(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                      reinterpret_cast<const Bytef*>(zeros.data()),
                      static_cast<uLong>(zeros.size()), Z_BEST_SPEED),
            Z_OK);
  packed.resize(size);
  const std::string bomb = Base64Encode(packed);
  // The text is less than 1/64 of the limit, so its own length gives nothing away and only
  // counting the output can stop it.
  EXPECT_LT(bomb.size(), kDefaultDecodeLimit / 64);
  // No limit is passed, so the default argument has to do the refusing.
  EXPECT_THROW(DecodePayload(bomb, TCompression::c_Base64_ZLib), PayloadTooLargeError);
}

// Name also becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Encodings, DecodeLimit,
                         testing::Values(DecodeLimitCase{"Base64", TCompression::c_Base64},
                                         DecodeLimitCase{"LZ", TCompression::c_Base64_LZ},
                                         DecodeLimitCase{"ZLib", TCompression::c_Base64_ZLib}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace px
