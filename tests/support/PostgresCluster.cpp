/*
 * Builds a PostgreSQL server with initdb, rewrites its access rules, starts it and lends it to the
 * tests through the one pointer TheCluster holds. PostgresEnvironment fills that pointer before
 * the tests and empties it after them; PostgresTest finds the server there and makes a database
 * for its test. Server commands go through RunAsOwner, so the files belong to the account the
 * server runs as, while SQL goes through Query over the Unix socket that Uri names. An exception
 * while building the cluster ends in PostgresEnvironment::SetUp, which turns it into a skip or a
 * failure.
 */
#include "PostgresCluster.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "db/PgConnection.h"
#include "util/Subprocess.h"
#include "util/Text.h"

namespace px::test {

namespace {

namespace fs = std::filesystem;

// Where initdb and pg_ctl are: Debian keeps them out of PATH, in the folder pg_config names.
std::string ServerBinaries() {
  ProcessOptions options;
  options.SearchPath = true;
  const ProcessResult r = RunProcess("pg_config", {"--bindir"}, options);
  std::string dir = r.Output;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  // pg_config can be installed without the server, so its folder counts only if initdb is in it.
  if (r.Code == 0 && fs::exists(fs::path(dir) / "initdb")) return dir;
  std::error_code ec;
  // With ec a missing folder gives an empty loop instead of an exception, so the caller gets the
  // message below. The order is unspecified: with several versions installed, whichever comes
  // first is taken.
  for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(version.path() / "bin" / "initdb")) return (version.path() / "bin").string();
  }
  throw std::runtime_error(
      "PostgreSQL's server programs (initdb, pg_ctl) are not installed: the tests of the shared "
      "registry need Debian's postgresql package (scripts/deps.sh test installs it); "
      "PX_TEST_SKIP_POSTGRES=1 skips these tests");
}

// Doubles single quotes, an escape that SQL literals and postgresql.conf share: it's becomes
// 'it''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::unique_ptr<PostgresCluster>& TheCluster() {
  static std::unique_ptr<PostgresCluster> cluster;
  return cluster;
}

}  // namespace

