#include "db/PgConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cerrno>

namespace px {

namespace {

// libpq's own texts end in a line break; a log line should not.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq quotes the piece of a connection text it could not read; that piece may be a
// password written in the wrong place, so it is not repeated.
std::string WithoutQuotedPieces(const std::string& message) {
  std::string out;
  bool quoted = false;
  for (char c : message) {
    if (c == '"') {
      out += quoted ? "...\"" : "\"";
      quoted = !quoted;
    } else if (!quoted) {
      out += c;
    }
  }
  return out;
}

bool LooksLikeUri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// Replaces [from, to) of s with "***".
void Mask(std::string& s, std::size_t from, std::size_t to) {
  if (to > from) s.replace(from, to - from, "***");
}

void MaskUri(std::string& s) {
  const std::size_t start = s.find("://") + 3;
  // The authority ends at the first '/', '?' or '#'; user information ends at its last '@'.
  std::size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  const std::size_t at = s.rfind('@', end);
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = s.find(':', start);
    if (colon != std::string::npos && colon < at) Mask(s, colon + 1, at);
  }
  // Parameters: ...?password=secret&...
  std::size_t q = s.find('?', start);
  while (q != std::string::npos && q < s.size()) {
    const std::size_t name = q + 1;
    const std::size_t next = s.find('&', name);
    const std::size_t stop = next == std::string::npos ? s.size() : next;
    const std::size_t eq = s.find('=', name);
    if (eq != std::string::npos && eq < stop && s.compare(name, eq - name, "password") == 0) {
      Mask(s, eq + 1, stop);
      q = s.find('&', eq + 1);
    } else {
      q = next;
    }
  }
}

void MaskKeywordValue(std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t key = i;
    while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::string name = s.substr(key, i - key);
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size() || s[i] != '=') {
      if (i == key) ++i;
      continue;
    }
    ++i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t value = i;
    if (i < s.size() && s[i] == '\'') {
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
      }
      if (i < s.size()) ++i;
    } else {
      for (; i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
      }
    }
    if (name == "password") {
      Mask(s, value, i);
      i = value + 3;
    }
  }
}

}  // namespace

std::string MaskedConnectionText(std::string_view conninfo) {
  std::string s(conninfo);
  if (LooksLikeUri(s)) {
    MaskUri(s);
  } else {
    MaskKeywordValue(s);
  }
  // Whatever the form, the password libpq reads from the text must not be left in it.
  char* error = nullptr;
  if (PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), &error)) {
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      if (std::string_view(o->keyword) != "password" || !o->val || !*o->val) continue;
      const std::string password = o->val;
      for (std::size_t at = s.find(password); at != std::string::npos; at = s.find(password, at))
        s.replace(at, password.size(), "***");
    }
    PQconninfoFree(options);
  }
  PQfreemem(error);
  return s;
}

std::string PgTextArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// ---------------------------------------------------------------------------------------

PgResult::~PgResult() {
  if (result_) PQclear(result_);
}

int PgResult::Rows() const {
  return PQntuples(result_);
}

int PgResult::Columns() const {
  return PQnfields(result_);
}

std::string PgResult::ColumnName(int column) const {
  const char* name = PQfname(result_, column);
  return name ? name : "";
}

bool PgResult::IsNull(int row, int column) const {
  return PQgetisnull(result_, row, column) != 0;
}

std::string PgResult::Text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

long long PgResult::Affected() const {
  const char* n = PQcmdTuples(result_);
  return n && *n ? std::stoll(n) : 0;
}

// ---------------------------------------------------------------------------------------

