/*
 * Checks how SQL text with named parameters is turned into ODBC statements, and how a connection
 * and its queries behave on a real SQLite database. The first half is a table of plain text cases
 * run through ReplaceNamedParameters and needs no driver. The second half creates a data link and
 * registry tables for each test, opens one connection on them and takes its queries from there. A
 * query gets its SQL first, then its parameters, and is then run with Execute or read between Open
 * and Close.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "DeskTestSupport.h"
#include "db/OdbcConnection.h"

namespace px::desk {
namespace {

struct MarkerCase {
  // Becomes the ending of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* name;
  std::string sql;
  std::string text;
  // Names in the order of the question marks, one entry for each mark: a repeated name is listed
  // again, in its own spelling.
  std::vector<std::string> markers;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MarkerCase.
void PrintTo(const MarkerCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplaceNamedParametersTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(ReplaceNamedParametersTest, MarksParametersOutsideQuotes) {
  const MarkerCase& c = GetParam();
  const MarkedSql marked = ReplaceNamedParameters(c.sql);
  EXPECT_EQ(marked.text, c.text);
  EXPECT_EQ(marked.markers, c.markers);
}

// In the quoted case the doubled '' keeps :B inside its literal and ]] keeps :E inside the
// bracketed identifier, so only :F becomes a mark. In the last case both the :: cast and :1, whose
// name would start with a digit, stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Statements, ReplaceNamedParametersTest,
    ::testing::Values(MarkerCase{"Insert",
                                 "INSERT INTO FS_TYPE (GUID, NAME) VALUES (:GUID, :NAME)",
                                 "INSERT INTO FS_TYPE (GUID, NAME) VALUES (?, ?)",
                                 {"GUID", "NAME"}},
                      MarkerCase{"RepeatedNameAndNoBlank",
                                 "select * from T where a=:Id_1 or b=:id_1",
                                 "select * from T where a=? or b=?",
                                 {"Id_1", "id_1"}},
                      MarkerCase{"QuotedLiteralsAndIdentifiers",
                                 "select ':A', 'it'':s :B', \"x:C\", [y:D]]:E] from T where z = :F",
                                 "select ':A', 'it'':s :B', \"x:C\", [y:D]]:E] from T where z = ?",
                                 {"F"}},
                      MarkerCase{"Comments",
                                 "select 1 -- :A\n, /* :B */ :C",
                                 "select 1 -- :A\n, /* :B */ ?",
                                 {"C"}},
                      MarkerCase{"TimeAndCastLeftAlone",
                                 "select '10:30', x::text, :1 from T",
                                 "select '10:30', x::text, :1 from T",
                                 {}}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

// Statements through the real driver manager and Debian's SQLite ODBC driver.
class OdbcQueryTest : public ::testing::Test {
 protected:
  // The order matters: the tables are created through the data link, and the connection is opened
  // on the same file.
  void SetUp() override {
    test::WriteSqliteDataLink(udl_, folder_ / "registry.db");
    test::CreateRegistryTables(udl_);
    connection_ = OpenOdbcConnection(ConnectionParams{udl_, "", "", ""});
  }

  test::TempFolder folder_;
  const std::string udl_ = folder_ / "MSSQL.udl";
  std::unique_ptr<DbConnection> connection_;
};

TEST_F(OdbcQueryTest, ValuesTravelAsBoundTextNeverAsSql) {
  auto insert = connection_->CreateQuery();
  insert->SetSql("INSERT INTO FS_TYPE (GUID, NAME) VALUES (:GUID, :NAME)");
  insert->Prepare();
  EXPECT_EQ(insert->ParamNames(), (std::vector<std::string>{"GUID", "NAME"}));
  // The values try a quote that would end a literal, text that looks like a marker, an empty
  // string, and 9002 bytes ending in a two-byte UTF-8 character.
  const std::vector<std::string> names = {"x'); DROP TABLE FS_TYPE; --", ":GUID \"q\"", "",
                                          std::string(9000, 'n') + "\xD0\x96"};
  for (size_t i = 0; i < names.size(); ++i) {
    // Lower case on purpose: the name must match :GUID whatever its case. The prepared statement
    // is run four times with new values.
    insert->SetParam("guid", "{G" + std::to_string(i) + "}");
    insert->SetParam("NAME", names[i]);
    EXPECT_EQ(insert->Execute(), 1);
  }

  auto select = connection_->CreateQuery();
  // The join condition is false for every row, so the type still comes back but its WSDL is NULL.
  select->SetSql(
      "SELECT NAME, WSDL FROM FS_TYPE LEFT JOIN FS_ADRESS ON 1 = 0 WHERE FS_TYPE.GUID = :G");
  for (size_t i = 0; i < names.size(); ++i) {
    select->SetParam("G", "{G" + std::to_string(i) + "}");
    select->Open();
    ASSERT_FALSE(select->Eof());
    EXPECT_EQ(select->FieldText("name"), names[i]);
    EXPECT_TRUE(select->FieldIsNull("WSDL"));
    // A NULL reads as an empty string too, so only FieldIsNull tells it from the stored empty
    // name.
    EXPECT_EQ(select->FieldText("WSDL"), "");
    select->Next();
    EXPECT_TRUE(select->Eof());
    select->Close();
  }
}

TEST_F(OdbcQueryTest, NullParameterAndMissingOrUnknownParameters) {
  auto query = connection_->CreateQuery();
  query->SetSql("INSERT INTO FS_ADRESS (GUID, URL, TYPE_GUID) VALUES (:GUID, :URL, :T)");
  query->SetParam("GUID", "{A}");
  query->SetParam("T", "{T}");
  EXPECT_THROW(query->SetParam("WSDL", "x"), OdbcError);
  try {
    query->Execute();
    FAIL() << "ran without a value for :URL";
  } catch (const OdbcError& e) {
    EXPECT_STREQ(e.what(), "The parameter :URL has no value");
  }
  // An explicit NULL counts as a value. GUID and T are not set again: they must survive the failed
  // Execute.
  query->SetParam("URL", std::nullopt);
  EXPECT_EQ(query->Execute(), 1);

  query->SetSql("SELECT COUNT(*) AS N FROM FS_ADRESS WHERE URL IS NULL");
  query->Open();
  EXPECT_EQ(query->FieldText("N"), "1");
}

TEST_F(OdbcQueryTest, ServerErrorsCarryTheDriversDiagnostics) {
  auto query = connection_->CreateQuery();
  query->SetSql("INSERT INTO NO_SUCH_TABLE VALUES (1)");
  try {
    query->Execute();
    FAIL() << "the statement ran";
  } catch (const OdbcError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("The statement failed: [", 0), 0u) << message;
    EXPECT_NE(message.find("NO_SUCH_TABLE"), std::string::npos) << message;
  }
}

TEST_F(OdbcQueryTest, ConnectionFailureNamesNoPassword) {
  // SQLite creates a missing file but not a missing folder, so opening fails while the connection
  // string holds a password.
  test::WriteDataLink(udl_, {"[oledb]",
                             "Provider=MSDASQL.1;Password=Sw0rdf1sh;Extended "
                             "Properties=\"Driver=SQLite3;Database=" +
                                 (folder_ / "missing/x.db") + "\""});
  try {
    OpenOdbcConnection(ConnectionParams{udl_, "", "", ""});
    FAIL() << "opened a database in a missing folder";
  } catch (const OdbcError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("The ODBC connection cannot be opened: [", 0), 0u) << message;
    EXPECT_EQ(message.find("Sw0rdf1sh"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace px::desk
