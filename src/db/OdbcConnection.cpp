/*
 * Runs SQL through ODBC. OpenOdbcConnection reads the data-link file, lets the given login and
 * database override it, and builds an OdbcConnection, which shares one ODBC environment with the
 * others. A query takes SetSql first, then optionally Prepare, then SetParam for each name, and
 * then Open or Execute; both go through Run, which binds the values as text and executes. Open and
 * Next bring one row at a time into memory, where the field methods read it. Queries watch their
 * connection through a weak pointer, so that one destroyed later does not free a handle that is
 * already gone.
 */
#include "db/OdbcConnection.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "db/DataLinkFile.h"
#include "util/Text.h"

namespace px::desk {

// BindParameters passes the elements of bound_length_ to the driver as SQLLEN pointers. With
// different sizes the driver would read past an element, so a platform such as 64-bit Windows,
// where long is shorter, must fail to build.
static_assert(sizeof(SQLLEN) == sizeof(long), "bound lengths are kept as long");

namespace {

// SQL_NO_DATA does not count as success, so callers for whom it is a normal answer test for it
// before they call Check.
bool Ok(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// "[SQLSTATE] message" of each diagnostic record of a handle, after `what`.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
  // Two records read as "what: [state] message; [state] message". At most eight are taken, and a
  // message longer than the buffer is cut, which SQLGetDiagRec reports as success with info.
  std::string text = what;
  for (SQLSMALLINT i = 1; i <= 8; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc =
        SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length);
    if (!Ok(rc)) break;
    text += i == 1 ? ": " : "; ";
    text += "[";
    text += reinterpret_cast<const char*>(state);
    text += "] ";
    text += reinterpret_cast<const char*>(message);
  }
  return text;
}

// Answers an empty string when the handle has no diagnostic record.
std::string FirstSqlState(SQLSMALLINT type, SQLHANDLE handle) {
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!Ok(SQLGetDiagRec(type, handle, 1, state, &native, nullptr, 0, &length))) return {};
  return reinterpret_cast<const char*>(state);
}

// Both helpers can read the same records, since SQLGetDiagRec leaves the handle's diagnostics in
// place. Nothing else may call ODBC on the handle between the failure and this check, or the
// records are replaced.
void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
  if (!Ok(rc)) throw OdbcError(Diagnostics(type, handle, what), FirstSqlState(type, handle));
}

// One ODBC 3 environment for the process, created on first use.
std::shared_ptr<void> Environment() {
  // The static pointer is weak and the connections hold the shared ones, so the environment is
  // freed with its last user and made anew for the next. The mutex keeps two threads from creating
  // one each.
  static std::mutex mutex;
  static std::weak_ptr<void> shared;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto env = shared.lock()) return env;
  SQLHENV handle = SQL_NULL_HENV;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle)))
    throw OdbcError("The ODBC environment cannot be created");
  // The version must be declared before a connection handle is allocated; the driver manager
  // refuses the allocation otherwise.
  const SQLRETURN rc =
      SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!Ok(rc)) {
    // The text is fetched before the handle is freed, because the records go with it.
    const std::string message = Diagnostics(SQL_HANDLE_ENV, handle, "ODBC 3 is not available");
    SQLFreeHandle(SQL_HANDLE_ENV, handle);
    throw OdbcError(message);
  }
  std::shared_ptr<void> env(handle, [](void* h) { SQLFreeHandle(SQL_HANDLE_ENV, h); });
  shared = env;
  return env;
}

// The cast matters: std::isalpha is undefined for a negative char, which a UTF-8 byte can be.
// Digits are not accepted as a start, so the ":30" in "12:30" is no parameter.
bool NameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool NamePart(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Replaces every occurrence of `secret` in `text`, so a driver that echoes its connection
// string cannot put a password into an error text.
std::string Scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t pos; (pos = text.find(secret)) != std::string::npos;)
    text.replace(pos, secret.size(), "***");
  return text;
}

}  // namespace

