// PostgreSQL access through libpq behind thin RAII classes: a connection, a result, a
// transaction, the notifications a LISTEN brings, and the connection text shown with its
// password masked. Every value goes to the server as a bound text parameter and comes back
// as text; nothing a peer sent is ever put into an SQL text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace px {

// An error of the server or of the connection. Sqlstate() is the server's five-character
// code, empty when the failure lies in the connection (it could not be made, or broke).
class PgError : public std::runtime_error {
 public:
  PgError(const std::string& message, std::string sqlstate = "")
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
  const std::string& Sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// One query's rows, all values as text.
class PgResult {
 public:
  explicit PgResult(pg_result* result) : result_(result) {}
  ~PgResult();
  PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgResult& operator=(PgResult&&) = delete;
  PgResult(const PgResult&) = delete;

  int Rows() const;
  int Columns() const;
  std::string ColumnName(int column) const;
  bool IsNull(int row, int column) const;
  // The value's text; empty for a null.
  std::string Text(int row, int column) const;
  // Rows an INSERT, UPDATE or DELETE touched.
  long long Affected() const;

 private:
  pg_result* result_;
};

// A parameter of a statement: a text, or SQL's null.
using PgParam = std::optional<std::string>;

// A notification that arrived on a connection that LISTENs.
struct PgNotification {
  std::string channel;
  std::string payload;
  int sender_pid = 0;
};

class PgConnection {
 public:
  // Connects with the libpq connection text (a URI such as postgresql://user@host/db or
  // "key=value" pairs; ~/.pgpass, PGPASSFILE and the PG* variables apply as libpq has them).
  // defaults are "key=value" pairs the text may override (a connect time-out, say). Raises
  // PgError when no connection could be made; its message never holds the password.
  explicit PgConnection(const std::string& conninfo,
                        const std::vector<std::pair<std::string, std::string>>& defaults = {});
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement with $1, $2... bound to params as text. Raises PgError for an error
  // of the server (Sqlstate() set) or of the connection (Broken() is then true). A text
  // holding a NUL byte is refused before anything is sent: PostgreSQL's text cannot hold one.
  // A server that gives no answer within the answer time-out costs the connection (a server
  // that stopped answering must not hold its caller for ever).
  PgResult Exec(const std::string& sql, const std::vector<PgParam>& params = {});
  void SetAnswerTimeout(std::chrono::milliseconds timeout) { answer_timeout_ = timeout; }
  // Several statements separated by ";" without parameters, as one implicit transaction
  // (an administrator's script); the last statement's rows.
  PgResult ExecScript(const std::string& sql);

  // The connection is gone; only a new one helps.
  bool Broken() const;
  // The socket, to wait on for notifications.
  int Socket() const;
  // Reads what arrived on the socket; false when the connection broke.
  bool ConsumeInput();
  // The next notification read so far, if any.
  std::optional<PgNotification> NextNotification();
  // libpq's last word on the connection (why it broke, say).
  std::string ErrorMessage() const;

 private:
  // Waits for the answer to what was sent, within the answer time-out.
  PgResult Answer();
  // Drops the connection, which is then Broken().
  void Close();

  pg_conn* conn_ = nullptr;
  std::chrono::milliseconds answer_timeout_{30000};
};

// BEGIN on construction; ROLLBACK unless Commit ran (an error left the block).
class PgTransaction {
 public:
  explicit PgTransaction(PgConnection& connection);
  // For a transaction its caller has begun already.
  enum Begun { kBegun };
  PgTransaction(PgConnection& connection, Begun) : connection_(connection) {}
  ~PgTransaction();
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;
  void Commit();

 private:
  PgConnection& connection_;
  bool done_ = false;
};

// The connection text with every password in it replaced by "***": the user information
// of a URI (postgresql://user:secret@host), a password parameter of a URI or a
// "password=..." pair. Safe to log and to show.
std::string MaskedConnectionText(std::string_view conninfo);

// A PostgreSQL array literal of texts ({"a","b\"c"}), for a parameter such as
// "... WHERE GUID = ANY($1::text[])".
std::string PgTextArray(const std::vector<std::string>& values);

}  // namespace px
