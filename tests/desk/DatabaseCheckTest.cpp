/*
 * Checks CheckDatabase and IsPlainDatabaseName, first through a scripted connection and then on a
 * real SQL Server. In the scripted half, one ServerScript is shared by reference between the fake
 * connection and its queries, which read their answers from it and append their calls to it. A
 * case can therefore compare the whole conversation, order included, along with the result and the
 * log. The live half lets CheckDatabase make a database under a fresh name, then looks at the
 * outcome over connections of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeskTestSupport.h"
#include "db/OdbcConnection.h"
#include "db/WorkDatabase.h"
#include "registry/DatabaseCheck.h"

namespace px::desk {
namespace {

const std::string kDbName = "ORVEX_PLEXA_SERVER_v1_0";
// Matched letter for letter against the log, spelling included, so it can only change together
// with the text the check writes.
const std::string kSucceeded = "Sucessfully \"Check DB\"";

// The creating statements exactly as the registry's tables were first made.
const std::string kFsType =
    R"(CREATE TABLE FS_TYPE  ("GUID" uniqueidentifier NOT NULL,    "NAME" varchar(50) NOT NULL ))";
// Compared whole with the recorded calls, so the runs of blanks count as well.
const std::string kFsStructure =
    R"(CREATE TABLE FS_STRUCTURE  ("GUID" uniqueidentifier NOT NULL,    "NAME" varchar(300) NOT NULL ))";
const std::string kFsAdress =
    R"(CREATE TABLE FS_ADRESS  ("GUID" uniqueidentifier NOT NULL,   "URL" varchar(300) NULL,   "WSDL" varchar(300) NULL,   "WSDL_SERVICE" varchar(100) NULL,   "WSDL_PORT" varchar(100) NULL,   "TYPE_GUID" uniqueidentifier NOT NULL))";

// Stands in for SQL Server: records what the check asks of the connection, in order, and
// answers "exec sp_databases" with the given database names.
struct ServerScript {
  std::vector<std::string> databases;
  std::string refused_statement;  // executing this one raises the server's error
  // One entry per call, a verb followed by the SQL, as in "open exec sp_databases". SetSql, Next
  // and Close leave no entry.
  std::vector<std::string> calls;
};

class RecordingQuery : public DbQuery {
 public:
  explicit RecordingQuery(ServerScript& server) : server_(server) {}
  void SetSql(const std::string& sql) override { sql_ = sql; }
  const std::string& Sql() const override { return sql_; }
  void Prepare() override { server_.calls.push_back("prepare " + sql_); }
  std::vector<std::string> ParamNames() const override { return {}; }
  // ParamNames offers none, so a statement that tries to bind a value fails here instead of
  // passing unnoticed.
  void SetParam(const std::string& name, std::optional<std::string>) override {
    throw std::logic_error("no parameter " + name);
  }
  void Open() override {
    server_.calls.push_back("open " + sql_);
    // The call is already recorded at this point, so a refused Open still shows up in the list.
    if (sql_ != "exec sp_databases") throw std::runtime_error("not a row set: " + sql_);
    row_ = 0;
  }
  // With three names the end is reached when row_ is 3; with an empty list it is reached right
  // after Open.
  bool Eof() const override { return row_ >= server_.databases.size(); }
  void Next() override { ++row_; }
  std::string FieldText(const std::string& column) const override {
    if (column != "DATABASE_NAME" || Eof()) throw std::runtime_error("no field " + column);
    return server_.databases[row_];
  }
  bool FieldIsNull(const std::string&) const override { return false; }
  std::int64_t Execute() override {
    server_.calls.push_back("execute " + sql_);
    // Recorded before it is refused, which is why the refused create statement still appears among
    // the expected calls. An empty refused_statement refuses nothing, since no expected statement
    // is empty.
    if (sql_ == server_.refused_statement)
      throw std::runtime_error("Database '" + kDbName + "' already exists.");
    return -1;
  }
  // Moves past the last row, so FieldText throws until the next Open.
  void Close() override { row_ = server_.databases.size(); }

 private:
  ServerScript& server_;
  std::string sql_;
  size_t row_ = 0;
};

class RecordingConnection : public DbConnection {
 public:
  explicit RecordingConnection(ServerScript& server) : server_(server) {}
  std::unique_ptr<DbQuery> CreateQuery() override {
    // Every query writes to the same script, so calls made through several queries end up in one
    // ordered list.
    return std::make_unique<RecordingQuery>(server_);
  }
  void SetDefaultDatabase(const std::string& name) override {
    server_.calls.push_back("default database \"" + name + "\"");
  }
  bool Connected() const override { return true; }

 private:
  ServerScript& server_;
};

struct CheckCase {
  const char* name;
  std::vector<std::string> databases;
  std::string database_name;
  std::string refused_statement;
  // Also the expected number of error reports: 0 means one success line and no report, 1 means one
  // report and no success line.
  int result;
  std::vector<std::string> calls;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckDatabaseTest : public ::testing::TestWithParam<CheckCase> {
 protected:
  test::TempFolder folder_;
  px::test::TestLog log_;
};

TEST_P(CheckDatabaseTest, StatementsAndOutcome) {
  const CheckCase& c = GetParam();
  ServerScript server{c.databases, c.refused_statement, {}};
  std::string opened_from;
  const ConnectionOpener opener = [&](const ConnectionParams& params) {
    opened_from = params.udl_path + "|" + params.default_database + "|" + params.login_name + "|" +
                  params.password;
    return std::make_unique<RecordingConnection>(server);
  };

  EXPECT_EQ(CheckDatabase("/etc/pxdesk/MSSQL.udl", c.database_name, opener, log_), c.result);
  // The bars separate path, default database, login and password; the last three must be empty, so
  // the connection does not depend on the database that may still have to be created.
  EXPECT_EQ(opened_from, "/etc/pxdesk/MSSQL.udl|||");
  EXPECT_EQ(server.calls, c.calls);
  const std::string log = log_.Text();
  EXPECT_EQ(test::CountOf(log, kSucceeded), c.result == 0 ? 1 : 0) << log;
  EXPECT_EQ(test::CountOf(log, test::ErrorReport("PX Setings", "Check DB")), c.result) << log;
}

// Each case begins with these two calls: the default database is cleared, then the databases are
// listed.
const std::string kClear = "default database \"\"";
const std::string kList = "open exec sp_databases";
const std::string kCreate = "execute create database " + kDbName;
const std::string kUse = "default database \"" + kDbName + "\"";

// The cases pin the order of decisions. A listed name ends the check at once, even "Odd Name",
// whose blank would disqualify it for creation. An unlisted name must be a plain identifier before
// any create statement is sent. The lookup respects letter case: the lower-case name does not
// count as found, so creation is tried, and after the refusal neither the switch to the new
// database nor the tables follow.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CheckDatabaseTest,
    ::testing::Values(
        CheckCase{"Found", {"master", kDbName, "tempdb"}, kDbName, "", 0, {kClear, kList}},
        CheckCase{"CreatedWithItsTables",
                  {"master", "tempdb", "model"},
                  kDbName,
                  "",
                  0,
                  {kClear, kList, kCreate, kUse, "execute " + kFsType, "execute " + kFsStructure,
                   "execute " + kFsAdress}},
        CheckCase{"OtherLetterCaseIsRefusedByTheServer",
                  {"master", "orvex_plexa_server_v1_0"},
                  kDbName,
                  "create database " + kDbName,
                  1,
                  {kClear, kList, kCreate}},
        CheckCase{"NameThatIsNotAPlainIdentifierIsNeverSent",
                  {"master"},
                  "x; DROP DATABASE master",
                  "",
                  1,
                  {kClear, kList}},
        CheckCase{"ExistingOddNameIsLeftAlone",
                  {"master", "Odd Name"},
                  "Odd Name",
                  "",
                  0,
                  {kClear, kList}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Takes the overload with a driver name in place of an opener. The connection's own report must
// come before the check's, so the cause is read first.
TEST(CheckDatabaseFailure, UnopenedConnectionIsReportedTwice) {
  test::TempFolder folder;
  px::test::TestLog log;
  EXPECT_EQ(CheckDatabase(folder / "missing.udl", kDbName, "FreeTDS", log), 1);
  const std::string text = log.Text();
  const size_t utils = text.find(test::ErrorReport("DB Utils", "Create MS SQL connection"));
  const size_t check = text.find(test::ErrorReport("PX Setings", "Check DB"));
  // Both must be found before they are compared: npos is the largest size_t, so a missing second
  // report would satisfy the less-than.
  ASSERT_NE(utils, std::string::npos) << text;
  ASSERT_NE(check, std::string::npos) << text;
  EXPECT_LT(utils, check);
  EXPECT_EQ(text.find(kSucceeded), std::string::npos);
}

TEST(PlainDatabaseName, OnlyIdentifiersQualify) {
  for (const char* good : {"ORVEX_PLEXA_SERVER_v1_0", "_x", "a@b$c#1"})
    EXPECT_TRUE(IsPlainDatabaseName(good)) << good;
  // The two escaped bytes are one Cyrillic letter in UTF-8, and 129 characters is one more than
  // SQL Server allows in an identifier.
  for (const std::string& bad :
       {std::string(), std::string("1abc"), std::string("a b"), std::string("a;b"),
        std::string("[a]"), std::string("a-b"), std::string("\xD0\x96"), std::string(129, 'a')})
    EXPECT_FALSE(IsPlainDatabaseName(bad)) << bad;
}

// Against a real SQL Server, when PX_TEST_MSSQL_UDL names a data-link file (driver from
// PX_TEST_MSSQL_DRIVER, default FreeTDS). A database of its own is created and dropped.
class LiveSqlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* udl = std::getenv("PX_TEST_MSSQL_UDL");
    if (!udl || !*udl)
      GTEST_SKIP() << "No SQL Server to test against: set PX_TEST_MSSQL_UDL to a data-link file";
    udl_ = udl;
    if (const char* driver = std::getenv("PX_TEST_MSSQL_DRIVER"); driver && *driver)
      driver_ = driver;
    // The process id keeps parallel runs apart and the clock remainder separates tests within one
    // process. Letters, digits and underscores alone keep the name a plain identifier, which the
    // check demands before creating it.
    name_ = "PXDESK_TEST_" + std::to_string(::getpid()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp; udl_ is still empty then and there is nothing to
    // connect to.
    if (udl_.empty()) return;
    try {
      // Connects to master because SQL Server does not drop a database that is in use.
      auto connection = OpenOdbcConnection({udl_, "master", "", ""}, driver_);
      auto query = connection->CreateQuery();
      query->SetSql("if db_id(:NAME) is not null exec('drop database ' + quotename(:NAME))");
      query->SetParam("NAME", name_);
      query->Execute();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "test database " << name_ << " not dropped: " << e.what();
    }
  }

  // Sorted by the server, so callers can compare with a literal list. The connection is local and
  // is gone when the names are returned.
  std::vector<std::string> Tables() {
    auto connection = OpenOdbcConnection({udl_, name_, "", ""}, driver_);
    auto query = connection->CreateQuery();
    query->SetSql("SELECT name FROM sys.tables ORDER BY name");
    query->Open();
    std::vector<std::string> names;
    for (; !query->Eof(); query->Next()) names.push_back(query->FieldText("name"));
    return names;
  }

  test::TempFolder folder_;
  px::test::TestLog log_;
  std::string udl_;
  std::string driver_ = "FreeTDS";
  std::string name_;
};

TEST_F(LiveSqlServerTest, CreatesOnceThenLeavesTheDatabaseAlone) {
  ASSERT_EQ(CheckDatabase(udl_, name_, driver_, log_), 0) << log_.Text();
  EXPECT_EQ(Tables(), (std::vector<std::string>{"FS_ADRESS", "FS_STRUCTURE", "FS_TYPE"}));

  // A table dropped from the existing database stays dropped: it is neither checked nor made.
  {
    // The block ends this connection before the check runs again.
    auto connection = OpenOdbcConnection({udl_, name_, "", ""}, driver_);
    auto query = connection->CreateQuery();
    query->SetSql("DROP TABLE FS_STRUCTURE");
    query->Execute();
  }
  ASSERT_EQ(CheckDatabase(udl_, name_, driver_, log_), 0) << log_.Text();
  EXPECT_EQ(Tables(), (std::vector<std::string>{"FS_ADRESS", "FS_TYPE"}));
  // log_ collects both runs, one success line from each.
  EXPECT_EQ(test::CountOf(log_.Text(), kSucceeded), 2);
}

TEST_F(LiveSqlServerTest, PooledWorkObjectRunsTextParametersAgainstGuidColumns) {
  ASSERT_EQ(CheckDatabase(udl_, name_, driver_, log_), 0) << log_.Text();
  ConnectionPool pool({udl_, name_, "", ""}, 2, OdbcConnectionOpener(driver_), log_);
  ASSERT_EQ(pool.UsableCount(), 2) << log_.Text();
  // Holds the pool's address, so it is declared after the pool and destroyed before it.
  WorkDatabase work(WorkDatabaseContext{&pool, 2, std::chrono::seconds(5), {}, &log_.Get()});
  ASSERT_EQ(work.BorrowConnection(), 0) << log_.Text();
  PrepareQuery(work.Work(), "INSERT INTO FS_TYPE (GUID, NAME) VALUES (:GUID, :NAME)");
  work.Work().SetParam("GUID", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  // The apostrophe would end a quoted literal if the value were pasted into the SQL text.
  work.Work().SetParam("NAME", "it's");
  EXPECT_EQ(work.Work().Execute(), 1);
  // Only GUID is replaced; NAME keeps its earlier value, so the conversion to uniqueidentifier is
  // what fails.
  work.Work().SetParam("GUID", "not a guid");
  EXPECT_THROW(work.Work().Execute(), OdbcError);

  PrepareQuery(work.Work(), "SELECT NAME FROM FS_TYPE WHERE GUID = :GUID");
  // The same GUID as inserted, but in lower case and without braces: the row is found because the
  // column compares values, not text. It also shows that the work object can still be used after
  // the failed insert.
  work.Work().SetParam("GUID", "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  work.Work().Open();
  ASSERT_FALSE(work.Work().Eof());
  EXPECT_EQ(work.Work().FieldText("NAME"), "it's");
}

}  // namespace
}  // namespace px::desk
