// A throwaway PostgreSQL cluster for the tests of the shared registry: initdb into a
// temporary folder, the server on a Unix socket in that folder only (no TCP port), stopped
// and deleted with the object. As root the server programs run as the "postgres" user (they
// refuse root); as anyone else, as that user.
//
// One cluster serves a whole test program (PostgresEnvironment); each test makes a database
// of its own. Without the server programs the tests fail, unless PX_TEST_SKIP_POSTGRES=1
// asks to skip them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace px::test {

class PostgresCluster {
 public:
  // Makes and starts the cluster; throws std::runtime_error saying what is missing or failed.
  PostgresCluster();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // A new, empty database; throws when it cannot be made.
  void CreateDatabase(const std::string& name);
  void DropDatabase(const std::string& name);
  // A libpq URI of the database for user (the superuser when empty).
  std::string Uri(const std::string& database, const std::string& user = "") const;
  // A role that logs in with a password only (the others need none on the socket).
  void CreatePasswordRole(const std::string& role, const std::string& password);

  // The server stopped (fast shutdown: connections are ended) and started again.
  void Stop();
  void Start();

  // Runs sql in database as the superuser; the rows, values as text (null as "<null>").
  std::vector<std::vector<std::string>> Query(const std::string& database, const std::string& sql);

 private:
  void RunAsOwner(const std::vector<std::string>& argv, const std::string& what);

  TempDir dir_;
  std::string bin_;   // the server programs' folder
  std::string root_;  // owned by the cluster's user: data/, sock/, server.log
  std::string user_;  // the account the server runs as; empty: ours
  std::string super_ = "pxtest";
  int port_ = 5432;  // names the socket file only
};

// The cluster of the test program: made before the first test, gone after the last.
class PostgresEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // Null when the tests are skipped.
  static PostgresCluster* Cluster();
};

// A fixture whose test has a database of its own (named after the test), dropped after it.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  PostgresCluster& Cluster() { return *PostgresEnvironment::Cluster(); }
  const std::string& Database() const { return database_; }
  std::string Uri() const { return PostgresEnvironment::Cluster()->Uri(database_); }
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    return Cluster().Query(database_, sql);
  }

 private:
  std::string database_;
};

}  // namespace px::test
