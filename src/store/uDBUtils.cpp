/*
 * Runs SQL on one SQLite connection shared by threads and hands back results as data sets held in
 * memory. T_SQLite_DB::Init opens the connection and creates absent tables; after that a TSQLQuery
 * takes a compiled statement from the connection's idle store or compiles one, binds its named
 * values, steps it to the end and resets it. Rows are copied out completely, so reading them needs
 * neither the statement nor a lock. Callers pass in the mutex that keeps statements apart: single
 * runs hold it for one statement, and TTransaction holds it from BEGIN until Commit or Rollback.
 */
#include "store/uDBUtils.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "logging/LogUtils.h"

namespace px {

// Owns the SQLite handle and the idle statements. A statement is either in FIdle or with one
// query, never both: Take removes it from the store and Give puts it back or finalizes it. Queries
// share ownership of this object, so it outlives the statements they hold.
class TSQLiteConnection {
 public:
  TSQLiteConnection() = default;
  ~TSQLiteConnection() {
    // Idle statements go first, because the handle cannot be fully released while statements on it
    // exist.
    for (auto& [sql, stmt] : FIdle) sqlite3_finalize(stmt);
    if (Handle) sqlite3_close_v2(Handle);
  }
  TSQLiteConnection(const TSQLiteConnection&) = delete;
  TSQLiteConnection& operator=(const TSQLiteConnection&) = delete;

  // Finished statements are kept for the next query of the same text: every client request
  // runs the same lookup, and compiling it again each time cost more than running it.
  // Open and Execute reset their statement when done (and BindParams clears the old values
  // before a run), so a kept one holds no lock; SQLite compiles it again by itself should
  // the schema change.
  sqlite3_stmt* Take(const std::string& sql) {
    std::lock_guard<std::mutex> g(FMutex);
    auto it = FIdle.find(sql);
    if (it == FIdle.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    FIdle.erase(it);
    return stmt;
  }

  void Give(const std::string& sql, sqlite3_stmt* stmt) {
    // Only a statement left mid-way needs it; the call would queue on the connection's mutex.
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
    {
      // FMutex guards only the map, and the finalize below runs after it is released. With eight
      // idle copies of a text the ninth is finalized, as is any statement once 64 are idle.
      std::lock_guard<std::mutex> g(FMutex);
      // Bounded: a few copies per text (queries of one text may be open at once on
      // several threads) and a few dozen in all.
      if (FIdle.size() < kMaxIdle && FIdle.count(sql) < kMaxIdlePerText) {
        FIdle.emplace(sql, stmt);
        return;
      }
    }
    sqlite3_finalize(stmt);
  }

  sqlite3* Handle = nullptr;

 private:
  static constexpr size_t kMaxIdle = 64;
  static constexpr size_t kMaxIdlePerText = 8;
  std::mutex FMutex;
  std::unordered_multimap<std::string, sqlite3_stmt*> FIdle;
};

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Table names are in upper case because CheckTables compares them with upper-cased names. The
// statements run only for absent tables, so changing one here does not alter a file that already
// has the table.
constexpr std::array<std::pair<const char*, const char*>, 3> kTables = {{
    {"FS_TYPE", "create table FS_TYPE(GUID string(100) PRIMARY KEY, NAME string(100))"},
    {"FS_STRUCTURE", "create table FS_STRUCTURE(GUID string(100), NAME string(100))"},
    {"FS_ADRESS",
     "create table FS_ADRESS(GUID string(100) PRIMARY KEY, URL string(100), WSDL string(100), "
     "WSDL_SERVICE string(100), WSDL_PORT INTEGER, TYPE_GUID string(100))"},
}};

// Holds the connection's own mutex so that an error message read after a failed call
// belongs to that call and not to another thread's.
class TDbMutex {
 public:
  // A null db gives a null mutex, for which SQLite's enter and leave do nothing. The connection's
  // mutex is recursive, so SQLite calls made while it is held do not block their own thread.
  explicit TDbMutex(sqlite3* db) : FMutex(db ? sqlite3_db_mutex(db) : nullptr) {
    sqlite3_mutex_enter(FMutex);
  }
  ~TDbMutex() { sqlite3_mutex_leave(FMutex); }
  TDbMutex(const TDbMutex&) = delete;
  TDbMutex& operator=(const TDbMutex&) = delete;