PgConnection::PgConnection(const std::string& conninfo,
                           const std::vector<std::pair<std::string, std::string>>& defaults) {
  if (LooksLikeUri(conninfo) || conninfo.find('=') != std::string::npos) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
      const std::string message = WithoutQuotedPieces(Trimmed(error));
      PQfreemem(error);
      throw PgError("the connection text cannot be read: " + message);
    }
    PQconninfoFree(options);
  }
  // The defaults come first so that the connection text overrides them; the program's name
  // shows in pg_stat_activity unless the text names another.
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : defaults) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back("dbname");
  values.push_back(conninfo.c_str());
  keys.push_back("fallback_application_name");
  values.push_back("pxserver");
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!conn_) throw PgError("out of memory for a PostgreSQL connection");
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string message = Trimmed(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw PgError(message.empty() ? "no connection to PostgreSQL" : message);
  }
  // Notices (a table that exists already, say) would otherwise go to stderr.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() {
  if (conn_) PQfinish(conn_);
}

PgResult PgConnection::Exec(const std::string& sql, const std::vector<PgParam>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PgParam& p : params) {
    if (p && p->find('\0') != std::string::npos)
      throw PgError("a value holds a NUL byte, which PostgreSQL cannot store in a text", "22021");
    values.push_back(p ? p->c_str() : nullptr);
  }
  if (Broken()) throw PgError("the connection to PostgreSQL is lost");
  if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0)) {
    throw PgError(ErrorMessage());
  }
  return Answer();
}

PgResult PgConnection::ExecScript(const std::string& sql) {
  if (Broken()) throw PgError("the connection to PostgreSQL is lost");
  if (!PQsendQuery(conn_, sql.c_str())) throw PgError(ErrorMessage());
  return Answer();
}

PgResult PgConnection::Answer() {
  const auto deadline = std::chrono::steady_clock::now() + answer_timeout_;
  PGresult* answer = nullptr;
  for (;;) {
    while (PQisBusy(conn_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{PQsocket(conn_), POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready == 0) {
        if (answer) PQclear(answer);
        Close();
        throw PgError("PostgreSQL gave no answer within " +
                      std::to_string(answer_timeout_.count()) + " ms");
      }
      if (ready < 0 && errno == EINTR) continue;
      if (!PQconsumeInput(conn_)) {
        if (answer) PQclear(answer);
        throw PgError(ErrorMessage());
      }
    }
    PGresult* next = PQgetResult(conn_);
    if (!next) break;
    // One statement gives one result; the first error is the one that tells.
    if (answer && PQresultStatus(answer) == PGRES_FATAL_ERROR) {
      PQclear(next);
    } else {
      if (answer) PQclear(answer);
      answer = next;
    }
  }
  PgResult result(answer);
  const ExecStatusType status = answer ? PQresultStatus(answer) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  const char* state = answer ? PQresultErrorField(answer, PG_DIAG_SQLSTATE) : nullptr;
  std::string message = Trimmed(answer ? PQresultErrorMessage(answer) : nullptr);
  if (message.empty()) message = ErrorMessage();
  throw PgError(message, state ? state : "");
}

std::string PgConnection::ErrorMessage() const {
  std::string message = conn_ ? Trimmed(PQerrorMessage(conn_)) : "";
  return message.empty() ? "the connection to PostgreSQL is lost" : message;
}

void PgConnection::Close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

bool PgConnection::Broken() const {
  return !conn_ || PQstatus(conn_) != CONNECTION_OK;
}

int PgConnection::Socket() const {
  return conn_ ? PQsocket(conn_) : -1;
}

bool PgConnection::ConsumeInput() {
  return conn_ && PQconsumeInput(conn_) == 1 && !Broken();
}

std::optional<PgNotification> PgConnection::NextNotification() {
  if (!conn_) return std::nullopt;
  PGnotify* n = PQnotifies(conn_);
  if (!n) return std::nullopt;
  PgNotification out{n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid};
  PQfreemem(n);
  return out;
}

// ---------------------------------------------------------------------------------------

PgTransaction::PgTransaction(PgConnection& connection) : connection_(connection) {
  connection_.Exec("BEGIN");
}

PgTransaction::~PgTransaction() {
  if (done_ || connection_.Broken()) return;
  try {
    connection_.Exec("ROLLBACK");
  } catch (const std::exception&) {
    // A connection that cannot roll back has lost the transaction with itself.
  }
}

void PgTransaction::Commit() {
  done_ = true;
  connection_.Exec("COMMIT");
}

}  // namespace px
