#include "db/SqliteDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "logging/Log.h"
#include "util/Text.h"

namespace px {

class SqliteConnection {
 public:
  SqliteConnection() = default;
  ~SqliteConnection() {
    // Statements in use hold a shared pointer to this object, so by now only idle ones remain.
    // They are finalized first because SQLite puts off closing a handle that still has statements.
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    if (Handle) sqlite3_close_v2(Handle);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Finished statements are kept for the next query of the same text: every client request
  // runs the same lookup, and compiling it again each time cost more than running it.
  // Open and Execute reset their statement and drop its bound values when done, so a kept
  // one holds neither a lock nor the last run's texts; SQLite compiles it again by itself
  // should the schema change.
  sqlite3_stmt* Take(const std::string& sql) {
    // The entry leaves the map, so two users can't step the same compiled statement. Null tells
    // Prepare to compile the text itself.
    std::lock_guard<std::mutex> g(mutex_);
    auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    idle_.erase(it);
    return stmt;
  }

  // Takes over the pointer: it is either kept for Take or finalized, and the caller must not use
  // it again. With eight idle copies of one text, a ninth is finalized even if the cache has room
  // for other texts.
  void Give(const std::string& sql, sqlite3_stmt* stmt) {
    // Only a statement left mid-way needs it; the call would queue on the connection's mutex.
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Bounded: a few copies per text (queries of one text may be open at once on
      // several threads) and a few dozen in all.
      if (idle_.size() < kMaxIdle && idle_.count(sql) < kMaxIdlePerText) {
        idle_.emplace(sql, stmt);
        return;
      }
    }
    sqlite3_finalize(stmt);
  }

  sqlite3* Handle = nullptr;

 private:
  static constexpr size_t kMaxIdle = 64;
  static constexpr size_t kMaxIdlePerText = 8;
  // Guards idle_ alone; calls into SQLite are serialised by the handle's own mutex.
  std::mutex mutex_;
  std::unordered_multimap<std::string, sqlite3_stmt*> idle_;
};

namespace {

// How long SQLite keeps retrying a lock held by another connection before a call fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Holds the connection's own mutex so that an error message read after a failed call
// belongs to that call and not to another thread's.
class SqliteHandleLock {
 public:
  // The mutex is recursive, so SQLite calls made while it is held can enter it again. For a null
  // handle the mutex is null, and entering or leaving it does nothing.
  explicit SqliteHandleLock(sqlite3* db) : mutex_(db ? sqlite3_db_mutex(db) : nullptr) {
    sqlite3_mutex_enter(mutex_);
  }
  ~SqliteHandleLock() { sqlite3_mutex_leave(mutex_); }
  SqliteHandleLock(const SqliteHandleLock&) = delete;
  SqliteHandleLock& operator=(const SqliteHandleLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

[[noreturn]] void RaiseSQLite(sqlite3* db, int rc) {
  // The text is copied because SQLite may overwrite its message buffer on the next call. Without a
  // handle only the general text for the code is available.
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(rc, msg);
}

int ParseSmallInt(const std::string& s) {
  std::string t(TrimAny(s, kXmlSpace));
  // Nine digits is the longest run that surely fits an int, so stoi can't overflow. Anything else,
  // such as "max", "-5" or a ten-digit number, gives 0.
  if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), ::isdigit)) return 0;
  return std::stoi(t);
}

// Describes a column by the values it holds, for columns without a usable declared type.
void DescribeByValues(FieldDef& d, const DataSet& rows, size_t column) {
  d.DataType = FieldType::kWideString;
  for (const DataRow& r : rows.Rows) {
    const FieldValue& v = r[column];
    if (v.IsNull()) continue;
    switch (v.Kind()) {
      case FieldValue::ValueKind::Integer:
        d.DataType = FieldType::kLargeint;
        return;
      case FieldValue::ValueKind::Real:
        d.DataType = FieldType::kFloat;
        return;
      case FieldValue::ValueKind::Blob:
        d.DataType = FieldType::kBlob;
        return;
      default:
        break;
    }
    break;
  }
  for (const DataRow& r : rows.Rows)
    if (!r[column].IsNull())
      d.Size = std::max(d.Size, static_cast<int>(CodePointCount(r[column].AsString())));
}

}  // namespace

// Splits the declared type into a base word and numeric arguments, then tests the base in a fixed
// order. "NUMERIC(18, 4)" becomes base NUMERIC with arguments 18 and 4, giving Precision 18 and
// Size 4. INT is tested first and anywhere in the word, so "TINYINT(1)" is a large integer and its
// argument is ignored.
FieldDef FieldDefFromDeclType(const std::string& Name, const std::string& DeclType,
                              const DataSet& rows, size_t column) {
  FieldDef d;
  d.Name = Name;
  d.DeclType = DeclType;
  std::string up = ToUpperAscii(TrimAny(DeclType, kXmlSpace));
  std::string base = up;
  std::vector<int> args;
  if (auto open = up.find('('); open != std::string::npos) {
    base = std::string(TrimAny(std::string_view(up).substr(0, open), kXmlSpace));
    auto close = up.find(')', open);
    std::string inner =
        up.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    size_t start = 0;
    // The test includes the end position, so an empty piece still counts as an argument of 0: "()"
    // yields one 0, and "(10,)" yields 10 and 0.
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
    d.DataType = FieldType::kLargeint;
  } else if (has("STRING") || has("CHAR") || has("TEXT") || has("CLOB")) {
    if (!args.empty()) {
      d.DataType = FieldType::kWideString;
      d.Size = args[0];
    } else {
      // Called for the Size only. The declared text type is then put back, because the values
      // found may be integers or blobs.
      DescribeByValues(d, rows, column);
      d.DataType = FieldType::kWideString;
    }
  } else if (has("BLOB")) {
    d.DataType = FieldType::kBlob;
  } else if (has("REAL") || has("FLOA") || has("DOUB")) {
    d.DataType = FieldType::kFloat;
  } else if (base == "BOOLEAN" || base == "BOOL") {
    d.DataType = FieldType::kBoolean;
  } else if (base == "DATE") {
    d.DataType = FieldType::kDate;
  } else if (base == "TIME") {
    d.DataType = FieldType::kTime;
  } else if (base == "DATETIME" || base == "TIMESTAMP") {
    d.DataType = FieldType::kDateTime;
  } else if ((base == "NUMERIC" || base == "DECIMAL") && !args.empty()) {
    d.DataType = FieldType::kFMTBcd;
    d.Precision = args[0];
    d.Size = args.size() > 1 ? args[1] : 0;
  } else {
    DescribeByValues(d, rows, column);
  }
  return d;
}

// ---------------------------------------------------------------------------------------
// SqlStatement

SqlStatement::SqlStatement(std::shared_ptr<SqliteConnection> conn) : conn_(std::move(conn)) {}

SqlStatement::~SqlStatement() {
  if (stmt_) conn_->Give(sql_, stmt_);
}

void SqlStatement::SetSQL(const std::string& sql) {
  Close();
  // The old statement must go back before sql_ changes, as sql_ is its cache key; otherwise Take
  // would later return it for the wrong text. Parameter values stay set, and BindParams rejects
  // those the new text doesn't name.
  if (stmt_) {
    conn_->Give(sql_, stmt_);
    stmt_ = nullptr;
  }
  sql_ = sql;
}

void SqlStatement::SetParam(const std::string& Name, FieldValue Value) {
  // Names match without regard to case or a leading colon, so ":guid" and "GUID" are one parameter
  // and the later value wins. The name as given is kept for error messages.
  std::string key = ToUpperAscii(Name);
  if (!key.empty() && key[0] == ':') key.erase(0, 1);
  params_[key] = BoundValue{Name, std::move(Value)};
}

// Drops the loaded rows only. The compiled statement and the parameter values stay, so the next
// Open or Execute can run without compiling again.
void SqlStatement::Close() {
  active_ = false;
  data_ = DataSet{};
  rec_no_ = 0;
}

FieldRef SqlStatement::Fields(int Index) const {
  if (Index < 0 || Index >= FieldCount() || Eof())
    throw std::out_of_range("Field index out of range");
  return FieldRef{data_.Fields[Index], data_.Rows[rec_no_][Index]};
}

FieldRef SqlStatement::FieldByName(std::string_view Name) const {
  int i = data_.FindField(Name);
  // An unknown name is a runtime_error; a known name with no current row fails in Fields as
  // out_of_range.
  if (i < 0) throw std::runtime_error("Field '" + std::string(Name) + "' not found");
  return Fields(i);
}

void SqlStatement::Prepare() {
  if (stmt_) return;
  sqlite3* db = conn_ ? conn_->Handle : nullptr;
  if (!db) throw SqliteError(SQLITE_MISUSE, "Database is not connected");
  if (TrimAny(sql_, kXmlSpace).empty()) throw SqliteError(SQLITE_MISUSE, "SQL text is empty");
  // A cached statement skips compilation. Otherwise the handle lock below spans both the compile
  // and the reading of its error message.
  if ((stmt_ = conn_->Take(sql_))) return;
  SqliteHandleLock g(db);
  int rc = sqlite3_prepare_v2(db, sql_.c_str(), static_cast<int>(sql_.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    RaiseSQLite(db, rc);
  }
  // Text made up only of comments compiles without an error but yields no statement.
  if (!stmt_) throw SqliteError(SQLITE_MISUSE, "SQL text holds no statement");
}

void SqlStatement::BindParams() {
  sqlite3* db = conn_->Handle;
  // SQLite refuses to bind to a statement that is mid-run, so the reset comes first.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  int count = sqlite3_bind_parameter_count(stmt_);
  std::vector<bool> used(params_.size(), false);
  for (int i = 1; i <= count; ++i) {
    const char* raw = sqlite3_bind_parameter_name(stmt_, i);
    if (!raw || !raw[0])
      throw SqliteError(SQLITE_RANGE, "No value for parameter " + std::to_string(i));
    // Skips the prefix character of the name. SQLite treats ":id" and ":ID" as two parameters;
    // both find the same key here and get the same value.
    std::string key = ToUpperAscii(raw + 1);
    auto it = params_.find(key);
    if (it == params_.end())
      throw SqliteError(SQLITE_RANGE, std::string("No value for parameter '") + (raw + 1) + "'");
    used[std::distance(params_.begin(), it)] = true;
    const FieldValue& v = it->second.Value;
    int rc = SQLITE_OK;
    switch (v.Kind()) {
      case FieldValue::ValueKind::Null:
        rc = sqlite3_bind_null(stmt_, i);
        break;
      case FieldValue::ValueKind::Integer:
        rc = sqlite3_bind_int64(stmt_, i, v.Integer());
        break;
      case FieldValue::ValueKind::Real:
        rc = sqlite3_bind_double(stmt_, i, v.Real());
        break;
      case FieldValue::ValueKind::Text:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so later changes to params_ can't affect
        // the bound text.
        rc = sqlite3_bind_text64(stmt_, i, v.Bytes().data(), v.Bytes().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case FieldValue::ValueKind::Blob:
        rc = sqlite3_bind_blob64(stmt_, i, v.Bytes().data(), v.Bytes().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) {
      SqliteHandleLock g(db);
      RaiseSQLite(db, rc);
    }
  }
  // A value set for a name the text does not have is a caller's mistake, not a no-op.
  size_t k = 0;
  for (const auto& [key, p] : params_) {
    if (!used[k++]) throw SqliteError(SQLITE_RANGE, "Parameter '" + p.Name + "' not found");
  }
}

void SqlStatement::Open() {
  Close();
  Prepare();
  sqlite3* db = conn_->Handle;
  // Rows gather in a local set that replaces data_ only after a complete run, so a failure leaves
  // the statement closed and empty.
  DataSet data;
  try {
    BindParams();
    int cols = sqlite3_column_count(stmt_);
    std::vector<std::string> names(cols), decls(cols);
    for (int c = 0; c < cols; ++c) {
      const char* n = sqlite3_column_name(stmt_, c);
      // An expression such as count(*) has no declared type, so its field is described by its
      // values. Names and types are copied before stepping because SQLite may recompile the
      // statement on the first step and invalidate these pointers.
      const char* t = sqlite3_column_decltype(stmt_, c);
      names[c] = n ? n : "";
      decls[c] = t ? t : "";
    }
    for (;;) {
      // Taken afresh for each row; it covers the step, its error message and the column reads.
      SqliteHandleLock g(db);
      int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) RaiseSQLite(db, rc);
      DataRow row;
      row.reserve(cols);
      for (int c = 0; c < cols; ++c) {
        switch (sqlite3_column_type(stmt_, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt_, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(stmt_, c));
            break;
          case SQLITE_TEXT: {
            // The text is fetched before its length, because this call may convert the value to
            // UTF-8 and so change the byte count.
            const unsigned char* p = sqlite3_column_text(stmt_, c);
            int len = sqlite3_column_bytes(stmt_, c);
            row.emplace_back(std::string(reinterpret_cast<const char*>(p), len));
            break;
          }
          case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(stmt_, c);
            int len = sqlite3_column_bytes(stmt_, c);
            // SQLite returns a null pointer for a zero-length blob, so the pointer is used only
            // when there are bytes.
            row.push_back(FieldValue::Blob(len > 0 ? std::string(static_cast<const char*>(p), len)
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
    // Fields come after the rows because a column without a usable declared type is described from
    // the loaded values.
    for (int c = 0; c < cols; ++c)
      data.Fields.push_back(FieldDefFromDeclType(names[c], decls[c], data, c));
  } catch (...) {
    FinishRun();
    throw;
  }
  FinishRun();
  data_ = std::move(data);
  rec_no_ = 0;
  active_ = true;
}

void SqlStatement::Execute() {
  Close();
  Prepare();
  sqlite3* db = conn_->Handle;
  try {
    BindParams();
    for (;;) {
      SqliteHandleLock g(db);
      int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_DONE) {
        // Read under the same lock as the last step, so another thread's change can't replace the
        // count. SQLite updates it only for INSERT, UPDATE and DELETE; after a "create table" it
        // still shows the previous one.
        rows_affected_ = sqlite3_changes64(db);
        break;
      }
      if (rc != SQLITE_ROW) RaiseSQLite(db, rc);
    }
  } catch (...) {
    FinishRun();
    throw;
  }
  FinishRun();
}

void SqlStatement::FinishRun() {
  // Reset at once: a statement left mid-way would keep a read transaction open on the
  // shared connection. The bound copies go too: a statement is kept for its next run, and a
  // large request body bound once would otherwise stay in memory as long as the statement.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---------------------------------------------------------------------------------------
// SqliteDatabase

SqliteDatabase::SqliteDatabase() = default;

SqliteDatabase::~SqliteDatabase() {
  Destroy();
}

// Gives up this object's share only; statements and transactions still alive keep the connection
// open.
void SqliteDatabase::Destroy() {
  connection_.reset();
}

int SqliteDatabase::Init(const std::vector<SqliteTable>& tables, Log* log) {
  Destroy();
  try {
    connection_ = std::make_shared<SqliteConnection>();
    sqlite3* h = nullptr;
    // One connection serves all request threads: SQLite serialises calls on it itself, and
    // the caller's lock keeps each statement's run whole.
    int rc = sqlite3_open_v2(path.c_str(), &h,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    connection_->Handle = h;
    if (rc != SQLITE_OK) RaiseSQLite(h, rc);
    sqlite3_extended_result_codes(h, 1);
    sqlite3_busy_timeout(h, kBusyTimeoutMs);
    std::string pragma = "PRAGMA cache_size=" + std::to_string(cache_pages);
    rc = sqlite3_exec(h, pragma.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) RaiseSQLite(h, rc);
    if (!connection_->Handle) return 100;
  } catch (const std::exception& E) {
    if (log) {
      log->Error(E, "DB Utils", "Create SQL connection");
      log->Note("Путь к базе данных: " + path, 0);
    }
    return 100;
  }
  return CheckTables(tables, log);
}

int SqliteDatabase::CheckTables(const std::vector<SqliteTable>& tables, Log* log) {
  try {
    auto list = CreateQuery(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
        "ESCAPE '\\'");
    list->Open();
    std::vector<std::string> names;
    for (; !list->Eof(); list->Next()) names.push_back(ToUpperAscii(list->Fields(0).AsString()));
    for (const SqliteTable& table : tables) {
      if (std::find(names.begin(), names.end(), ToUpperAscii(table.name)) != names.end()) continue;
      CreateQuery(table.creating_statement)->Execute();
    }
    return 0;
  } catch (const std::exception& E) {
    if (log) log->Error(E, "DB Utils", "Create SQL connection");
    return 101;
  }
}

std::unique_ptr<SqlStatement> SqliteDatabase::CreateQuery(const std::string& sql) {
  std::unique_ptr<SqlStatement> q(new SqlStatement(connection_));
  q->SetSQL(sql);
  // Compiling here makes a syntax error surface at creation. Empty text gives a statement to be
  // filled later through SetSQL.
  if (!sql.empty()) q->Prepare();
  return q;
}

// The lock covers the whole run, including loading the rows. Don't call this while the same thread
// has an unfinished Transaction on that mutex: it would block on itself, so use OpenSQL there.
void SqliteDatabase::OpenQuery(SqlStatement& statement, std::mutex& lock) {
  std::lock_guard<std::mutex> g(lock);
  statement.Open();
}

void SqliteDatabase::ExecQuery(SqlStatement& statement, std::mutex& lock) {
  std::lock_guard<std::mutex> g(lock);
  statement.Execute();
}

// ---------------------------------------------------------------------------------------
// Transaction

namespace {

void ExecDirect(sqlite3* db, const char* sql) {
  SqliteHandleLock g(db);
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) RaiseSQLite(db, rc);
}

}  // namespace

Transaction::Transaction(SqliteDatabase& DB, std::mutex& lock)
    : conn_(DB.connection_), lock_(lock) {
  if (!conn_ || !conn_->Handle) throw SqliteError(SQLITE_MISUSE, "Database is not connected");
  // IMMEDIATE takes SQLite's write lock now, so a conflict with another connection shows up here
  // instead of at the first write. If this throws, the destructor doesn't run, but the lock_
  // member still releases the mutex.
  ExecDirect(conn_->Handle, "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  // Leaving the scope without Commit, by return or by exception, undoes the work.
  if (!done_) {
    try {
      Rollback();
    } catch (...) {
      // Nothing more can be done here; SQLite drops an unfinished transaction itself.
    }
  }
}

void Transaction::ExecSQL(SqlStatement& statement) {
  // The transaction already holds the mutex, so the statement runs without locking; ExecQuery
  // would try to lock it a second time.
  statement.Execute();
}

void Transaction::OpenSQL(SqlStatement& statement) {
  statement.Open();
}

void Transaction::Commit(const std::function<void()>& on_committed) {
  if (done_) return;
  try {
    ExecDirect(conn_->Handle, "COMMIT");
  } catch (...) {
    Rollback();
    throw;
  }
  // Set before the callback, so an exception from it can't trigger a rollback of committed work.
  // The callback runs with the mutex still held and must not lock it.
  done_ = true;
  if (on_committed) on_committed();
  lock_.unlock();
}

void Transaction::Rollback() {
  if (done_) return;
  // Set first, so that if ROLLBACK fails, the destructor doesn't try it again.
  done_ = true;
  sqlite3* db = conn_->Handle;
  // Some errors (disk full, I/O) end the transaction inside SQLite already.
  struct TUnlock {
    // Releases the mutex on leaving the function, even when ROLLBACK throws.
    std::unique_lock<std::mutex>& L;
    ~TUnlock() { L.unlock(); }
  } unlock{lock_};
  // Autocommit is on when no transaction is open, and ROLLBACK would then fail with an error of
  // its own.
  if (!sqlite3_get_autocommit(db)) ExecDirect(db, "ROLLBACK");
}

}  // namespace px