 private:
  sqlite3_mutex* FMutex;
};

// Call it with the connection's mutex held: the message is copied from the connection, where
// another thread's call could replace it. Without a connection the text comes from the code alone.
[[noreturn]] void RaiseSQLite(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw ESQLiteError(rc, msg);
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Counts every UTF-8 byte that does not continue a character, so a two-letter Cyrillic text of
// four bytes gives 2.
int CodePoints(const std::string& s) {
  int n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Anything but one to nine digits gives 0. Nine digits reach at most 999999999, which fits an int,
// so stoi cannot overflow.
int ParseSmallInt(const std::string& s) {
  std::string t = Trim(s);
  if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), ::isdigit)) return 0;
  return std::stoi(t);
}

// Describes a column by the values it holds, for columns without a usable declared type.
void DescribeByValues(TFieldDef& d, const TDataSet& rows, size_t column) {
  d.DataType = TFieldType::ftWideString;
  // The first value that is not null decides the type, and later rows are not compared with it.
  // With no such value the column stays a wide string.
  for (const TRow& r : rows.Rows) {
    const TFieldValue& v = r[column];
    if (v.IsNull()) continue;
    switch (v.Kind()) {
      case TFieldValue::TKind::Integer:
        d.DataType = TFieldType::ftLargeint;
        return;
      case TFieldValue::TKind::Real:
        d.DataType = TFieldType::ftFloat;
        return;
      case TFieldValue::TKind::Blob:
        d.DataType = TFieldType::ftBlob;
        return;
      default:
        break;
    }
    break;
  }
  // Reached only for text or all-null columns. The size is that of the longest value in
  // characters: "ab" and "abcd" give 4.
  for (const TRow& r : rows.Rows)
    if (!r[column].IsNull()) d.Size = std::max(d.Size, CodePoints(r[column].AsString()));
}

}  // namespace