PostgresCluster::PostgresCluster() : bin_(ServerBinaries()) {
  root_ = (dir_.Path() / "pg").string();
  fs::create_directory(root_);
  if (::geteuid() == 0) {
    // The server refuses to run as root; Debian's package makes this account for it.
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) throw std::runtime_error("there is no user \"postgres\" to run the test cluster as");
    // From here on RunAsOwner switches to this account. mkdtemp made the folder above root_
    // private to root; 0711 lets the server pass through it without listing it.
    user_ = "postgres";
    ::chmod(dir_.Path().c_str(), 0711);
    if (::chown(root_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("cannot hand " + root_ + " to the postgres user");
  }
  ::chmod(root_.c_str(), 0700);
  RunAsOwner({bin_ + "/initdb", "-D", root_ + "/data", "-U", super_, "-A", "trust", "-E", "UTF8",
              "--locale=C", "--no-sync", "--no-instructions"},
             "initdb");
  // Made by the cluster's user, since the server creates its socket file in it. The settings
  // appended next win over initdb's, as the last value of a setting counts.
  RunAsOwner({"mkdir", "-p", root_ + "/sock"}, "the socket folder");
  // Built for tests: nothing needs to survive a crash of the machine.
  std::ofstream(root_ + "/data/postgresql.conf", std::ios::app)
      << "\nlisten_addresses = ''\nunix_socket_directories = " << Quoted(root_ + "/sock")
      << "\nport = " << port_
      << "\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
         "max_connections = 200\nshared_buffers = 32MB\nlog_min_messages = warning\n";
  // The first matching line decides, so pxsecret must come before the line that trusts everyone;
  // swapped, that role would get in without a password.
  std::ofstream(root_ + "/data/pg_hba.conf", std::ios::trunc)
      << "local all pxsecret scram-sha-256\nlocal all all trust\n";
  Start();
}

// Immediate mode skips the final checkpoint, as the data is about to be deleted. -w waits for the
// server to exit, because dir_ is removed right after this body.
PostgresCluster::~PostgresCluster() {
  try {
    RunAsOwner({bin_ + "/pg_ctl", "-D", root_ + "/data", "-m", "immediate", "-w", "stop"}, "stop");
  } catch (const std::exception&) {
    // Stopped already; the folder goes with dir_.
  }
}

// As root, {"mkdir", "-p", "x"} becomes runuser -u postgres -- mkdir -p x; the -- keeps runuser
// from taking -p as its own option. argv must not be empty. A nonzero exit throws with the
// program's output.
void PostgresCluster::RunAsOwner(const std::vector<std::string>& argv, const std::string& what) {
  std::vector<std::string> args;
  std::string program = argv.front();
  if (!user_.empty()) {
    args = {"-u", user_, "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    program = "runuser";
  } else {
    args.assign(argv.begin() + 1, argv.end());
  }
  ProcessOptions options;
  options.SearchPath = true;
  const ProcessResult r = RunProcess(program, args, options);
  if (r.Code != 0) {
    throw std::runtime_error("the test cluster's " + what + " failed: " + r.Output);
  }
}

// -w holds the call until the server takes connections, for 60 seconds at most, so a caller can
// connect at once.
void PostgresCluster::Start() {
  RunAsOwner({bin_ + "/pg_ctl", "-D", root_ + "/data", "-l", root_ + "/server.log", "-w", "-t",
              "60", "start"},
             "start");
}

// Throws when no server runs, as pg_ctl then exits nonzero. data/ stays, so Start brings back the
// same databases under the same URIs.
void PostgresCluster::Stop() {
  RunAsOwner({bin_ + "/pg_ctl", "-D", root_ + "/data", "-m", "fast", "-w", "stop"}, "stop");
}

// The host stands in the query part because it is a folder, which libpq takes as the place of the
// socket. Names go in as they are, so they must need no percent-encoding.
std::string PostgresCluster::Uri(const std::string& database, const std::string& user) const {
  return "postgresql://" + (user.empty() ? super_ : user) + "@/" + database + "?host=" + root_ +
         "/sock&port=" + std::to_string(port_);
}

void PostgresCluster::CreateDatabase(const std::string& name) {
  Query("postgres", "create database \"" + name + "\"");
}

// force ends sessions still open on the database, which would otherwise make the drop fail.
void PostgresCluster::DropDatabase(const std::string& name) {
  Query("postgres", "drop database if exists \"" + name + "\" with (force)");
}

void PostgresCluster::CreatePasswordRole(const std::string& role, const std::string& password) {
  // Roles outlive the test's database: one of an earlier run goes first.
  Query("postgres", "drop role if exists \"" + role + "\"");
  // pg_hba.conf demands a password from the role pxsecret alone, so the password is checked only
  // for a role of that name.
  Query("postgres", "create role \"" + role + "\" login password " + Quoted(password));
}

// Each call has a connection of its own: temporary tables and session settings do not last to the
// next call.
std::vector<std::vector<std::string>> PostgresCluster::Query(const std::string& database,
                                                             const std::string& sql) {
  PgConnection c(Uri(database));
  const PgResult r = c.ExecScript(sql);
  std::vector<std::vector<std::string>> rows;
  for (int row = 0; row < r.Rows(); ++row) {
    std::vector<std::string> values;
    for (int col = 0; col < r.Columns(); ++col)
      values.push_back(r.IsNull(row, col) ? "<null>" : r.Text(row, col));
    rows.push_back(std::move(values));
  }
  return rows;
}

// ---------------------------------------------------------------------------------------

void PostgresEnvironment::SetUp() {
  const char* skip = std::getenv("PX_TEST_SKIP_POSTGRES");
  try {
    // If the constructor throws, nothing is assigned and the pointer stays null, which
    // PostgresTest tests for. The skip variable counts only then: where the cluster starts, the
    // tests run even with it set.
    TheCluster() = std::make_unique<PostgresCluster>();
  } catch (const std::exception& e) {
    if (skip && std::string(skip) == "1") GTEST_SKIP() << e.what();
    FAIL() << e.what();
  }
}

void PostgresEnvironment::TearDown() {
  TheCluster().reset();
}

PostgresCluster* PostgresEnvironment::Cluster() {
  return TheCluster().get();
}

void PostgresTest::SetUp() {
  if (!PostgresEnvironment::Cluster()) GTEST_SKIP() << "no PostgreSQL cluster";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // For example, suite Pg/Registry with test Adds/0 gives pg_registry_adds_0. The cut at 60 stays
  // under PostgreSQL's limit of 63 bytes for a name.
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  database_ = ToLowerAscii(name.substr(0, 60));
  // Two long names can be equal after the cut, so a database left under this name goes first.
  Cluster().DropDatabase(database_);
  Cluster().CreateDatabase(database_);
}

void PostgresTest::TearDown() {
  // googletest calls TearDown even when SetUp skipped; database_ is empty then.
  if (!database_.empty() && PostgresEnvironment::Cluster()) Cluster().DropDatabase(database_);
}

}  // namespace px::test