// Copies the SQL and puts "?" for each ":NAME" outside quotes, brackets and comments. "a=:X AND
// b=':Y' OR c=:X" becomes "a=? AND b=':Y' OR c=?" with markers X and X: one entry per "?", repeats
// included, in the order ODBC numbers them.
MarkedSql ReplaceNamedParameters(std::string_view sql) {
  MarkedSql out;
  out.text.reserve(sql.size());
  size_t i = 0;
  auto copy_until = [&](char close) {
    // Copies a quoted part through its closing character; a doubled one stays inside.
    out.text += sql[i++];
    while (i < sql.size()) {
      const char c = sql[i++];
      out.text += c;
      if (c != close) continue;
      if (i < sql.size() && sql[i] == close) {
        out.text += sql[i++];
        continue;
      }
      return;
    }
  };
  // Each branch moves i forward, and text without its closing character is copied to the end
  // without complaint, which leaves the error to the server.
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'') {
      copy_until('\'');
    } else if (c == '"') {
      copy_until('"');
    } else if (c == '[') {
      copy_until(']');
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // The line break is not part of the copied piece; the next round copies it as ordinary text.
      const size_t end = std::min(sql.find('\n', i), sql.size());
      out.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t close = sql.find("*/", i + 2);
      const size_t end = close == std::string_view::npos ? sql.size() : close + 2;
      out.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == ':' && i + 1 < sql.size() && NameStart(sql[i + 1]) &&
               (i == 0 || sql[i - 1] != ':')) {
      // "::name" is left alone: the first colon is not followed by a name, and the second one has
      // a colon before it.
      size_t end = i + 1;
      while (end < sql.size() && NamePart(sql[end])) ++end;
      out.markers.emplace_back(sql.substr(i + 1, end - i - 1));
      out.text += '?';
      i = end;
    } else {
      out.text += c;
      ++i;
    }
  }
  return out;
}

bool OdbcError::IsConflict() const {
  // 40001: SQL Server's deadlock victim and serialization failure. SQLite's driver reports a
  // file locked by another connection as a general error with "locked" in its message.
  const std::string_view message = what();
  return sql_state_ == "40001" || message.find("database is locked") != std::string_view::npos;
}

// ---- OdbcConnection ----

OdbcConnection::OdbcConnection(const std::string& connection_string, const std::string& catalog)
    : env_(Environment()) {
  SQLHDBC dbc = SQL_NULL_HDBC;
  // When an allocation fails there is no new handle to ask, so the diagnostics are read from its
  // parent, here the environment.
  Check(SQLAllocHandle(SQL_HANDLE_DBC, env_.get(), &dbc), SQL_HANDLE_ENV, env_.get(),
        "An ODBC connection handle cannot be created");
  dbc_ = dbc;
  try {
    // Set before connecting, the catalog is part of the login itself, so the session starts in
    // that database.
    if (!catalog.empty()) {
      Check(SQLSetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, const_cast<char*>(catalog.c_str()),
                              SQL_NTS),
            SQL_HANDLE_DBC, dbc, "The default database cannot be set");
    }
    SQLCHAR out[1024];
    SQLSMALLINT out_length = 0;
    // SQL_DRIVER_NOPROMPT makes an incomplete connection string fail instead of opening a dialog.
    Check(SQLDriverConnect(dbc, nullptr,
                           reinterpret_cast<SQLCHAR*>(const_cast<char*>(connection_string.c_str())),
                           SQL_NTS, out, sizeof out, &out_length, SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, dbc, "The ODBC connection cannot be opened");
    connected_ = true;
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the handle has to be
    // freed here.
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    dbc_ = nullptr;
    throw;
  }
}

OdbcConnection::~OdbcConnection() {
  // Expires the weak pointers of the remaining queries first, since SQLDisconnect frees their
  // statement handles along with the connection.
  alive_.reset();
  if (!dbc_) return;
  // SQLDisconnect fails while a transaction is open, so it is rolled back before.
  if (in_transaction_) Rollback();
  if (connected_) SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
}

// The query receives a weak reference to alive_: it does not keep the connection open, it only
// learns whether it still exists.
std::unique_ptr<DbQuery> OdbcConnection::CreateQuery() {
  if (!connected_) throw OdbcError("The ODBC connection is not open");
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_HANDLE_DBC, dbc_,
        "An ODBC statement cannot be created");
  return std::unique_ptr<DbQuery>(new OdbcQuery(stmt, alive_));
}

void OdbcConnection::SetDefaultDatabase(const std::string& name) {
  // ODBC has no way back to "no catalog" on an open connection; the current one stays.
  if (name.empty()) return;
  // Holds until the next change, also for later borrowers of the same connection.
  Check(SQLSetConnectAttr(dbc_, SQL_ATTR_CURRENT_CATALOG, const_cast<char*>(name.c_str()), SQL_NTS),
        SQL_HANDLE_DBC, dbc_, "The default database cannot be set");
}

bool OdbcConnection::Connected() const {
  if (!connected_) return false;
  // The attribute gives the driver's last known state and need not ask the server, so a broken
  // network may show only after the next statement.
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc = SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  // A driver that cannot tell is taken at its word of the successful connect.
  return !Ok(rc) || dead == SQL_CD_FALSE;
}