// Splits the declared type into a base word and the numbers in brackets, then picks the first
// matching branch. "string(100)" becomes base STRING with argument 100, a wide string of size 100;
// "numeric(10,2)" becomes precision 10 and size 2. An empty or unrecognised type is described by
// the column's values, so rows must already be loaded.
TFieldDef FieldDefFromDeclType(const std::string& Name, const std::string& DeclType,
                               const TDataSet& rows, size_t column) {
  TFieldDef d;
  d.Name = Name;
  d.DeclType = DeclType;
  std::string up = UpperAscii(Trim(DeclType));
  std::string base = up;
  std::vector<int> args;
  if (auto open = up.find('('); open != std::string::npos) {
    base = Trim(up.substr(0, open));
    auto close = up.find(')', open);
    std::string inner =
        up.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    size_t start = 0;
    // Runs once per comma-separated part. Empty brackets still yield one argument of 0, so args is
    // empty only when there is no bracket at all.
    while (start <= inner.size()) {
      size_t comma = inner.find(',', start);
      args.push_back(ParseSmallInt(inner.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  auto has = [&](const char* word) { return base.find(word) != std::string::npos; };

  if (base.empty()) {
    DescribeByValues(d, rows, column);
  } else if (has("INT")) {
    // SQLite keeps every integer column in 64 bits.
    d.DataType = TFieldType::ftLargeint;
  } else if (has("STRING") || has("CHAR") || has("TEXT") || has("CLOB")) {
    if (!args.empty()) {
      d.DataType = TFieldType::ftWideString;
      d.Size = args[0];
    } else {
      DescribeByValues(d, rows, column);
      // The values supply the size, but the declaration settles the type, even if the first value
      // is a number.
      d.DataType = TFieldType::ftWideString;
    }
  } else if (has("BLOB")) {
    d.DataType = TFieldType::ftBlob;
  } else if (has("REAL") || has("FLOA") || has("DOUB")) {
    d.DataType = TFieldType::ftFloat;
  } else if (base == "BOOLEAN" || base == "BOOL") {
    d.DataType = TFieldType::ftBoolean;
  } else if (base == "DATE") {
    d.DataType = TFieldType::ftDate;
  } else if (base == "TIME") {
    d.DataType = TFieldType::ftTime;
  } else if (base == "DATETIME" || base == "TIMESTAMP") {
    d.DataType = TFieldType::ftDateTime;
  } else if ((base == "NUMERIC" || base == "DECIMAL") && !args.empty()) {
    d.DataType = TFieldType::ftFMTBcd;
    d.Precision = args[0];
    d.Size = args.size() > 1 ? args[1] : 0;
  } else {
    DescribeByValues(d, rows, column);
  }
  return d;
}

// ---------------------------------------------------------------------------------------
// TSQLQuery

TSQLQuery::TSQLQuery(std::shared_ptr<TSQLiteConnection> conn) : FConn(std::move(conn)) {}

// The statement goes back to the store under its text, for the next query with the same SQL.
TSQLQuery::~TSQLQuery() {
  if (FStmt) FConn->Give(FSQL, FStmt);
}

// The old statement must be returned before FSQL changes, because FSQL is the key it is stored
// under. Parameter values stay set; any the new text does not name makes BindParams raise, so
// clear them when the names differ.
void TSQLQuery::SetSQL(const std::string& sSQL) {
  Close();
  if (FStmt) {
    FConn->Give(FSQL, FStmt);
    FStmt = nullptr;
  }
  FSQL = sSQL;
}

// The key is upper-cased and loses a leading colon, so ":guid" and "GUID" are one parameter and a
// later value replaces the earlier. The caller's spelling is kept for error messages.
void TSQLQuery::SetParam(const std::string& Name, TFieldValue Value) {
  std::string key = UpperAscii(Name);
  if (!key.empty() && key[0] == ':') key.erase(0, 1);
  FParams[key] = TParam{Name, std::move(Value)};
}

// Drops the rows but keeps the statement and the parameter values, so the query can be run again.
void TSQLQuery::Close() {
  FActive = false;
  FData = TDataSet{};
  FRecNo = 0;
}

TField TSQLQuery::Fields(int Index) const {
  if (Index < 0 || Index >= FieldCount() || Eof())
    throw std::out_of_range("Field index out of range");
  return TField{FData.Fields[Index], FData.Rows[FRecNo][Index]};
}

// Raises for an unknown column, and through Fields also when the cursor is past the last row;
// check Eof before reading.
TField TSQLQuery::FieldByName(std::string_view Name) const {
  int i = FData.FindField(Name);
  if (i < 0) throw std::runtime_error("Field '" + std::string(Name) + "' not found");
  return Fields(i);
}

// Does nothing when a statement is already held. An idle statement of exactly the same text is
// preferred to compiling; only the first statement in the text is compiled.
void TSQLQuery::Prepare() {
  if (FStmt) return;
  sqlite3* db = FConn ? FConn->Handle : nullptr;
  if (!db) throw ESQLiteError(SQLITE_MISUSE, "Database is not connected");
  if (Trim(FSQL).empty()) throw ESQLiteError(SQLITE_MISUSE, "SQL text is empty");
  if ((FStmt = FConn->Take(FSQL))) return;
  TDbMutex g(db);
  int rc = sqlite3_prepare_v2(db, FSQL.c_str(), static_cast<int>(FSQL.size()), &FStmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(FStmt);
    FStmt = nullptr;
    RaiseSQLite(db, rc);
  }
  // SQLite reports success without a statement when the text holds nothing but comments.
  if (!FStmt) throw ESQLiteError(SQLITE_MISUSE, "SQL text holds no statement");
}

// Gives each parameter of the statement its value by name and insists on an exact match both ways:
// a parameter without a value raises, and so does a value without a parameter. Old bindings are
// cleared first, as the statement may come from another query.
void TSQLQuery::BindParams() {
  sqlite3* db = FConn->Handle;
  sqlite3_reset(FStmt);
  sqlite3_clear_bindings(FStmt);
  int count = sqlite3_bind_parameter_count(FStmt);
  std::vector<bool> used(FParams.size(), false);
  for (int i = 1; i <= count; ++i) {
    const char* raw = sqlite3_bind_parameter_name(FStmt, i);
    // A bare "?" has no name to look up, so only named parameters can be used.
    if (!raw || !raw[0])
      throw ESQLiteError(SQLITE_RANGE, "No value for parameter " + std::to_string(i));
    std::string key = UpperAscii(raw + 1);
    auto it = FParams.find(key);
    if (it == FParams.end())
      throw ESQLiteError(SQLITE_RANGE, std::string("No value for parameter '") + (raw + 1) + "'");
    // Marks the value by its position in FParams; the check at the end walks the map in the same
    // order.
    used[std::distance(FParams.begin(), it)] = true;
    const TFieldValue& v = it->second.Value;
    int rc = SQLITE_OK;
    switch (v.Kind()) {
      case TFieldValue::TKind::Null:
        rc = sqlite3_bind_null(FStmt, i);
        break;
      case TFieldValue::TKind::Integer:
        rc = sqlite3_bind_int64(FStmt, i, v.Integer());
        break;
      case TFieldValue::TKind::Real:
        rc = sqlite3_bind_double(FStmt, i, v.Real());
        break;
      case TFieldValue::TKind::Text:
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the value may be changed or
        // destroyed while the statement still has it bound.
        rc = sqlite3_bind_text64(FStmt, i, v.Bytes().data(), v.Bytes().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case TFieldValue::TKind::Blob:
        rc = sqlite3_bind_blob64(FStmt, i, v.Bytes().data(), v.Bytes().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) {
      TDbMutex g(db);
      RaiseSQLite(db, rc);
    }
  }
  // A value set for a name the text does not have is a caller's mistake, not a no-op.
  size_t k = 0;
  for (const auto& [key, p] : FParams) {
    if (!used[k++]) throw ESQLiteError(SQLITE_RANGE, "Parameter '" + p.Name + "' not found");
  }
}

// Loads the whole result into a local data set and installs it only after the last row. If
// anything raises, the query stays closed and empty, and the statement is reset before the
// exception goes on.
void TSQLQuery::Open() {
  Close();
  Prepare();
  sqlite3* db = FConn->Handle;
  TDataSet data;
  try {
    BindParams();
    int cols = sqlite3_column_count(FStmt);
    std::vector<std::string> names(cols), decls(cols);
    for (int c = 0; c < cols; ++c) {
      const char* n = sqlite3_column_name(FStmt, c);
      // SQLite knows a declared type only for plain table columns. For an expression such as
      // count(*) it is null, and the empty text leads to a description by values.
      const char* t = sqlite3_column_decltype(FStmt, c);
      names[c] = n ? n : "";
      decls[c] = t ? t : "";
    }
    for (;;) {
      // Taken anew for every row, so a failed step and the reading of its message are one unit.
      TDbMutex g(db);
      int rc = sqlite3_step(FStmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) RaiseSQLite(db, rc);
      TRow row;
      row.reserve(cols);
      for (int c = 0; c < cols; ++c) {
        switch (sqlite3_column_type(FStmt, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(FStmt, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(FStmt, c));
            break;
          case SQLITE_TEXT: {
            const unsigned char* p = sqlite3_column_text(FStmt, c);
            // The length is asked for after the text, as fetching the text may convert the value
            // and change its byte count.
            int len = sqlite3_column_bytes(FStmt, c);
            row.emplace_back(std::string(reinterpret_cast<const char*>(p), len));
            break;
          }
          case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(FStmt, c);
            int len = sqlite3_column_bytes(FStmt, c);
            // SQLite returns a null pointer for an empty blob, so a string must not be built from
            // it.
            row.push_back(TFieldValue::Blob(len > 0 ? std::string(static_cast<const char*>(p), len)
                                                    : std::string()));
            break;
          }
          default:
            row.emplace_back();
            break;
        }
      }
      data.Rows.push_back(std::move(row));
    }
    // Columns are described after the rows, because the description may depend on the values.
    for (int c = 0; c < cols; ++c)
      data.Fields.push_back(FieldDefFromDeclType(names[c], decls[c], data, c));
  } catch (...) {
    sqlite3_reset(FStmt);
    throw;
  }
  // Reset at once: a statement left mid-way would keep a read transaction open on the
  // shared connection.
  sqlite3_reset(FStmt);
  FData = std::move(data);
  FRecNo = 0;
  FActive = true;
}

void TSQLQuery::Execute() {
  Close();
  Prepare();
  sqlite3* db = FConn->Handle;
  try {
    BindParams();
    for (;;) {
      TDbMutex g(db);
      int rc = sqlite3_step(FStmt);
      // The count is read under the same mutex as the step, before another thread's statement can
      // change it. Rows the statement returns are passed over.
      if (rc == SQLITE_DONE) {
        FRowsAffected = sqlite3_changes64(db);
        break;
      }
      if (rc != SQLITE_ROW) RaiseSQLite(db, rc);
    }
  } catch (...) {
    sqlite3_reset(FStmt);
    throw;
  }
  sqlite3_reset(FStmt);
}

// ---------------------------------------------------------------------------------------
// TSimpleDataSet

void TSimpleDataSet::Open(std::mutex& CSec) {
  TSQLQuery q(FConn);
  q.SetSQL(FCommandText);
  {
    std::lock_guard<std::mutex> g(CSec);
    q.Open();
  }
  FData = q.FData;
  FActive = true;
}

void TSimpleDataSet::Close() {
  FActive = false;
  FData = TDataSet{};
}

// ---------------------------------------------------------------------------------------
// T_SQLite_DB

T_SQLite_DB::T_SQLite_DB() = default;

T_SQLite_DB::~T_SQLite_DB() {
  Destroy();
}

// The members that use the connection go before it. A query still held by a caller keeps the
// connection alive through its shared pointer until that query is destroyed.
void T_SQLite_DB::Destroy() {
  sqWork.reset();
  sqFS_Type.reset();
  sqFS_Adress.reset();
  sqFS_Structure.reset();
  FSQLiteConnection.reset();
}

// Can be called again: it drops the previous connection first. The data sets are made only after
// the tables exist.
int T_SQLite_DB::Init() {
  Destroy();
  try {
    FSQLiteConnection = std::make_shared<TSQLiteConnection>();
    sqlite3* h = nullptr;
    // One connection serves all request threads: SQLite serialises calls on it itself, and
    // the caller's lock keeps each statement's run whole.
    int rc = sqlite3_open_v2(DB_Path.c_str(), &h,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // Stored before the result is checked, since SQLite may return a handle even when opening
    // fails and the connection object has to close it.
    FSQLiteConnection->Handle = h;
    if (rc != SQLITE_OK) RaiseSQLite(h, rc);
    sqlite3_extended_result_codes(h, 1);
    // With this a statement that meets another connection's lock retries for up to 5000 ms before
    // it fails as busy.
    sqlite3_busy_timeout(h, kBusyTimeoutMs);
    std::string pragma = "PRAGMA cache_size=" + std::to_string(CashSize);
    rc = sqlite3_exec(h, pragma.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) RaiseSQLite(h, rc);
    if (!FSQLiteConnection->Handle) return 100;
    sqWork = CreateSQLQuery("");
  } catch (const std::exception& E) {
    LogError(E, "DB Utils", "Create SQL connection");
    LogNote("Путь к базе данных: " + DB_Path, 0);
    return 100;
  }
  if (int r = CheckTables(); r != 0) return r;
  sqFS_Type = CreateSQLDS(" SELECT * FROM FS_TYPE ");
  sqFS_Adress = CreateSQLDS(" SELECT * FROM FS_ADRESS ");
  sqFS_Structure = CreateSQLDS(" SELECT * FROM FS_STRUCTURE ");
  return 0;
}

int T_SQLite_DB::CheckTables() {
  try {
    // The escape makes the underscore literal, so only names starting with "sqlite_" are left out;
    // a table called "sqlitex" would be listed.
    auto list = CreateSQLQuery(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
        "ESCAPE '\\'");
    list->Open();
    std::vector<std::string> names;
    for (; !list->Eof(); list->Next()) names.push_back(UpperAscii(list->Fields(0).AsString()));
    for (const auto& [table, statement] : kTables) {
      if (std::find(names.begin(), names.end(), table) != names.end()) continue;
      sqWork->SetSQL(statement);
      sqWork->Execute();
    }
    return 0;
  } catch (const std::exception& E) {
    LogError(E, "DB Utils", "Create SQL connection");
    return 101;
  }
}

std::unique_ptr<TSQLQuery> T_SQLite_DB::CreateSQLQuery(const std::string& sSQL) {
  std::unique_ptr<TSQLQuery> q(new TSQLQuery(FSQLiteConnection));
  q->SetSQL(sSQL);
  // Compiling here makes faulty SQL raise at creation. Prepare rejects an empty text, so such a
  // query waits for SetSQL.
  if (!sSQL.empty()) q->Prepare();
  return q;
}

std::unique_ptr<TSimpleDataSet> T_SQLite_DB::CreateSQLDS(const std::string& sSQL) {
  return std::unique_ptr<TSimpleDataSet>(new TSimpleDataSet(FSQLiteConnection, sSQL));
}

// Not for use by a thread whose TTransaction holds the same CSec: the mutex is not recursive and
// the thread would wait for itself. Inside a transaction use its OpenSQL or ExecSQL.
void T_SQLite_DB::PX_OpenSQL(TSQLQuery& sqQuery, std::mutex& CSec) {
  std::lock_guard<std::mutex> g(CSec);
  sqQuery.Open();
}

void T_SQLite_DB::PX_ExecSQL(TSQLQuery& sqQuery, std::mutex& CSec) {
  std::lock_guard<std::mutex> g(CSec);
  sqQuery.Execute();
}

// ---------------------------------------------------------------------------------------
// TTransaction

namespace {

void ExecDirect(sqlite3* db, const char* sql) {
  TDbMutex g(db);
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) RaiseSQLite(db, rc);
}

}  // namespace

// FLock takes CSec before BEGIN, and is released again if the constructor throws.
TTransaction::TTransaction(T_SQLite_DB& DB, std::mutex& CSec)
    : FConn(DB.FSQLiteConnection), FLock(CSec) {
  if (!FConn || !FConn->Handle) throw ESQLiteError(SQLITE_MISUSE, "Database is not connected");
  // IMMEDIATE takes SQLite's write lock at the start, so no other connection can write between a
  // check made in this transaction and the insert that relies on it.
  ExecDirect(FConn->Handle, "BEGIN IMMEDIATE");
}

TTransaction::~TTransaction() {
  if (!FDone) {
    try {
      Rollback();
    } catch (...) {
      // Nothing more can be done here; SQLite drops an unfinished transaction itself.
    }
  }
}

// Takes no lock, as the transaction already holds it. After Commit or Rollback that no longer
// holds, so neither this nor OpenSQL should be called then.
void TTransaction::ExecSQL(TSQLQuery& sqQuery) {
  sqQuery.Execute();
}

void TTransaction::OpenSQL(TSQLQuery& sqQuery) {
  sqQuery.Open();
}

// A failed COMMIT can leave the transaction open, so it is rolled back before the error goes on.
// The mutex is released in either case, and a second call does nothing.
void TTransaction::Commit() {
  if (FDone) return;
  try {
    ExecDirect(FConn->Handle, "COMMIT");
  } catch (...) {
    Rollback();
    throw;
  }
  FDone = true;
  FLock.unlock();
}

void TTransaction::Rollback() {
  if (FDone) return;
  // Set before ROLLBACK runs, so that the destructor does not try again if it raises. The local
  // guard below releases the mutex on that path too.
  FDone = true;
  sqlite3* db = FConn->Handle;
  // Some errors (disk full, I/O) end the transaction inside SQLite already.
  struct TUnlock {
    std::unique_lock<std::mutex>& L;
    ~TUnlock() { L.unlock(); }
  } unlock{FLock};
  if (!sqlite3_get_autocommit(db)) ExecDirect(db, "ROLLBACK");
}

}  // namespace px
