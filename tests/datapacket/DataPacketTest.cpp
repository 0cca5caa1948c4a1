/*
 * Pins down the XML that DataSetToXML builds from a DataSet, and the compressed form it can take.
 * Most tests fill Fields and Rows in memory, convert them and compare with literal text, tabs and
 * CRLF line ends included. The second argument packs blob values and the third the finished
 * packet; packed results go back through Unframe before they are compared. RowLines and
 * OneValueRow cut a packet down to its rows, so a table of cases needs just one ROW line per
 * value. The last test takes its rows from a SQLite database instead, where field types come from
 * the declared columns.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/PayloadCodec.h"
#include "datapacket/DataPacket.h"
#include "datapacket/DataSet.h"
#include "db/SqliteDatabase.h"
#include "registry/RegistryTables.h"

namespace px {
namespace {

using enum FieldType;

// The UTF-8 byte order mark. It stands ahead of the XML declaration, so a comparison of a whole
// packet has to include it.
const std::string kBom = "\xEF\xBB\xBF";
const std::string kHead = kBom + "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
// The length is given because the bytes hold zeros: built from the literal alone, the string would
// end after its first byte.
const std::string kMarkerBytes("\x7A\x00\x0F\x00\x6C\x00\x69\x00\x62\x00\x10\x00", 12);

// For the decimal types the arguments read in an unexpected order: size is the number of decimals
// and precision the total width. Field("BC", kBCD, 2, 10) comes out as WIDTH="10" DECIMALS="2".
FieldDef Field(std::string name, FieldType type, int size = 0, int precision = 0) {
  FieldDef f;
  f.Name = std::move(name);
  f.DataType = type;
  f.Size = size;
  f.Precision = precision;
  return f;
}

// Undoes a zlib frame by hand: Base64, the 12 marker bytes, then a zlib stream.
std::string Unframe(const std::string& frame) {
  // rfind with start 0 can match at position 0 and nowhere else, so it serves as a prefix test
  // here and below. Twelve marker bytes fill exactly 16 Base64 characters (12 / 3 * 4), so this
  // prefix does not depend on the data after it.
  EXPECT_EQ(frame.rfind("egAPAGwAaQBiABAA", 0), 0u) << frame;
  std::string bytes = DecodePayload(frame, TCompression::c_Base64);
  EXPECT_EQ(bytes.substr(0, 12), kMarkerBytes);
  // Zeroed because inflateInit reads the allocator and input fields; null allocators select zlib's
  // own.
  z_stream zs{};
  EXPECT_EQ(inflateInit(&zs), Z_OK);
  // A named copy, since next_in points into it until the loop below is done.
  std::string in = bytes.substr(12), out;
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[4096];
  int rc = Z_OK;
  // Z_OK means there was progress but the end is not reached, so the buffer is emptied and offered
  // again. A stream cut short cannot loop forever: with no input left inflate makes no progress
  // and returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Z_STREAM_END is given once the whole stream has been read and its checksum agrees, so a
  // partial or damaged frame fails here.
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The ROW lines of a packet, without their indentation and line breaks.
std::vector<std::string> RowLines(const std::string& packet) {
  std::vector<std::string> rows;
  // The two tabs matter: the ROWDATA tags sit behind a single tab and would otherwise match as
  // rows.
  for (size_t p = packet.find("\t\t<ROW"); p != std::string::npos;
       p = packet.find("\t\t<ROW", p + 1)) {
    // Skips the two tabs and keeps the closing "/>". The first "/>" is the end of the row because
    // ">" inside a value is escaped. For "\t\t<ROW/>" at p = 0 the mark is found at 6, so 6 + 2 -
    // 2 = 6 characters are taken: "<ROW/>".
    rows.push_back(packet.substr(p + 2, packet.find("/>", p) + 2 - (p + 2)));
  }
  return rows;
}

// Converts a data set of one column and one row, and returns its ROW line. Whole-packet packing
// stays off, as a packed packet has no text to search; pack concerns blob values alone. EXPECT
// does not stop the function, so a packet without rows gives "" rather than an index into an empty
// vector.
std::string OneValueRow(FieldDef f, FieldValue v, bool pack = false) {
  DataSet ds;
  ds.Fields = {std::move(f)};
  ds.Rows = {{std::move(v)}};
  auto rows = RowLines(DataSetToXML(ds, pack, false));
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? "" : rows[0];
}

// Of the 25 columns, five have types that are not written at all: X, V, TS, VB and U are missing
// from the metadata and the rows alike. WM is a case of its own: it has a FIELD line, but its
// value gives no attribute. The second row shows that nulls leave a bare ROW element.
TEST(DataPacket, EveryFieldTypeIsWrittenAsItsTableSays) {
  DataSet ds;
  ds.Fields = {Field("S", kString, 10),     Field("W", kWideString, 100),
               Field("X", kBytes, 8),       Field("G", kGuid, 38),
               Field("SI", kSmallint),      Field("WO", kWord),
               Field("I", kInteger),        Field("AI", kAutoInc),
               Field("V", kVariant),        Field("L", kLargeint),
               Field("B", kBoolean),        Field("F", kFloat),
               Field("C", kCurrency),       Field("BC", kBCD, 2, 10),
               Field("FB", kFMTBcd, 4, 18), Field("TS", kTimeStamp),
               Field("D", kDate),           Field("T", kTime),
               Field("DT", kDateTime),      Field("BL", kBlob),
               Field("M", kMemo),           Field("VB", kVarBytes, 4),
               Field("GR", kGraphic),       Field("WM", kWideMemo),
               Field("U", kUnknown)};
  // Values are matched to Fields by position, so a column added above needs its value at the same
  // place here. Several are chosen for what conversion could lose: 9007199254740993 is 2^53 + 1,
  // which a double cannot hold; "3,75" must come out with a point; the time keeps its milliseconds
  // without a separator (10:20:30123), while the date-time drops .999 without rounding up.
  ds.Rows.push_back({"abc",
                     "Путь",
                     FieldValue::Blob("bytes"),
                     "{B1FACF56-4E44-4312-86A5-61DB53D515C1}",
                     -12,
                     65535,
                     123456,
                     7,
                     "variant",
                     int64_t{9007199254740993},
                     1,
                     3.5,
                     12.25,
                     "3,75",
                     1234.5678,
                     "2013-09-15 10:20:30",
                     "2013-09-15",
                     "10:20:30.123",
                     "2013-09-15 10:20:30.999",
                     FieldValue::Blob(std::string("\x01\x02"
                                                  "AB",
                                                  4)),
                     "short memo",
                     FieldValue::Blob("vb"),
                     FieldValue::Blob("GIF89a"),
                     "wide memo text",
                     "unknown"});
  ds.Rows.push_back(DataRow(ds.Fields.size()));  // all null

  // The literal is broken between \x02 and AB because a hex escape takes in all hex digits that
  // follow it.
  const std::string expected =
      kHead +
      "<DATAPACKET version=\"2.0\" AutoBlobPack=\"false\">\r\n"
      "\t<METADATA>\r\n"
      "\t\t<FIELDS>\r\n"
      "\t\t\t<FIELD attrname=\"S\" fieldtype=\"string\" WIDTH=\"10\"/>\r\n"
      "\t\t\t<FIELD attrname=\"W\" fieldtype=\"string.uni\" WIDTH=\"100\"/>\r\n"
      "\t\t\t<FIELD attrname=\"G\" fieldtype=\"string\" SUBTYPE=\"Guid\" WIDTH=\"38\"/>\r\n"
      "\t\t\t<FIELD attrname=\"SI\" fieldtype=\"i2\"/>\r\n"
      "\t\t\t<FIELD attrname=\"WO\" fieldtype=\"i2\"/>\r\n"
      "\t\t\t<FIELD attrname=\"I\" fieldtype=\"i4\"/>\r\n"
      "\t\t\t<FIELD attrname=\"AI\" fieldtype=\"i4\"/>\r\n"
      "\t\t\t<FIELD attrname=\"L\" fieldtype=\"i8\"/>\r\n"
      "\t\t\t<FIELD attrname=\"B\" fieldtype=\"boolean\"/>\r\n"
      "\t\t\t<FIELD attrname=\"F\" fieldtype=\"r8\"/>\r\n"
      "\t\t\t<FIELD attrname=\"C\" fieldtype=\"r8\" SUBTYPE=\"Money\"/>\r\n"
      "\t\t\t<FIELD attrname=\"BC\" fieldtype=\"fixed\" WIDTH=\"10\" DECIMALS=\"2\"/>\r\n"
      "\t\t\t<FIELD attrname=\"FB\" fieldtype=\"fixedFMT\" WIDTH=\"18\" DECIMALS=\"4\"/>\r\n"
      "\t\t\t<FIELD attrname=\"D\" fieldtype=\"date\"/>\r\n"
      "\t\t\t<FIELD attrname=\"T\" fieldtype=\"time\"/>\r\n"
      "\t\t\t<FIELD attrname=\"DT\" fieldtype=\"dateTime\"/>\r\n"
      "\t\t\t<FIELD attrname=\"BL\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>\r\n"
      "\t\t\t<FIELD attrname=\"M\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/>\r\n"
      "\t\t\t<FIELD attrname=\"GR\" fieldtype=\"bin.hex\" SUBTYPE=\"Graphics\"/>\r\n"
      "\t\t\t<FIELD attrname=\"WM\" fieldtype=\"bin.hex\" SUBTYPE=\"WideText\"/>\r\n"
      "\t\t</FIELDS>\r\n"
      "\t</METADATA>\r\n"
      "\t<ROWDATA>\r\n"
      "\t\t<ROW S=\"abc\" W=\"Путь\" G=\"{B1FACF56-4E44-4312-86A5-61DB53D515C1}\" SI=\"-12\" "
      "WO=\"65535\" I=\"123456\" AI=\"7\" L=\"9007199254740993\" B=\"TRUE\" F=\"3.5\" "
      "C=\"12.25\" BC=\"3.75\" FB=\"1234.5678\" D=\"2013-09-15T00:00:00\" T=\"10:20:30123\" "
      "DT=\"2013-09-15T10:20:30\" BL=\"\x01\x02"
      "AB\" M=\"short memo\" GR=\"GIF89a\"/>\r\n"
      "\t\t<ROW/>\r\n"
      "\t</ROWDATA>\r\n"
      "</DATAPACKET>";
  EXPECT_EQ(DataSetToXML(ds, false, false), expected);
}

// The AutoBlobPack attribute repeats the pack argument, even with no blob column to pack.
TEST(DataPacket, StartsWithByteOrderMarkDeclarationAndRoot) {
  DataSet ds;
  for (bool pack : {true, false}) {
    std::string p = DataSetToXML(ds, pack, false);
    EXPECT_EQ(p.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(p.rfind(kHead + "<DATAPACKET version=\"2.0\" AutoBlobPack=\"" +
                          (pack ? "true" : "false") + "\">\r\n",
                      0),
              0u)
        << p;
  }
}

// Empty parts shrink to FIELDS/ and ROWDATA/ but are not left out. A null is shown by the absence
// of its attribute, which keeps it apart from an empty string, written as an attribute with no
// text.
TEST(DataPacket, EmptyDatasetsAndNullValues) {
  struct Case {
    const char* Name;
    DataSet Data;
    std::string Body;  // between the root's start tag and its end tag
  };
  DataSet noRows;
  noRows.Fields = {Field("A", kWideString, 5), Field("B", kInteger)};
  // Neither type is written, so no column remains, yet both rows still appear: the number of ROW
  // elements follows the data, not the columns.
  DataSet noSupported;
  noSupported.Fields = {Field("X", kBytes, 3), Field("V", kVariant)};
  noSupported.Rows = {{FieldValue::Blob("abc"), 1}, {FieldValue(), FieldValue()}};
  DataSet nulls;
  nulls.Fields = {Field("A", kWideString, 5), Field("B", kInteger)};
  nulls.Rows = {{FieldValue(), 5}, {"x", FieldValue()}, {FieldValue(), FieldValue()}};

  const std::vector<Case> cases = {
      {"no fields, no rows", DataSet{},
       "\t<METADATA>\r\n\t\t<FIELDS/>\r\n\t</METADATA>\r\n\t<ROWDATA/>\r\n"},
      {"no rows", noRows,
       "\t<METADATA>\r\n\t\t<FIELDS>\r\n"
       "\t\t\t<FIELD attrname=\"A\" fieldtype=\"string.uni\" WIDTH=\"5\"/>\r\n"
       "\t\t\t<FIELD attrname=\"B\" fieldtype=\"i4\"/>\r\n"
       "\t\t</FIELDS>\r\n\t</METADATA>\r\n\t<ROWDATA/>\r\n"},
      {"no supported column", noSupported,
       "\t<METADATA>\r\n\t\t<FIELDS/>\r\n\t</METADATA>\r\n"
       "\t<ROWDATA>\r\n\t\t<ROW/>\r\n\t\t<ROW/>\r\n\t</ROWDATA>\r\n"},
      {"null values", nulls,
       "\t<METADATA>\r\n\t\t<FIELDS>\r\n"
       "\t\t\t<FIELD attrname=\"A\" fieldtype=\"string.uni\" WIDTH=\"5\"/>\r\n"
       "\t\t\t<FIELD attrname=\"B\" fieldtype=\"i4\"/>\r\n"
       "\t\t</FIELDS>\r\n\t</METADATA>\r\n"
       "\t<ROWDATA>\r\n\t\t<ROW B=\"5\"/>\r\n\t\t<ROW A=\"x\"/>\r\n\t\t<ROW/>\r\n"
       "\t</ROWDATA>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DataSetToXML(c.Data, true, false),
              kHead + "<DATAPACKET version=\"2.0\" AutoBlobPack=\"true\">\r\n" + c.Body +
                  "</DATAPACKET>");
  }
}

// The apostrophe, tab, line break and control byte pass through as they are. Text that already
// looks escaped gets no special treatment: "&amp;" becomes "&amp;amp;", so that reading it back
// gives the original characters.
TEST(DataPacket, OnlyAmpersandAnglesAndDoubleQuoteAreEscaped) {
  const std::string raw = std::string("a<b>&\"c'd\t\r\n\x01z") + "&amp;";
  EXPECT_EQ(OneValueRow(Field("S", kWideString, 50), raw),
            std::string("<ROW S=\"a&lt;b&gt;&amp;&quot;c'd\t\r\n\x01z&amp;amp;\"/>"));
  // Field names are escaped in attrname too.
  DataSet ds;
  ds.Fields = {Field("A\"<&>", kInteger)};
  std::string p = DataSetToXML(ds, false, false);
  EXPECT_NE(p.find("<FIELD attrname=\"A&quot;&lt;&amp;&gt;\" fieldtype=\"i4\"/>"),
            std::string::npos)
      << p;
}

// For date-times the kind of number decides its meaning. The integer 0 counts seconds from
// 1970-01-01, while the real 2456550.75 is a Julian day: days begin at noon, .5 is midnight and
// .75 is six hours later, 06:00. A time without a date gets the day 1899-12-30. For a time column
// the integer 3661 is 1 h, 1 min and 1 s, and "59.5" seconds become 59 and 500 ms, written 59500.
TEST(DataPacket, ValueTextsOfEachRule) {
  struct Case {
    FieldDef F;
    FieldValue V;
    std::string Row;
  };
  // Reals use the shortest plain form, with an exponent for very large or small ones. A real in an
  // integer column is cut, not rounded (2.9 gives 2). The smallest int64 is spelled as a
  // subtraction because its digits alone do not fit a signed literal. An empty memo is still
  // written, but an empty blob or graphic is left out like a null.
  const std::vector<Case> cases = {
      {Field("B", kBoolean), 0, "<ROW B=\"FALSE\"/>"},
      {Field("B", kBoolean), "true", "<ROW B=\"TRUE\"/>"},
      {Field("F", kFloat), "3,5", "<ROW F=\"3.5\"/>"},
      {Field("F", kFloat), 0.1, "<ROW F=\"0.1\"/>"},
      {Field("F", kFloat), 100.0, "<ROW F=\"100\"/>"},
      {Field("F", kFloat), 1234567.25, "<ROW F=\"1234567.25\"/>"},
      {Field("F", kFloat), 1e20, "<ROW F=\"1E20\"/>"},
      {Field("F", kFloat), -2.5e-7, "<ROW F=\"-2.5E-7\"/>"},
      {Field("F", kFloat), 7, "<ROW F=\"7\"/>"},
      {Field("C", kCurrency), -0.5, "<ROW C=\"-0.5\"/>"},
      {Field("N", kFMTBcd, 4, 20), "12345678901234567,8901", "<ROW N=\"12345678901234567.8901\"/>"},
      {Field("I", kInteger), "42", "<ROW I=\"42\"/>"},
      {Field("I", kInteger), 2.9, "<ROW I=\"2\"/>"},
      {Field("L", kLargeint), int64_t{-9223372036854775807LL - 1},
       "<ROW L=\"-9223372036854775808\"/>"},
      {Field("S", kString, 5), 17, "<ROW S=\"17\"/>"},
      {Field("S", kString, 5), "", "<ROW S=\"\"/>"},
      {Field("DT", kDateTime), "2013-09-15T10:20:30", "<ROW DT=\"2013-09-15T10:20:30\"/>"},
      {Field("DT", kDateTime), 0, "<ROW DT=\"1970-01-01T00:00:00\"/>"},
      {Field("DT", kDateTime), 2456550.75, "<ROW DT=\"2013-09-15T06:00:00\"/>"},
      {Field("DT", kDateTime), "10:20", "<ROW DT=\"1899-12-30T10:20:00\"/>"},
      {Field("D", kDate), "2012-02-29 23:00:01", "<ROW D=\"2012-02-29T23:00:01\"/>"},
      {Field("T", kTime), "2013-09-15 23:59:59.5", "<ROW T=\"23:59:59500\"/>"},
      {Field("T", kTime), 3661, "<ROW T=\"01:01:01000\"/>"},
      {Field("T", kTime), "7:05", "<ROW T=\"07:05:00000\"/>"},
      {Field("M", kMemo), "", "<ROW M=\"\"/>"},
      {Field("WM", kWideMemo), "text", "<ROW/>"},
      {Field("BL", kBlob), FieldValue::Blob(""), "<ROW/>"},
      {Field("GR", kGraphic), "", "<ROW/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Row);
    EXPECT_EQ(OneValueRow(c.F, c.V), c.Row);
  }
}

// A value that cannot be read stops the conversion instead of turning into a null or zero. This
// includes empty text in an integer column, and dates and times that are well formed but do not
// exist, such as February 30 or hour 25.
TEST(DataPacket, UnreadableValuesRaise) {
  const std::vector<std::pair<FieldDef, FieldValue>> cases = {
      {Field("I", kInteger), "12x"},     {Field("I", kSmallint), ""},
      {Field("B", kBoolean), "maybe"},   {Field("D", kDateTime), "yesterday"},
      {Field("D", kDate), "2013-02-30"}, {Field("T", kTime), "25:00"},
  };
  for (const auto& [f, v] : cases) {
    DataSet ds;
    ds.Fields = {f};
    ds.Rows = {{v}};
    EXPECT_THROW(DataSetToXML(ds, false, false), std::runtime_error) << v.AsString();
  }
}

TEST(DataPacket, BlobPacking) {
  // The explicit length, 2 + 8 + 1 + 1 = 12, keeps the leading zero byte in the string.
  const std::string bytes("\x00\xFF<binary>&\x10", 12);
  DataSet ds;
  ds.Fields = {Field("BL", kBlob), Field("GR", kGraphic)};
  ds.Rows = {{FieldValue::Blob(bytes), FieldValue::Blob("GIF89a")}};

  // Off: the bytes themselves, escaped like any value.
  auto off = RowLines(DataSetToXML(ds, false, false));
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0], "<ROW BL=\"" + std::string("\x00\xFF", 2) +
                        "&lt;binary&gt;&amp;\x10\" GR=\"GIF89a\"/>");

  // On: each value is a zlib frame that inflates back to the bytes.
  auto on = RowLines(DataSetToXML(ds, true, false));
  ASSERT_EQ(on.size(), 1u);
  const std::string& row = on[0];
  ASSERT_EQ(row.rfind("<ROW BL=\"", 0), 0u);
  // The opening text is 9 characters long, so the value starts at 9. Base64 has no quote
  // character, so the next quote ends it.
  size_t end = row.find('"', 9);
  EXPECT_EQ(Unframe(row.substr(9, end - 9)), bytes);
  size_t gr = row.find(" GR=\"", end);
  ASSERT_NE(gr, std::string::npos);
  // Six bytes are packed as well: blobs have no minimum length, unlike the memos tested below.
  EXPECT_EQ(Unframe(row.substr(gr + 5, row.find('"', gr + 5) - gr - 5)), "GIF89a");

  // A value that already is a frame text (more than 32 bytes) stays as it is.
  std::string varied;
  // 251 is prime, so these 200 bytes all differ. That leaves little to compress and makes the
  // frame longer than the 32 bytes needed for it to be recognised.
  for (int i = 0; i < 200; ++i) varied += static_cast<char>(i * 37 % 251);
  const std::string framed = PackZlibFramed(varied);
  ASSERT_GT(framed.size(), 32u);
  EXPECT_EQ(OneValueRow(Field("BL", kBlob), FieldValue::Blob(framed), true),
            "<ROW BL=\"" + framed + "\"/>");
}

// The limit counts characters, not bytes: 19 Cyrillic letters take 38 bytes and still stay plain.
// At 20 characters a memo is packed, provided that blob packing is on.
TEST(DataPacket, MemoOfTwentyCharactersGoesThroughTheBlobRule) {
  const std::string m19 = "abcdefghijklmnopqrs";
  const std::string m20 = m19 + "t";
  const std::string cyr19 = "абвгдежзийклмнопрст";  // 19 characters, 38 bytes
  EXPECT_EQ(OneValueRow(Field("M", kMemo), m19, true), "<ROW M=\"" + m19 + "\"/>");
  EXPECT_EQ(OneValueRow(Field("M", kMemo), cyr19, true), "<ROW M=\"" + cyr19 + "\"/>");
  EXPECT_EQ(OneValueRow(Field("M", kMemo), m20, false), "<ROW M=\"" + m20 + "\"/>");
  std::string packed = OneValueRow(Field("M", kMemo), m20, true);
  ASSERT_EQ(packed.rfind("<ROW M=\"egAPAGwAaQBiABAA", 0), 0u) << packed;
  // Takes off the 8 characters before the value and the 3 after it, 11 in all.
  EXPECT_EQ(Unframe(packed.substr(8, packed.size() - 11)), m20);
}

TEST(DataPacket, PacketPackingFramesTheWholePacket) {
  DataSet ds;
  ds.Fields = {Field("A", kWideString, 10)};
  ds.Rows = {{"one"}, {"two"}};
  const std::string plain =
      kHead +
      "<DATAPACKET version=\"2.0\" AutoBlobPack=\"false\">\r\n"
      "\t<METADATA>\r\n\t\t<FIELDS>\r\n"
      "\t\t\t<FIELD attrname=\"A\" fieldtype=\"string.uni\" WIDTH=\"10\"/>\r\n"
      "\t\t</FIELDS>\r\n\t</METADATA>\r\n"
      "\t<ROWDATA>\r\n\t\t<ROW A=\"one\"/>\r\n\t\t<ROW A=\"two\"/>\r\n\t</ROWDATA>\r\n"
      "</DATAPACKET>";
  EXPECT_EQ(DataSetToXML(ds, false, false), plain);
  const std::string packed = DataSetToXML(ds, false, true);
  // The frame is one unbroken run of Base64, with no line wrapping and no XML around it; the byte
  // order mark and the declaration are inside.
  EXPECT_EQ(packed.find_first_of("\r\n<"), std::string::npos);
  EXPECT_EQ(Unframe(packed), plain);
}

// Two rules meet here. Values are looked up by name without regard to case, so "n" finds the first
// column and gets 1, not 2. Attributes are told apart with regard to case, so N and n both appear
// but the second N does not, as XML forbids repeating an attribute. The metadata still lists all
// three columns.
TEST(DataPacket, ColumnNameMetTwiceGivesOneAttributeFromTheFirstColumn) {
  DataSet ds;
  ds.Fields = {Field("N", kInteger), Field("n", kInteger), Field("N", kInteger)};
  ds.Rows = {{1, 2, 3}};
  const std::string p = DataSetToXML(ds, false, false);
  EXPECT_NE(p.find("\t\t\t<FIELD attrname=\"N\" fieldtype=\"i4\"/>\r\n"
                   "\t\t\t<FIELD attrname=\"n\" fieldtype=\"i4\"/>\r\n"
                   "\t\t\t<FIELD attrname=\"N\" fieldtype=\"i4\"/>\r\n"),
            std::string::npos);
  EXPECT_EQ(RowLines(p), std::vector<std::string>{"<ROW N=\"1\" n=\"1\"/>"});
}

// The registry join of the self-answered structure, read from a real database.
TEST(DataPacket, RegistryJoinQueryFromTheStore) {
  namespace fs = std::filesystem;
  // mkdtemp writes the real name over the X's, so it needs this string's own buffer.
  std::string dir = (fs::temp_directory_path() / "px_datapacket_XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // Removes the folder on any way out, including an ASSERT that returns early. It is declared
  // before the database, so it is destroyed after it, once the file is no longer in use.
  struct Cleanup {
    std::string Dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(Dir, ec);
    }
  } cleanup{dir};

  std::mutex store_lock_;
  SqliteDatabase db;
  db.path = dir + "/Orvex.pxdb";
  db.cache_pages = 3000;
  ASSERT_EQ(db.Init(SqliteRegistryTables()), 0);
  auto exec = [&](const std::string& sql, std::vector<std::pair<std::string, std::string>> p) {
    auto q = db.CreateQuery(sql);
    for (auto& [k, v] : p) q->SetParam(k, v);
    db.ExecQuery(*q, store_lock_);
  };
  const std::string structure = "INSERT INTO FS_STRUCTURE(GUID, NAME) VALUES(:G, :N)";
  exec("INSERT INTO FS_TYPE(GUID, NAME) VALUES(:G, :N)", {{"G", "{T}"}, {"N", "Карты & <планы>"}});
  exec("INSERT INTO FS_ADRESS(GUID, URL, TYPE_GUID) VALUES(:G, :U, :T)",
       {{"G", "{F1}"}, {"U", "http://h:1/soap?a=1&b=\"2\""}, {"T", "{T}"}});
  // B goes in before A, so the expected order has to come from the query's ORDER BY.
  exec(structure, {{"G", "{F1}"}, {"N", "B"}});
  exec(structure, {{"G", "{F1}"}, {"N", "A"}});
  exec(structure, {{"G", "{SELF}"}, {"N", "PX_FEATURE_SERVERS_LIST"}});  // no address row

  // An inner join: the {SELF} structure has no address row and drops out of the result. The
  // aliases become the attribute names.
  auto q = db.CreateQuery(
      " SELECT S.[NAME] AS STRUCTURE_NAME, S.[GUID] AS FS_GUID, A.[TYPE_GUID] as FS_TYPE_GUID, "
      "T.[NAME] as FS_TYPE_NAME,  A.[URL]  FROM fs_structure S, fs_adress A, fs_TYPE T  where "
      "S.[GUID]= A.[GUID] and T.[GUID] = A.[TYPE_GUID] order by STRUCTURE_NAME; ");
  db.OpenQuery(*q, store_lock_);

  // Both structures belong to the same server, so their rows differ in the first attribute alone.
  // The type name and URL carry the characters that need escaping.
  const std::string row =
      "FS_GUID=\"{F1}\" FS_TYPE_GUID=\"{T}\" "
      "FS_TYPE_NAME=\"Карты &amp; &lt;планы&gt;\" "
      "URL=\"http://h:1/soap?a=1&amp;b=&quot;2&quot;\"/>\r\n";
  const std::string expected =
      kHead +
      "<DATAPACKET version=\"2.0\" AutoBlobPack=\"true\">\r\n"
      "\t<METADATA>\r\n\t\t<FIELDS>\r\n"
      "\t\t\t<FIELD attrname=\"STRUCTURE_NAME\" fieldtype=\"string.uni\" WIDTH=\"100\"/>\r\n"
      "\t\t\t<FIELD attrname=\"FS_GUID\" fieldtype=\"string.uni\" WIDTH=\"100\"/>\r\n"
      "\t\t\t<FIELD attrname=\"FS_TYPE_GUID\" fieldtype=\"string.uni\" WIDTH=\"100\"/>\r\n"
      "\t\t\t<FIELD attrname=\"FS_TYPE_NAME\" fieldtype=\"string.uni\" WIDTH=\"100\"/>\r\n"
      "\t\t\t<FIELD attrname=\"URL\" fieldtype=\"string.uni\" WIDTH=\"100\"/>\r\n"
      "\t\t</FIELDS>\r\n\t</METADATA>\r\n"
      "\t<ROWDATA>\r\n"
      "\t\t<ROW STRUCTURE_NAME=\"A\" " +
      row + "\t\t<ROW STRUCTURE_NAME=\"B\" " + row +
      "\t</ROWDATA>\r\n"
      "</DATAPACKET>";
  // The columns are text, so blob packing changes nothing here but the root's attribute.
  EXPECT_EQ(DataSetToXML(q->Rows(), true, false), expected);
}

}  // namespace
}  // namespace px