void OdbcConnection::BeginTransaction() {
  if (!connected_) throw OdbcError("The ODBC connection is not open");
  if (in_transaction_) throw OdbcError("A transaction is already open on this connection");
  SQLUINTEGER isolation = 0;
  if (Ok(SQLGetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION, &isolation, 0, nullptr)))
    isolation_before_ = isolation;
  // The isolation comes before autocommit goes off, because ODBC does not allow it to change
  // inside an open transaction.
  Check(SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION,
                          reinterpret_cast<SQLPOINTER>(SQL_TXN_SERIALIZABLE), SQL_IS_UINTEGER),
        SQL_HANDLE_DBC, dbc_, "The transaction isolation cannot be set");
  // ODBC has no call that begins a transaction: with autocommit off, the next statement starts
  // one.
  Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), SQL_IS_UINTEGER),
        SQL_HANDLE_DBC, dbc_, "The transaction cannot be started");
  in_transaction_ = true;
}

// Shared end of Commit and Rollback: ends the transaction, puts the connection's settings back and
// only then reports a failure.
void OdbcConnection::EndTransaction(short completion) {
  in_transaction_ = false;
  const SQLRETURN ended = SQLEndTran(SQL_HANDLE_DBC, dbc_, completion);
  // The error text and state are saved now, because the attribute calls below would replace the
  // diagnostics on the same handle.
  const std::string ended_error =
      Ok(ended) ? std::string() : Diagnostics(SQL_HANDLE_DBC, dbc_, "The transaction cannot end");
  const std::string ended_state = Ok(ended) ? std::string() : FirstSqlState(SQL_HANDLE_DBC, dbc_);
  // The connection goes back to the pool in autocommit mode with its earlier isolation,
  // whatever happened above.
  SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                    SQL_IS_UINTEGER);
  // Zero is not an ODBC isolation level, so it means that the earlier one is unknown and nothing
  // is restored.
  if (isolation_before_ != 0) {
    SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(isolation_before_)),
                      SQL_IS_UINTEGER);
  }
  // Thrown last, so that the settings above are restored on the failing path too.
  if (!ended_error.empty()) throw OdbcError(ended_error, ended_state);
}

void OdbcConnection::Commit() {
  if (!in_transaction_) throw OdbcError("No transaction is open on this connection");
  EndTransaction(SQL_COMMIT);
}

void OdbcConnection::Rollback() noexcept {
  // Doing nothing without a transaction lets error paths call this without knowing how far the
  // work got.
  if (!in_transaction_) return;
  try {
    EndTransaction(SQL_ROLLBACK);
  } catch (...) {
    // A connection whose rollback failed has lost its transaction at the server anyway.
  }
}

// ---- OdbcQuery ----

OdbcQuery::OdbcQuery(void* stmt, std::weak_ptr<int> connection_alive)
    : stmt_(stmt), connection_alive_(std::move(connection_alive)) {}

OdbcQuery::~OdbcQuery() {
  // Once the connection is destroyed, its disconnect has already freed this handle, and freeing it
  // again would touch memory that is gone.
  if (stmt_ && !connection_alive_.expired()) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
}

// The old result is closed before the text changes, and both the stored values and the driver's
// bindings go, since they belong to the old markers.
void OdbcQuery::SetSql(const std::string& sql) {
  Close();
  sql_ = sql;
  marked_ = ReplaceNamedParameters(sql);
  prepared_ = false;
  values_.clear();
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
}

// Sends the text with its "?" markers. Values are not needed yet; they are bound at each run, so
// one preparation serves many runs.
void OdbcQuery::Prepare() {
  Close();
  Check(SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(marked_.text.data()),
                   static_cast<SQLINTEGER>(marked_.text.size())),
        SQL_HANDLE_STMT, stmt_, "The statement cannot be prepared");
  prepared_ = true;
}

// Names differing only in case are one parameter, listed in its first spelling: ":Id" and ":ID"
// give "Id".
std::vector<std::string> OdbcQuery::ParamNames() const {
  std::vector<std::string> names;
  for (const std::string& m : marked_.markers) {
    if (std::none_of(names.begin(), names.end(),
                     [&m](const std::string& n) { return EqualsNoCaseAscii(n, m); }))
      names.push_back(m);
  }
  return names;
}

