/*
 * Checks how a data link file is turned into an ODBC connection string, and that a string built
 * from key and value pairs parses back to the same pairs. Each LinkCase is written to a temporary
 * folder in its own encoding, read, mapped by DataLinkToOdbc and compared either with an expected
 * string and catalog or with part of an error text. The same cases run a second time through the
 * in-memory reader, whose outcome must equal that of the file reader.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "DeskTestSupport.h"
#include "db/DataLinkFile.h"

namespace px::desk {
namespace {

using test::Encoding;

constexpr const char* kHeader = "[oledb]";
// Several cases leave this line out and are still mapped, so a reader must not depend on its
// presence.
constexpr const char* kComment = "; Everything after this line is an OLE DB initstring";
// Put into every refused file: it must never show up in the error text.
constexpr const char* kSecret = "Tr0ub4dor";

struct LinkCase {
  const char* name;
  std::vector<std::string> lines;  // empty: no file at all
  Encoding encoding;
  // The ODBC driver to use for the SQL Server providers. The MSDASQL cases pass it too, but their
  // result takes the DSN or driver from the link itself.
  std::string driver;
  std::string connection_string;  // expected; empty when an error is expected
  // The catalog expected beside the string, not inside it. Only the DSN case fills it; for SQL
  // Server the catalog becomes the Database keyword and this stays empty.
  std::string catalog;
  std::string error;  // a part of the expected error text
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.name;
}

class DataLinkToOdbcTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DataLinkToOdbcTest, MapsTheFileOrRefusesIt) {
  const LinkCase& c = GetParam();
  test::TempFolder folder;
  const std::string path = folder / "MSSQL.udl";
  // Without lines nothing is written, so the reader meets a path that does not exist.
  if (!c.lines.empty()) test::WriteDataLink(path, c.lines, c.encoding);

  // An empty error marks a case that must succeed. An exception here is not caught, so GoogleTest
  // reports it as a failure.
  if (c.error.empty()) {
    const OdbcTarget target = DataLinkToOdbc(ReadDataLinkFile(path), c.driver);
    EXPECT_EQ(target.connect.Text(), c.connection_string);
    EXPECT_EQ(target.catalog, c.catalog);
    return;
  }
  try {
    const OdbcTarget target = DataLinkToOdbc(ReadDataLinkFile(path), c.driver);
    // Reached only if nothing was thrown; without it, a link that is wrongly accepted would pass
    // unnoticed.
    FAIL() << "mapped to " << target.connect.Text();
  } catch (const DataLinkError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_EQ(message.find(kSecret), std::string::npos) << message;
  }
}

// The file's bytes read from memory give what the file itself gives, refusals included.
TEST_P(DataLinkToOdbcTest, BytesInMemoryReadAsTheFile) {
  const LinkCase& c = GetParam();
  if (c.lines.empty()) GTEST_SKIP() << "no file";
  test::TempFolder folder;
  const std::string path = folder / "MSSQL.udl";
  test::WriteDataLink(path, c.lines, c.encoding);
  // Binary mode keeps the byte order mark, the UTF-16 units and the line ends exactly as stored.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Folds success and refusal into one string, so a single comparison covers both. The reader is
  // passed as a callable because it may throw, and that has to happen inside the try block.
  auto outcome = [&](auto read) -> std::string {
    try {
      const OdbcTarget target = DataLinkToOdbc(read(), c.driver);
      return target.connect.Text() + " / " + target.catalog;
    } catch (const DataLinkError& e) {
      return std::string("refused: ") + e.what();
    }
  };
  // The path goes along with the bytes so that an error message naming the file can come out the
  // same from both readers.
  EXPECT_EQ(outcome([&] { return ReadDataLinkBytes(bytes, path); }),
            outcome([&] { return ReadDataLinkFile(path); }));
}

// Has no trailing semicolon, so it has to be the last pair of a connection line.
const std::string kPwd = std::string("Password=") + kSecret;

// Quotes are undone on reading and braces added on writing: "p;a=s""s" holds p;a=s"s and becomes
// {p;a=s"s}, while 'it''s {x}' holds it's {x} and becomes {it's {x}}}, its closing brace doubled.
// The server part depends on the driver: for FreeTDS db.example,1433 is split into Server and
// Port, for the Microsoft driver (local),14330 becomes localhost,14330. A tcp: prefix is dropped.
// Persist Security Info and Auto Translate leave no trace in the result, whereas Failover Partner
// and Integrated Security=SSPI cause a refusal.
INSTANTIATE_TEST_SUITE_P(
    Files, DataLinkToOdbcTest,
    ::testing::Values(
        LinkCase{"SqlOleDbUtf16QuotedPassword",
                 {kHeader, kComment,
                  "Provider=SQLOLEDB.1;Password=\"p;a=s\"\"s\";Persist Security Info=True;User "
                  "ID=sa;Initial Catalog=ORVEX_PLEXA_SERVER_v1_0;Data Source=db.example,1433"},
                 Encoding::kUtf16LeBom,
                 "FreeTDS",
                 "Driver={FreeTDS};Server=db.example;Port=1433;Database=ORVEX_PLEXA_SERVER_v1_0;"
                 "UID=sa;PWD={p;a=s\"s}",
                 "",
                 ""},
        LinkCase{"NativeClientUtf8InstanceSingleQuotes",
                 {kHeader, kComment,
                  "Provider=SQLNCLI11.1;Data Source=tcp:db01\\SQLEXPRESS;User ID=px;"
                  "Password='it''s {x}'"},
                 Encoding::kUtf8,
                 "FreeTDS",
                 "Driver={FreeTDS};Server=db01\\SQLEXPRESS;UID=px;PWD={it's {x}}}",
                 "",
                 ""},
        LinkCase{"MsOleDbSqlUtf8BomMicrosoftDriver",
                 {kHeader,
                  "  provider = MSOLEDBSQL19.1 ; data source = (local),14330 ; USER ID = sa ; "
                  "password = ' padded ' ; initial catalog = Px; Auto Translate=True"},
                 Encoding::kUtf8Bom,
                 "ODBC Driver 18 for SQL Server",
                 "Driver={ODBC Driver 18 for SQL Server};Server=localhost,14330;Database=Px;"
                 "UID=sa;PWD={ padded }",
                 "",
                 ""},
        LinkCase{"OdbcProviderWithDsn",
                 {kHeader, kComment,
                  "Provider=MSDASQL.1;Persist Security Info=False;User ID=reader;Data "
                  "Source=PxRegistry;Initial Catalog=ORVEX"},
                 Encoding::kUtf16LeBom,
                 "FreeTDS",
                 "DSN=PxRegistry;UID=reader",
                 "ORVEX",
                 ""},
        LinkCase{"OdbcProviderWithDriverString",
                 {kHeader, kComment,
                  "Provider=MSDASQL.1;Extended Properties=\"Driver=SQLite3;Database={/tmp/a;b/"
                  "x.db};Timeout=100\""},
                 Encoding::kUtf16LeBom,
                 "FreeTDS",
                 "Driver={SQLite3};Database={/tmp/a;b/x.db};Timeout=100",
                 "",
                 ""},
        LinkCase{"MissingFile", {}, Encoding::kUtf8, "FreeTDS", "", "", "cannot be read"},
        LinkCase{"NoInitString",
                 {kHeader, kComment, ""},
                 Encoding::kUtf16LeBom,
                 "FreeTDS",
                 "",
                 "",
                 "holds no connection line"},
        LinkCase{"WindowsLogin",
                 {kHeader, "Provider=SQLOLEDB.1;Integrated Security=SSPI;Data Source=db;" + kPwd},
                 Encoding::kUtf16LeBom,
                 "FreeTDS",
                 "",
                 "",
                 "\"Integrated Security\""},
        LinkCase{"UnknownProvider",
                 {kHeader, "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=c:\\x.accdb;" + kPwd},
                 Encoding::kUtf16LeBom,
                 "FreeTDS",
                 "",
                 "",
                 "\"Provider\" names \"Microsoft.ACE.OLEDB.12.0\""},
        LinkCase{"UnknownKey",
                 {kHeader, "Provider=SQLOLEDB;Data Source=db;Failover Partner=db2;" + kPwd},
                 Encoding::kUtf16LeBom,
                 "FreeTDS",
                 "",
                 "",
                 "\"Failover Partner\""},
        LinkCase{"NoServer",
                 {kHeader, "Provider=SQLOLEDB;User ID=sa;" + kPwd},
                 Encoding::kUtf16LeBom,
                 "FreeTDS",
                 "",
                 "",
                 "\"Data Source\""},
        LinkCase{"UnterminatedQuote",
                 {kHeader, "Provider=SQLOLEDB;Data Source=db;Password=\"" + std::string(kSecret)},
                 Encoding::kUtf16LeBom,
                 "FreeTDS",
                 "",
                 "",
                 "\"Password\" has no closing quote"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// A connection string we write reads back as the same pairs, whatever a value holds: a
// password that lost a character on the way would fail the login, one that gained a ";"
// part would name another keyword.
TEST(OdbcConnectStringTest, WhatIsWrittenReadsBackAsTheSamePairs) {
  // Covers separators, braces, blanks and line ends at either edge, and the empty value. The one
  // with a NUL needs its explicit length, because a plain literal would end at the NUL and leave
  // only "a".
  const std::vector<std::string> values = {
      "plain",    "p;a=s",  "{braced}", "a}b",     " lead",
      "trail ",   "\tlead", "\nlead",   "trail\n", "\rtrail\r",
      "in\nside", "",       "}}",       "x=y",     std::string("a\0b", 3),
      "\r\n"};
  for (const std::string& value : values) {
    OdbcConnectString written;
    written.Set("Driver", "FreeTDS");
    written.Set("PWD", value);
    // Follows the tested value on purpose: if the end of PWD were misread, this pair would be lost
    // or changed and the comparison would show it.
    written.Set("UID", "sa");
    const std::string text = written.Text();
    const OdbcConnectString read = OdbcConnectString::Parse(text);
    // Compares the pairs and not the text, so the test leaves open which values get braces.
    EXPECT_EQ(read.Pairs(), written.Pairs()) << "value \"" << value << "\" written as " << text;
  }
}

}  // namespace
}  // namespace px::desk
