/*
 * Exercises the SQLite store on real files in a temporary folder, from creating the tables to
 * sharing one connection among threads. A statement is made with CreateQuery, given text and
 * parameters, and then run by OpenQuery for rows or ExecQuery for changes; both are handed the
 * fixture's mutex. A Transaction holds that same mutex until it ends and runs statements through
 * its own methods. RawQuery and RawExec use connections of their own, so the file's contents are
 * judged without relying on the store.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "db/SqliteDatabase.h"
#include "logging/Log.h"
#include "registry/RegistryTables.h"

namespace px {
namespace {

namespace fs = std::filesystem;

// The table test compares these texts with what SQLite has stored, so spacing and letter case must
// match the store's own statements. Only the first 12 characters, "create table", are replaced
// before comparing.
const char* const kTypeSql = "create table FS_TYPE(GUID string(100) PRIMARY KEY, NAME string(100))";
const char* const kStructureSql = "create table FS_STRUCTURE(GUID string(100), NAME string(100))";
const char* const kAdressSql =
    "create table FS_ADRESS(GUID string(100) PRIMARY KEY, URL string(100), WSDL string(100), "
    "WSDL_SERVICE string(100), WSDL_PORT INTEGER, TYPE_GUID string(100))";

// Reads a database with SQLite directly, independent of the store under test.
std::vector<std::vector<std::string>> RawQuery(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Opened without the create flag, so a missing file is an error and not a new empty database.
  // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::vector<std::vector<std::string>> rows;
  // st stays null when the text did not compile; the loop is then skipped and no rows are
  // returned.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      // The text belongs to SQLite and lasts until the next step, so it is copied now. "<null>"
      // keeps a null apart from an empty string.
      row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    rows.push_back(row);
  }
  // Finalize has to come first: sqlite3_close refuses to close a connection that still has
  // statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Prepares a file before the store sees it. Unlike RawQuery it creates a missing database, and it
// accepts several statements separated by semicolons.
void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  // The message is allocated by SQLite and must be freed by it; after a success the pointer is
  // null, which is harmless.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Gives each test a folder of its own. SetUp only decides the database path; the file itself
// appears when a test opens the store or writes to it with RawExec.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "px_store_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    Dir = tmpl;
    Path = Dir + "/Orvex.pxdb";
  }
  void TearDown() override {
    // The error_code form does not throw, so a failed removal cannot end the test run.
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  // The path and cache size are set before Init, which opens the file and creates missing tables.
  // It may be called again on the same file.
  std::unique_ptr<SqliteDatabase> OpenStore() {
    auto db = std::make_unique<SqliteDatabase>();
    db->path = Path;
    db->cache_pages = 3000;
    EXPECT_EQ(db->Init(SqliteRegistryTables()), 0);
    return db;
  }

  // A table name cannot be a bound parameter, so it is joined into the text; the values are bound.
  // Starting from an empty statement also covers the route where SetSQL supplies the text later.
  void Insert(SqliteDatabase& db, const std::string& table, const std::string& guid,
              const std::string& name) {
    auto q = db.CreateQuery("");
    q->SetSQL("INSERT INTO " + table + "(GUID, NAME) VALUES(:GUID, :NAME)");
    q->SetParam("GUID", guid);
    q->SetParam("NAME", name);
    db.ExecQuery(*q, store_lock_);
  }

  int64_t Count(SqliteDatabase& db, const std::string& table) {
    auto q = db.CreateQuery("SELECT COUNT(*) AS N FROM " + table);
    db.OpenQuery(*q, store_lock_);
    return q->FieldByName("N").Value.Integer();
  }

  std::string Dir;
  std::string Path;
  // Shared by all statements a test runs on its store. Tests also try to take it themselves, to
  // see whether a call has given it back.
  std::mutex store_lock_;
};

TEST_F(StoreTest, InitCreatesTheFileWithExactlyTheThreeTables) {
  ASSERT_FALSE(fs::exists(Path));
  auto db = OpenStore();
  EXPECT_TRUE(fs::exists(Path));

  auto tables =
      RawQuery(Path, "SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name");
  // SQLite keeps a creating statement as written, except that it upper-cases the leading
  // "create table".
  auto stored = [](std::string sql) { return "CREATE TABLE" + sql.substr(12); };
  std::vector<std::vector<std::string>> expected = {{"FS_ADRESS", stored(kAdressSql)},
                                                    {"FS_STRUCTURE", stored(kStructureSql)},
                                                    {"FS_TYPE", stored(kTypeSql)}};
  EXPECT_EQ(tables, expected);
  // Only the primary keys' own indexes, nothing declared.
  auto others = RawQuery(Path,
                         "SELECT type, name FROM sqlite_master WHERE type <> 'table' "
                         "AND sql IS NOT NULL");
  // The indexes that SQLite makes for primary keys have a null sql column, which is how the query
  // leaves them out.
  EXPECT_TRUE(others.empty());

  // The page cache follows cache_pages.
  auto q = db->CreateQuery("PRAGMA cache_size");
  db->OpenQuery(*q, store_lock_);
  EXPECT_EQ(q->Fields(0).AsString(), "3000");
}

TEST_F(StoreTest, SecondInitKeepsTablesAndRows) {
  {
    // The inner block destroys the first store before the second one opens the file.
    auto db = OpenStore();
    Insert(*db, "FS_TYPE", "{T1}", "Type one");
    Insert(*db, "FS_STRUCTURE", "{A1}", "S1");
  }
  // Takes in indexes as well as tables, so anything that a second Init adds or rewrites would
  // show.
  auto before = RawQuery(Path, "SELECT name, sql FROM sqlite_master ORDER BY name");
  auto db = OpenStore();
  EXPECT_EQ(RawQuery(Path, "SELECT name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(RawQuery(Path, "SELECT GUID, NAME FROM FS_TYPE"),
            (std::vector<std::vector<std::string>>{{"{T1}", "Type one"}}));
  EXPECT_EQ(Count(*db, "FS_STRUCTURE"), 1);
}

TEST_F(StoreTest, OnlyMissingTablesAreCreatedAndNamesCompareWithoutCase) {
  // Leaves FS_ADRESS as the one table to create. The type table is in lower case and holds a row,
  // so a comparison that minded case would be noticed.
  RawExec(Path,
          "create table fs_type(GUID string(100) PRIMARY KEY, NAME string(100));"
          "insert into fs_type values('{T}', 'kept');" +
              std::string(kStructureSql) + "; insert into FS_STRUCTURE values('{A}', 'S');");
  auto db = OpenStore();
  auto tables = RawQuery(Path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  // The lower-case name comes last because SQLite's default order compares bytes, and capitals
  // come before small letters.
  EXPECT_EQ(tables,
            (std::vector<std::vector<std::string>>{{"FS_ADRESS"}, {"FS_STRUCTURE"}, {"fs_type"}}));
  EXPECT_EQ(RawQuery(Path, "SELECT NAME FROM fs_type"),
            (std::vector<std::vector<std::string>>{{"kept"}}));
  EXPECT_EQ(Count(*db, "FS_STRUCTURE"), 1);
}

// SQLite creates a missing file but not a missing folder, so opening fails. Init reports this by
// its return value, 100, and writes the details to the log it was given.
TEST_F(StoreTest, MissingFolderGives100WithErrorBlockAndPathNote) {
  test::TestLog log("store_test");
  SqliteDatabase db;
  db.path = Dir + "/no_such_folder/Orvex.pxdb";
  db.cache_pages = 3000;
  EXPECT_EQ(db.Init(SqliteRegistryTables(), &log.Get()), 100);
  EXPECT_FALSE(fs::exists(Dir + "/no_such_folder"));

  const std::string text = log.Text();
  auto block = text.find(
      "[ERROR] \r\n> Module: DB Utils\r\n> Action: Create SQL connection\r\n"
      "> Class: SqliteError\r\n> Message: ");
  ASSERT_NE(block, std::string::npos) << text;
  auto note = text.find("> [NOTE] Путь к базе данных: " + db.path + "\r\n");
  ASSERT_NE(note, std::string::npos) << text;
  EXPECT_LT(block, note);
  // The message line carries SQLite's own text, not an empty one.
  auto msgStart = text.find("> Message: ", block) + 11;
  // "> Message: " is 11 characters long, so msgStart is where the message begins. An empty message
  // would put the line break exactly there, and the comparison would fail.
  EXPECT_GT(text.find("\r\n", msgStart), msgStart);
}

// Text given to CreateQuery is compiled at once, so mistakes in it are thrown there. An empty
// statement puts this off, and errors in text set later come out when it is run, as the next test
// relies on.
TEST_F(StoreTest, StatementWithTextIsPreparedAtCreationAndEmptyOneIsNot) {
  auto db = OpenStore();
  EXPECT_FALSE(db->CreateQuery("")->Prepared());
  EXPECT_TRUE(db->CreateQuery("SELECT * FROM FS_TYPE")->Prepared());
  // A bad text fails at creation, before any lock is taken.
  try {
    db->CreateQuery("SELECT * FROM NO_SUCH_TABLE");
    FAIL() << "no error";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.Code(), SQLITE_ERROR);
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos);
  }
}

struct FailingCase {
  const char* Name;
  bool Open;  // OpenQuery, else ExecQuery
  const char* Sql;
  std::map<std::string, std::string> Params;
  // The extended SQLite code, which names the kind of constraint that was broken and not just that
  // one was.
  int Code;
};

// Each case must throw the expected code, release the mutex and leave the statement inactive. The
// two parameter cases show that names and values have to match exactly in both directions: SQLite
// by itself would take an unset parameter as null without complaint.
TEST_F(StoreTest, FailingStatementReportsItsCodeAndLeavesTheLockFree) {
  auto db = OpenStore();
  Insert(*db, "FS_TYPE", "{DUP}", "first");
  const std::vector<FailingCase> cases = {
      {"bad SQL on execute", false, "INSERT INTO NOPE VALUES(1)", {}, SQLITE_ERROR},
      {"bad SQL on open", true, "SELECT FROM WHERE", {}, SQLITE_ERROR},
      {"primary key",
       false,
       "INSERT INTO FS_TYPE(GUID, NAME) VALUES(:GUID, :NAME)",
       {{"GUID", "{DUP}"}, {"NAME", "second"}},
       SQLITE_CONSTRAINT_PRIMARYKEY},
      {"parameter without value",
       false,
       "INSERT INTO FS_TYPE(GUID, NAME) VALUES(:GUID, :NAME)",
       {{"GUID", "{X}"}},
       SQLITE_RANGE},
      {"value for an unknown parameter",
       true,
       "SELECT * FROM FS_TYPE WHERE GUID = :GUID",
       {{"GUID", "{X}"}, {"OTHER", "1"}},
       SQLITE_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Created empty so that bad text fails in the run below, inside the try, and not at creation.
    auto q = db->CreateQuery("");
    q->SetSQL(c.Sql);
    for (const auto& [k, v] : c.Params) q->SetParam(k, v);
    try {
      if (c.Open)
        db->OpenQuery(*q, store_lock_);
      else
        db->ExecQuery(*q, store_lock_);
      ADD_FAILURE() << "no error";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.Code(), c.Code) << e.what();
    }
    // Shows that the failed call released the mutex. It is unlocked again at once, since the next
    // case needs it.
    ASSERT_TRUE(store_lock_.try_lock());
    store_lock_.unlock();
    EXPECT_FALSE(q->Active());
  }
  // The connection is still usable and nothing was written by the failures.
  EXPECT_EQ(RawQuery(Path, "SELECT GUID, NAME FROM FS_TYPE"),
            (std::vector<std::vector<std::string>>{{"{DUP}", "first"}}));
}

TEST_F(StoreTest, FailedStatementDoesNotBlockAnotherThread) {
  auto db = OpenStore();
  auto bad = db->CreateQuery("");
  bad->SetSQL("INSERT INTO NOPE VALUES(1)");
  EXPECT_THROW(db->ExecQuery(*bad, store_lock_), SqliteError);
  // Insert waits for the same mutex, so if the failed statement had kept it, the join would hang.
  std::thread t([&] { Insert(*db, "FS_TYPE", "{T}", "other thread"); });
  t.join();
  EXPECT_EQ(Count(*db, "FS_TYPE"), 1);
}

TEST_F(StoreTest, ParametersAreBoundByNameAndStoredLiterally) {
  auto db = OpenStore();
  // Holds a closing quote, a second statement, a comment mark and something that looks like a
  // parameter. Because it is bound and not pasted into the SQL, it has to come back unchanged.
  const std::string hostile = "x'); DROP TABLE FS_TYPE; -- \"quoted\" O'Brien :NAME";
  const std::string cyrillic = "Структура";
  auto ins = db->CreateQuery("");
  // :URL occurs twice and is set once; the one value fills both URL and WSDL.
  ins->SetSQL(
      "INSERT INTO FS_ADRESS(GUID, URL, WSDL, WSDL_SERVICE, WSDL_PORT, TYPE_GUID) "
      "VALUES(:GUID, :URL, :URL, :Service, :PORT, :TYPE_GUID)");
  ins->SetParam("guid", hostile);  // names compare without regard to case
  // The leading colon is optional in a parameter name.
  ins->SetParam(":URL", "http://h/soap");
  ins->SetParam("SERVICE", cyrillic);
  ins->SetParam("PORT", 7);
  // nullptr is stored as an SQL null, not as empty text.
  ins->SetParam("TYPE_GUID", nullptr);
  db->ExecQuery(*ins, store_lock_);
  EXPECT_EQ(ins->RowsAffected(), 1);

  EXPECT_EQ(RawQuery(Path,
                     "SELECT GUID, URL, WSDL, WSDL_SERVICE, WSDL_PORT, TYPE_GUID, "
                     "typeof(WSDL_PORT) FROM FS_ADRESS"),
            (std::vector<std::vector<std::string>>{
                {hostile, "http://h/soap", "http://h/soap", cyrillic, "7", "<null>", "integer"}}));
  EXPECT_EQ(RawQuery(Path, "SELECT COUNT(*) FROM sqlite_master WHERE name='FS_TYPE'"),
            (std::vector<std::vector<std::string>>{{"1"}}));

  // The same value finds the row again through a bound WHERE.
  auto sel = db->CreateQuery("SELECT GUID, WSDL_PORT, TYPE_GUID FROM FS_ADRESS WHERE GUID = :G");
  sel->SetParam("G", hostile);
  db->OpenQuery(*sel, store_lock_);
  ASSERT_FALSE(sel->Eof());
  EXPECT_EQ(sel->FieldByName("guid").AsString(), hostile);
  EXPECT_EQ(sel->Fields(1).Value, FieldValue(7));
  EXPECT_TRUE(sel->FieldByName("TYPE_GUID").IsNull());
  EXPECT_THROW(sel->FieldByName("NOPE"), std::runtime_error);
  // Stepping past the last row is what sets Eof; with a single row, one step is enough.
  sel->Next();
  EXPECT_TRUE(sel->Eof());

  // Reopened with another value, the statement reads afresh.
  sel->SetParam("G", "nothing");
  db->OpenQuery(*sel, store_lock_);
  EXPECT_TRUE(sel->Eof());
}

TEST_F(StoreTest, CursorWalksAllRowsInOrderAndBlobsKeepTheirBytes) {
  auto db = OpenStore();
  for (int i = 0; i < 5; ++i) Insert(*db, "FS_STRUCTURE", "{G}", "N" + std::to_string(i));
  auto q = db->CreateQuery("SELECT NAME FROM FS_STRUCTURE WHERE GUID = :GUID ORDER BY NAME");
  q->SetParam("GUID", "{G}");
  db->OpenQuery(*q, store_lock_);
  std::vector<std::string> names;
  for (; !q->Eof(); q->Next()) names.push_back(q->Fields(0).AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"N0", "N1", "N2", "N3", "N4"}));
  // The loop has left the cursor behind the last row, where reading a field throws. First brings
  // it back without running the query again.
  EXPECT_THROW(q->Fields(0), std::out_of_range);
  q->First();
  EXPECT_EQ(q->Fields(0).AsString(), "N0");

  const std::string bytes("\x00\x01\xFF\x7Fz", 5);
  // For a blob, length counts all bytes and gives 5. For text it would stop at the leading zero
  // byte, so this also shows that the value was bound as a blob.
  auto b = db->CreateQuery("SELECT :B AS B, length(:B) AS L, :E AS E");
  b->SetParam("B", FieldValue::Blob(bytes));
  b->SetParam("E", FieldValue::Blob(""));
  db->OpenQuery(*b, store_lock_);
  EXPECT_EQ(b->Fields(0).Value, FieldValue::Blob(bytes));
  EXPECT_EQ(b->Fields(1).Value, FieldValue(5));
  EXPECT_EQ(b->Fields(2).Value, FieldValue::Blob(""));  // empty, not null
}

// Where a column declares a known type, the field follows the declaration; otherwise it follows
// the value in the row.
TEST_F(StoreTest, DeclaredColumnTypesDescribeTheFields) {
  auto db = OpenStore();
  {
    auto create = db->CreateQuery(
        "CREATE TABLE T(S string(100), I INTEGER, V VARCHAR(20), R REAL, B BLOB, "
        "N NUMERIC(10,2), F BOOLEAN, D DATE, DT DATETIME, TM TIME, X TEXT, U SOMETHING)");
    db->ExecQuery(*create, store_lock_);
    // Must come after the table is created, because CreateQuery compiles its text immediately.
    // Most columns stay null, so their types can come from the declaration alone.
    auto ins = db->CreateQuery("INSERT INTO T(X, U) VALUES('abcd', 2.5)");
    db->ExecQuery(*ins, store_lock_);
  }
  // COUNT(*) reduces the result to one row, and the last three columns are expressions, which have
  // no declared type.
  auto q = db->CreateQuery("SELECT T.*, COUNT(*) AS C, 'xyz' AS E, 1.5 AS H FROM T");
  db->OpenQuery(*q, store_lock_);

  struct Expect {
    const char* Name;
    const char* Decl;
    FieldType Type;
    int Size;
    int Precision;
  };
  using enum FieldType;
  // NUMERIC(10,2) gives Size 2 and Precision 10: decimals first, as in the packet's decimal
  // fields. TEXT declares no length, so X takes 4 from 'abcd', and E takes 3 from 'xyz'. SOMETHING
  // is not a known type, so U becomes a float because of its value, 2.5.
  const std::vector<Expect> expected = {
      {"S", "string(100)", kWideString, 100, 0},
      {"I", "INTEGER", kLargeint, 0, 0},
      {"V", "VARCHAR(20)", kWideString, 20, 0},
      {"R", "REAL", kFloat, 0, 0},
      {"B", "BLOB", kBlob, 0, 0},
      {"N", "NUMERIC(10,2)", kFMTBcd, 2, 10},
      {"F", "BOOLEAN", kBoolean, 0, 0},
      {"D", "DATE", kDate, 0, 0},
      {"DT", "DATETIME", kDateTime, 0, 0},
      {"TM", "TIME", kTime, 0, 0},
      {"X", "TEXT", kWideString, 4, 0},
      {"U", "SOMETHING", kFloat, 0, 0},
      {"C", "", kLargeint, 0, 0},
      {"E", "", kWideString, 3, 0},
      {"H", "", kFloat, 0, 0},
  };
  ASSERT_EQ(q->FieldCount(), static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    const FieldDef& f = q->Rows().Fields[i];
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(f.Name, expected[i].Name);
    EXPECT_EQ(f.DeclType, expected[i].Decl);
    EXPECT_EQ(f.DataType, expected[i].Type);
    EXPECT_EQ(f.Size, expected[i].Size);
    EXPECT_EQ(f.Precision, expected[i].Precision);
  }
}

TEST_F(StoreTest, RegistryJoinColumnsAreWideStringsOfTheirDeclaredLength) {
  auto db = OpenStore();
  Insert(*db, "FS_TYPE", "{T}", "Type");
  Insert(*db, "FS_STRUCTURE", "{F}", "B");
  Insert(*db, "FS_STRUCTURE", "{F}", "A");
  auto a = db->CreateQuery("INSERT INTO FS_ADRESS(GUID, URL, TYPE_GUID) VALUES('{F}', 'u', '{T}')");
  db->ExecQuery(*a, store_lock_);

  // Renaming a column with AS does not lose its declaration, so all five still lead back to
  // string(100).
  auto q = db->CreateQuery(
      " SELECT S.[NAME] AS STRUCTURE_NAME, S.[GUID] AS FS_GUID, A.[TYPE_GUID] as FS_TYPE_GUID, "
      "T.[NAME] as FS_TYPE_NAME,  A.[URL]  FROM fs_structure S, fs_adress A, fs_TYPE T  where "
      "S.[GUID]= A.[GUID] and T.[GUID] = A.[TYPE_GUID] order by STRUCTURE_NAME; ");
  db->OpenQuery(*q, store_lock_);
  const std::vector<std::string> names = {"STRUCTURE_NAME", "FS_GUID", "FS_TYPE_GUID",
                                          "FS_TYPE_NAME", "URL"};
  ASSERT_EQ(q->FieldCount(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(q->Rows().Fields[i].Name, names[i]);
    EXPECT_EQ(q->Rows().Fields[i].DataType, FieldType::kWideString);
    // The declared length, not that of the stored text, which is far shorter here.
    EXPECT_EQ(q->Rows().Fields[i].Size, 100);
  }
  ASSERT_EQ(q->Rows().Rows.size(), 2u);
  EXPECT_EQ(q->Rows().Rows[0][0], FieldValue("A"));
  EXPECT_EQ(q->Rows().Rows[1][0], FieldValue("B"));
}

// Eight threads write 30 rows each through one connection, 240 in all, mixing single inserts,
// transactions and failing statements.
TEST_F(StoreTest, ManyThreadsShareTheConnectionWithoutErrorsOrLostRows) {
  auto db = OpenStore();
  constexpr int kThreads = 8;
  constexpr int kRows = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      const std::string guid = "{THREAD-" + std::to_string(t) + "}";
      try {
        for (int i = 0; i < kRows; ++i) {
          // True for i = 9, 19 and 29, so a thread runs three transactions among its 30 inserts.
          if (i % 10 == 9) {
            // A registration-like group of writes, and a statement that fails on purpose.
            Transaction tr(*db, store_lock_);
            auto ins = db->CreateQuery("INSERT INTO FS_STRUCTURE(GUID, NAME) VALUES(:G, :N)");
            ins->SetParam("G", guid);
            ins->SetParam("N", "S" + std::to_string(i));
            // Runs through the transaction, which already holds the mutex; ExecQuery would try to
            // lock it a second time.
            tr.ExecSQL(*ins);
            tr.Commit();
            auto bad = db->CreateQuery("");
            bad->SetSQL("INSERT INTO NOPE VALUES(1)");
            try {
              // tr is still in scope here, so this call can get the mutex only because Commit has
              // released it. Arriving at the next line means that the bad statement did not throw.
              db->ExecQuery(*bad, store_lock_);
              ++failures;
            } catch (const SqliteError&) {
            }
          } else {
            Insert(*db, "FS_STRUCTURE", guid, "S" + std::to_string(i));
          }
          auto sel = db->CreateQuery("SELECT NAME FROM FS_STRUCTURE WHERE GUID = :G");
          sel->SetParam("G", guid);
          db->OpenQuery(*sel, store_lock_);
          // No other thread uses this GUID, so after round i there must be exactly i + 1 rows,
          // whatever the others are doing.
          if (sel->Rows().Rows.size() != static_cast<size_t>(i + 1)) ++failures;
        }
      } catch (const std::exception& e) {
        // An exception that left the thread function would terminate the whole program, so it is
        // counted and reported here.
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(*db, "FS_STRUCTURE"), kThreads * kRows);
  // Each pair of GUID and name is written once. Together with the plain count, 240 distinct pairs
  // rule out both lost and doubled rows.
  EXPECT_EQ(RawQuery(Path, "SELECT COUNT(DISTINCT GUID || NAME) FROM FS_STRUCTURE"),
            (std::vector<std::vector<std::string>>{{std::to_string(kThreads * kRows)}}));
}

TEST_F(StoreTest, TransactionCommitsAllOrNothing) {
  auto db = OpenStore();
  auto insertAdress = [&](Transaction& tr, const std::string& guid) {
    auto q = db->CreateQuery("INSERT INTO FS_ADRESS(GUID, TYPE_GUID) VALUES(:G, '{T}')");
    q->SetParam("G", guid);
    tr.ExecSQL(*q);
  };
  {
    Transaction tr(*db, store_lock_);
    insertAdress(tr, "{A}");
    auto check = db->CreateQuery("SELECT COUNT(*) FROM FS_ADRESS");
    tr.OpenSQL(*check);  // sees its own uncommitted row
    EXPECT_EQ(check->Fields(0).AsString(), "1");
    // The lock is held for the whole transaction.
    bool other = true;
    // Tried from another thread because a thread may not call try_lock on a std::mutex it already
    // owns. The join makes the result ready to read.
    std::thread([&] {
      other = store_lock_.try_lock();
      if (other) store_lock_.unlock();
    }).join();
    EXPECT_FALSE(other);
    tr.Commit();
  }
  ASSERT_TRUE(store_lock_.try_lock());
  store_lock_.unlock();
  EXPECT_EQ(Count(*db, "FS_ADRESS"), 1);

  // A failure in the middle: the rows before it are rolled back too.
  try {
    Transaction tr(*db, store_lock_);
    insertAdress(tr, "{B}");
    insertAdress(tr, "{C}");
    // Fails after two rows have gone in. The exception destroys the transaction before Commit is
    // reached, and that undoes {B} and {C} as well.
    insertAdress(tr, "{A}");  // primary key
    tr.Commit();
    FAIL() << "no error";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.Code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  ASSERT_TRUE(store_lock_.try_lock());
  store_lock_.unlock();
  EXPECT_EQ(RawQuery(Path, "SELECT GUID FROM FS_ADRESS"),
            (std::vector<std::vector<std::string>>{{"{A}"}}));

  // Left without Commit, or rolled back explicitly: nothing stays.
  {
    Transaction tr(*db, store_lock_);
    insertAdress(tr, "{D}");
  }
  {
    Transaction tr(*db, store_lock_);
    insertAdress(tr, "{E}");
    tr.Rollback();
    // The mutex is free as soon as Rollback returns, while the transaction object still exists.
    ASSERT_TRUE(store_lock_.try_lock());
    store_lock_.unlock();
  }
  EXPECT_EQ(Count(*db, "FS_ADRESS"), 1);
}

// A statement kept for its next run must not hold on to the values of its last one: a
// multi-megabyte request body bound once would otherwise stay in memory for good.
TEST_F(StoreTest, KeptStatementsLetGoOfTheirBoundValues) {
  auto db = OpenStore();
  // 16 MiB, far above the 1 MiB allowed below, so a single copy left behind cannot hide in
  // SQLite's normal use of memory.
  const std::string big(16 << 20, 'x');
  // The statement lives only within one call, and the query returns just the length, so the result
  // itself takes almost no memory.
  auto run = [&](auto&& use) {
    auto q = db->CreateQuery("SELECT length(:TEXT) AS N");
    q->SetParam("TEXT", big);
    use(*q);
    EXPECT_EQ(q->FieldByName("N").AsString(), std::to_string(big.size()));
  };
  // Counts the memory that SQLite has allocated itself; the test's own string is not part of it.
  const sqlite3_int64 before = sqlite3_memory_used();
  // Opened, then kept in the connection's cache once the statement object goes.
  run([&](SqlStatement& q) { db->OpenQuery(q, store_lock_); });
  EXPECT_LT(sqlite3_memory_used() - before, 1 << 20) << "after an open";
  // Inside a transaction, and through an execute.
  {
    Transaction tr(*db, store_lock_);
    run([&](SqlStatement& q) { tr.OpenSQL(q); });
    auto ins = db->CreateQuery("INSERT INTO FS_TYPE(GUID, NAME) VALUES('{T}', length(:TEXT))");
    ins->SetParam("TEXT", big);
    tr.ExecSQL(*ins);
    // Here ins still exists and nothing is committed yet, so the value must have been dropped when
    // the run ended, not when the statement was destroyed.
    EXPECT_LT(sqlite3_memory_used() - before, 1 << 20) << "while the statement still lives";
    tr.Commit();
  }
  EXPECT_LT(sqlite3_memory_used() - before, 1 << 20) << "after an execute";
  // The kept statement still runs with new values.
  run([&](SqlStatement& q) { db->OpenQuery(q, store_lock_); });
}

}  // namespace
}  // namespace px