// Only stores the value; BindParameters hands it to the driver at the next run. Values stay after
// a run, so a repeated run needs to set only those that change.
void OdbcQuery::SetParam(const std::string& name, std::optional<std::string> value) {
  if (std::none_of(marked_.markers.begin(), marked_.markers.end(),
                   [&name](const std::string& m) { return EqualsNoCaseAscii(m, name); }))
    throw OdbcError("The statement has no parameter :" + name);
  for (auto& [n, v] : values_) {
    if (EqualsNoCaseAscii(n, name)) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(name, std::move(value));
}

void OdbcQuery::BindParameters() {
  // The driver still holds pointers into the buffers of the previous run, so the bindings are
  // dropped before those buffers are rebuilt.
  SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
  const size_t count = marked_.markers.size();
  // Both lists get their full size before the loop. SQLBindParameter keeps the addresses and the
  // driver reads them at execution, so no element may move after it is bound.
  bound_text_.assign(count, std::string());
  bound_length_.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = marked_.markers[i];
    // The search runs per marker, so a name used twice is bound twice, each time with its own copy
    // of the value.
    auto it = std::find_if(values_.begin(), values_.end(),
                           [&name](const auto& v) { return EqualsNoCaseAscii(v.first, name); });
    if (it == values_.end()) throw OdbcError("The parameter :" + name + " has no value");
    // The size stays at least 1 even for empty text or NULL, because a varchar parameter of size 0
    // can be refused as invalid precision.
    SQLULEN size = 1;
    SQLSMALLINT sql_type = SQL_VARCHAR;
    if (it->second) {
      bound_text_[i] = *it->second;
      bound_length_[i] = static_cast<long>(bound_text_[i].size());
      size = std::max<SQLULEN>(1, bound_text_[i].size());
      // SQL Server's varchar stops at 8000 bytes; longer text goes as varchar(max).
      if (size > 8000) sql_type = SQL_LONGVARCHAR;
    } else {
      // The length field carries the NULL; the buffer stays empty and is not read.
      bound_length_[i] = SQL_NULL_DATA;
    }
    Check(SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                           sql_type, size, 0, bound_text_[i].data(),
                           static_cast<SQLLEN>(bound_text_[i].size()),
                           reinterpret_cast<SQLLEN*>(&bound_length_[i])),
          SQL_HANDLE_STMT, stmt_, "The parameter :" + name + " cannot be bound");
  }
}

// Common to Open and Execute. A value missing for any marker stops the run in BindParameters,
// before anything reaches the server.
void OdbcQuery::Run() {
  Close();
  if (marked_.text.empty()) throw OdbcError("The query has no SQL text");
  BindParameters();
  SQLRETURN rc;
  if (prepared_) {
    rc = SQLExecute(stmt_);
  } else {
    rc = SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(marked_.text.data()),
                       static_cast<SQLINTEGER>(marked_.text.size()));
  }
  // SQL_NO_DATA: a searched UPDATE or DELETE that touched no row.
  if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, stmt_, "The statement failed");
  // Set only after the statement succeeded; from here on Close has a result to release.
  open_ = true;
}

void OdbcQuery::Open() {
  Run();
  // A procedure may send row counts before its rows; the first set with columns is the one.
  SQLSMALLINT column_count = 0;
  for (;;) {
    Check(SQLNumResultCols(stmt_, &column_count), SQL_HANDLE_STMT, stmt_,
          "The statement's result cannot be read");
    // A result without columns is just a row count, for example from an INSERT ahead of the SELECT
    // in a procedure, and is stepped over.
    if (column_count > 0) break;
    const SQLRETURN rc = SQLMoreResults(stmt_);
    if (rc == SQL_NO_DATA) {
      Close();
      throw OdbcError("The statement returned no rows to open");
    }
    // A statement further on in the batch may fail, and its error arrives with this call.
    Check(rc, SQL_HANDLE_STMT, stmt_, "The statement failed");
  }
  columns_.clear();
  for (SQLSMALLINT c = 1; c <= column_count; ++c) {
    SQLCHAR name[256] = {};
    SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    Check(SQLDescribeCol(stmt_, static_cast<SQLUSMALLINT>(c), name, sizeof name, &name_length,
                         &type, &size, &digits, &nullable),
          SQL_HANDLE_STMT, stmt_, "The statement's columns cannot be read");
    columns_.emplace_back(reinterpret_cast<const char*>(name));
  }
  // Cleared before the first fetch, which sets it again when the result has no rows. The column
  // names stay known even then.
  eof_ = false;
  FetchRow();
}

// Reads the whole current row into row_, so fields can be asked for in any order and repeatedly,
// while SQLGetData itself is called in ascending column order, as many drivers demand.
void OdbcQuery::FetchRow() {
  const SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) {
    eof_ = true;
    row_.clear();
    return;
  }
  Check(rc, SQL_HANDLE_STMT, stmt_, "The next row cannot be read");
  // Every field starts as NULL and is filled only when the driver delivers a value, so an empty
  // string and NULL stay apart.
  row_.assign(columns_.size(), std::nullopt);
  for (size_t c = 0; c < columns_.size(); ++c) {
    std::string value;
    bool is_null = false;
    char chunk[4096];
    for (;;) {
      SQLLEN indicator = 0;
      const SQLRETURN got = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR, chunk,
                                       sizeof chunk, &indicator);
      if (got == SQL_NO_DATA) break;
      Check(got, SQL_HANDLE_STMT, stmt_, "The field " + columns_[c] + " cannot be read");
      if (indicator == SQL_NULL_DATA) {
        is_null = true;
        break;
      }
      // A long value arrives in pieces; every piece but the last fills the buffer.
      const size_t piece = (indicator == SQL_NO_TOTAL || indicator >= SQLLEN(sizeof chunk))
                               ? sizeof chunk - 1
                               : static_cast<size_t>(indicator);
      value.append(chunk, piece);
      // Plain success means that nothing was cut off; success with info asks for another round,
      // which ends with SQL_NO_DATA if nothing is left.
      if (got == SQL_SUCCESS) break;
    }
    if (!is_null) row_[c] = std::move(value);
  }
}

void OdbcQuery::Next() {
  // Past the last row, or without an open result, the call does nothing.
  if (!open_ || eof_) return;
  FetchRow();
}

// When two columns share a name, the first one answers. After Close the list is empty, so any name
// is unknown.
size_t OdbcQuery::ColumnIndex(const std::string& column) const {
  for (size_t c = 0; c < columns_.size(); ++c)
    if (EqualsNoCaseAscii(columns_[c], column)) return c;
  throw OdbcError("The result has no field " + column);
}

std::string OdbcQuery::FieldText(const std::string& column) const {
  const size_t c = ColumnIndex(column);
  // At the end row_ is empty, so this test must come before the index is used.
  if (eof_) throw OdbcError("The result has no current row");
  return row_[c].value_or(std::string());
}

bool OdbcQuery::FieldIsNull(const std::string& column) const {
  const size_t c = ColumnIndex(column);
  if (eof_) throw OdbcError("The result has no current row");
  return !row_[c].has_value();
}

std::int64_t OdbcQuery::Execute() {
  Run();
  // The count is taken before the walk below, since SQLMoreResults moves on to the next
  // statement's result. A batch that touches 3 rows and then 5 answers 3.
  SQLLEN rows = -1;
  if (!Ok(SQLRowCount(stmt_, &rows))) rows = -1;
  // Errors of later statements of a batch surface only while walking its results.
  for (;;) {
    const SQLRETURN rc = SQLMoreResults(stmt_);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, stmt_, "The statement failed");
  }
  Close();
  return rows;
}

void OdbcQuery::Close() {
  // SQL_CLOSE is accepted even when the statement opened no cursor, and it keeps the preparation
  // and the bindings, so the query can run again.
  if (open_) SQLFreeStmt(stmt_, SQL_CLOSE);
  open_ = false;
  eof_ = true;
  columns_.clear();
  row_.clear();
}

// ---- opening from a data-link file ----

std::unique_ptr<DbConnection> OpenOdbcConnection(const ConnectionParams& params,
                                                 const std::string& odbc_driver) {
  // Stays outside the try block, so a DataLinkError reaches the caller with its own message.
  OdbcTarget target = DataLinkToOdbc(ReadDataLinkFile(params.udl_path), odbc_driver);
  // Set replaces the file's UID and PWD in place. With only one of the two given, the file's login
  // stays complete instead of being mixed.
  if (!params.login_name.empty() && !params.password.empty()) {
    target.connect.Set("UID", params.login_name);
    target.connect.Set("PWD", params.password);
  }
  // Replaces a catalog taken over from an MSDASQL link. For a SQL Server link the file's database
  // stays in the string as "Database", and this one is requested through the connection attribute.
  if (!params.default_database.empty()) target.catalog = params.default_database;
  try {
    return std::make_unique<OdbcConnection>(target.connect.Text(), target.catalog);
  } catch (const OdbcError& e) {
    throw OdbcError(Scrub(e.what(), target.connect.Get("PWD").value_or(std::string())));
  }
}

ConnectionOpener OdbcConnectionOpener(std::string odbc_driver) {
  // The driver name is kept inside the function object. The data-link file is read again for each
  // connection, so a changed file counts from the next opening on.
  return [driver = std::move(odbc_driver)](const ConnectionParams& params) {
    return OpenOdbcConnection(params, driver);
  };
}

}  // namespace px::desk
