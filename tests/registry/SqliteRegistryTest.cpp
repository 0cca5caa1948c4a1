// The registry's lookups come from its in-memory route table; the file's own SQL is the
// reference they are held to after every write.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "registry/SqliteRegistry.h"

namespace px {

// Runs registrations, removals and failures against a registry on a real SQLite file and compares
// its lookups with direct queries of that file. After a step, ExpectSameAnswers asks the registry
// under test, a second one that has just opened the file, and the database itself, and all must
// agree. Steps are closures run in order, each working on the state the previous ones left.
// Further tests make registrations fail at different points, and let readers look things up while
// writers register and remove.
void PrintTo(const FeatureServerAddress& a, std::ostream* os) {
  *os << "{" << a.instance_guid << " " << a.url << " " << a.wsdl << " " << a.wsdl_service << " "
      << a.wsdl_port << "}";
}

namespace {

// Works over a connection of its own, past any registry that is open. Tests that change rows this
// way therefore open a registry afterwards. A failed ASSERT leaves only this function, not the
// calling test.
void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  // On success err is still null, which sqlite3_free accepts.
  sqlite3_free(err);
  sqlite3_close(db);
}

FeatureServerRegistration Reg(const std::string& instance, const std::string& type) {
  FeatureServerRegistration r;
  r.instance_guid = instance;
  r.type_guid = type;
  r.type_name = "type " + type;
  r.address.url = "http://fs/" + instance;
  r.address.wsdl = "http://fs/wsdl/" + instance;
  r.address.wsdl_service = "svc";
  r.address.wsdl_port = " 8080";  // an INTEGER column: stored as the number 8080
  return r;
}

class RegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<SqliteRegistry> OpenRegistry() {
    auto r = std::make_unique<SqliteRegistry>(path_, 100, log_);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(r->Open(), 0);
    return r;
  }

  // The route table of registry, and of a registry that reads the file afresh, answer as
  // the file's SQL does, for every name and instance given. Returns how many names found an
  // instance, so a sequence can show it is not comparing empty answers.
  int ExpectSameAnswers(SqliteRegistry& registry, const std::string& step) {
    SCOPED_TRACE(step);
    // Opened after the step, so its answers come from what was written to the file. If it agrees
    // with the SQL and the long-lived registry does not, the fault lies in how the table is
    // updated in memory.
    auto fresh = OpenRegistry();
    int found = 0;
    const auto names = registry.StructureNamesInDatabase();
    EXPECT_EQ(registry.StructureNames(), names);
    EXPECT_EQ(fresh->StructureNames(), names);
    // Adds the names now in the file to the fixed ones, so structures that only one test uses are
    // looked up too.
    std::set<std::string> probes(kProbeNames.begin(), kProbeNames.end());
    probes.insert(names.begin(), names.end());
    for (const auto& name : probes) {
      const auto sql = registry.FindByStructureInDatabase(name);
      EXPECT_EQ(registry.FindByStructure(name), sql) << "name '" << name << "'";
      EXPECT_EQ(fresh->FindByStructure(name), sql) << "name '" << name << "' read afresh";
      // Counts probes, not structures: "Orders" and "ORDERS" each count when both find an
      // instance.
      found += sql.empty() ? 0 : 1;
    }
    for (const auto& guid : kProbeInstances) {
      const auto sql = registry.FindByInstanceInDatabase(guid);
      EXPECT_EQ(registry.FindByInstance(guid), sql) << "instance '" << guid << "'";
      EXPECT_EQ(fresh->FindByInstance(guid), sql) << "instance '" << guid << "' read afresh";
    }
    return found;
  }

  // Spellings on which a table in memory and SQL could disagree: ASCII and Cyrillic case, spaces
  // at either end, texts that read as the same number such as "007", "07" and "7", and the LIKE
  // wildcards. As a pattern "_rders" would match "Orders". No expected answers are given here; the
  // database supplies them.
  const std::vector<std::string> kProbeNames = {"Orders",
                                                "ORDERS",
                                                "orders",
                                                "oRdErS",
                                                "Orders ",
                                                "Customers",
                                                "stock",
                                                "STOCK",
                                                "Zeta",
                                                "zeta",
                                                "007",
                                                "7",
                                                "07",
                                                "12",
                                                " 12 ",
                                                "1e20",
                                                "1E20",
                                                "2.50",
                                                "2.5",
                                                "or",
                                                "OR",
                                                "Заказы",
                                                "заказы",
                                                "ЗАКАЗЫ",
                                                "PX_FEATURE_SERVERS_LIST",
                                                "px_feature_servers_list",
                                                "SELF_2",
                                                "never registered",
                                                "",
                                                "%",
                                                "_rders"};
  // The same idea for instances: "10", "0010" and "1e1" are one number in three spellings, and
  // "{A1}" and "{a1}" differ only in case.
  const std::vector<std::string> kProbeInstances = {
      "{A1}", "{a1}", "{B2}",  "{b2}",  "007",   "7",    "07",     " 7", "7.0",  "10",
      "0010", "1e1",  "{OWN}", "{own}", "{Кир}", "{C3}", "{nope}", "",   "{A1} "};

  // Must stay ahead of path_, which is built from it; members are initialized in the order they
  // are declared.
  px::test::TempDir dir_;
  std::string path_ = (dir_.Path() / "Orvex.pxdb").string();
  px::test::TestLog log_;
};

// One step of a registry's life, run against the real file.
struct Step {
  std::string what;
  std::function<void(SqliteRegistry&)> run;
};

// The outer closure copies its arguments, because the step runs long after this function has
// returned. The registry gets the names through a callback rather than as a list, which lets a
// test make reading them fail.
std::function<void(SqliteRegistry&)> Register(FeatureServerRegistration reg,
                                              std::vector<std::string> names,
                                              RegistrationOutcome expected) {
  return [=](SqliteRegistry& r) { EXPECT_EQ(r.Register(reg, [&] { return names; }), expected); };
}

std::function<void(SqliteRegistry&)> Remove(std::string guid) {
  return [=](SqliteRegistry& r) { r.Remove(guid); };
}

// What the broker does when the instance serving a structure fails its call.
std::function<void(SqliteRegistry&)> EvictServerOf(std::string name) {
  // The server is looked up when the step runs, so the one evicted is whichever comes first at
  // that point in the sequence. The assertion leaves the closure before front() could be called on
  // an empty result.
  return [=](SqliteRegistry& r) {
    const auto a = r.FindByStructure(name);
    ASSERT_FALSE(a.empty()) << name;
    r.Remove(a.front().instance_guid);
  };
}

std::function<void(SqliteRegistry&)> Own(std::string guid, std::string name) {
  return [=](SqliteRegistry& r) { r.RegisterOwnStructure(guid, name); };
}

// The first registry is opened only to create the tables and is closed at once, so that the raw
// rows are in the file before the registry under test reads it.
TEST_F(RegistryTest, RouteTableAnswersAsTheDatabaseAfterEveryStep) {
  { OpenRegistry(); }
  // Rows no registration writes, present when the table is first read: a structure of a
  // later instance without a name, one without an instance, one whose name is a blob.
  RawExec(path_,
          "INSERT INTO FS_STRUCTURE VALUES ('{B2}', NULL), (NULL, 'orders'), ('{B2}', x'4f52')");
  auto registry = OpenRegistry();
  const auto R = RegistrationOutcome::kRegistered;
  // The order matters, as later steps remove or replace what earlier ones added. "{a1}" is
  // accepted next to "{A1}", so case tells instances apart, whereas the second "{A1}" is refused
  // although its type and names are new. A name given twice in one registration does not cause a
  // refusal.
  const std::vector<Step> steps = {
      {"B2 with names differing only in case",
       Register(Reg("{B2}", "{T1}"), {"Orders", "Customers", "orders"}, R)},
      {"A1, same type, a name twice",
       Register(Reg("{A1}", "{T1}"), {"ORDERS", "Stock", "Stock"}, R)},
      {"a1: an instance differing from A1 only in case",
       Register(Reg("{a1}", "{T2}"), {"orders", "Zeta"}, R)},
      {"an instance and names SQLite stores as numbers",
       Register(Reg("007", "{T2}"), {"007", "1e20", " 12 ", "Orders"}, R)},
      {"another number-like instance", Register(Reg("10", "{T3}"), {"oRDERS", "2.50"}, R)},
      {"the broker's own structure", Own("{OWN}", "PX_FEATURE_SERVERS_LIST")},
      {"own structure replaced", Own("{OWN}", "SELF_2")},
      {"A1 again: refused",
       Register(Reg("{A1}", "{T9}"), {"Other"}, RegistrationOutcome::kAlreadyRegistered)},
      {"no structures: refused",
       Register(Reg("{C3}", "{T1}"), {}, RegistrationOutcome::kNoStructures)},
      {"eviction of the server of ORDERS", EvictServerOf("ORDERS")},
      {"a1 removed", Remove("{a1}")},
      {"the own instance registered as a server",
       Register(Reg("{OWN}", "{T1}"), {"Orders", "Stock"}, R)},
      {"10 removed under another spelling", Remove("0010")},
      {"unknown instance removed", Remove("{nope}")},
      {"Cyrillic names are not folded", Register(Reg("{Кир}", "{T4}"), {"Заказы", "orders"}, R)},
      {"eviction of the server of stock", EvictServerOf("stock")},
      {"own structure back", Own("{OWN}", "PX_FEATURE_SERVERS_LIST")},
      {"the own instance removed", Remove("{OWN}")},
      {"B2 removed", Remove("{B2}")},
      {"B2 back", Register(Reg("{B2}", "{T1}"), {"Stock", "Zeta"}, R)},
  };
  int found = ExpectSameAnswers(*registry, "as opened");
  for (const auto& step : steps) {
    step.run(*registry);
    found += ExpectSameAnswers(*registry, step.what);
    // Once the answers differ, the later steps would mostly report the same difference again.
    if (HasFailure()) break;
  }
  // There are 21 comparisons, one as opened and one after each of the 20 steps, so this asks for
  // about five found names in each on average.
  EXPECT_GT(found, 100);

  // The order the SQL gives, spelled out once: the smallest GUID wins, numbers before texts,
  // upper case before lower case.
  RawExec(path_, "DELETE FROM FS_STRUCTURE; DELETE FROM FS_ADRESS");
  // The rows were deleted behind the old registry's back, so a new one is opened that reads the
  // emptied tables.
  registry = OpenRegistry();
  // Registered in exactly the reverse of the expected order, so answers in order of insertion
  // would fail. "9" has to come before "12", which holds for numbers but not for texts.
  for (const auto* guid : {"{b}", "{B}", "{A}", "12", "9"}) {
    registry->Register(Reg(guid, "{T}"), [] { return std::vector<std::string>{"x"}; });
  }
  EXPECT_EQ(registry->FindByStructure("X").at(0).instance_guid, "9");
  registry->Remove("9");
  EXPECT_EQ(registry->FindByStructure("X").at(0).instance_guid, "12");
  registry->Remove("12");
  EXPECT_EQ(registry->FindByStructure("X").at(0).instance_guid, "{A}");
  registry->Remove("{A}");
  EXPECT_EQ(registry->FindByStructure("X").at(0).instance_guid, "{B}");
  // Registered as " 8080"; the lookup gives back the number's spelling, without the space.
  EXPECT_EQ(registry->FindByInstance("{B}")->wsdl_port, "8080");
  ExpectSameAnswers(*registry, "order spelled out");
}

TEST_F(RegistryTest, FailedRegistrationsLeaveTheTableAsItWas) {
  auto registry = OpenRegistry();
  ASSERT_EQ(
      registry->Register(Reg("{A}", "{T}"), [] { return std::vector<std::string>{"Orders"}; }),
      RegistrationOutcome::kRegistered);
  const auto before_names = registry->StructureNames();
  const auto before_route = registry->FindByStructure("orders");
  ASSERT_FALSE(before_route.empty());
  // Run after each failure. It looks for traces of the failed registration under its name "Late"
  // and its instance "{0}", then compares with the file, where a row left behind would show as
  // well.
  auto unchanged = [&](const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(registry->StructureNames(), before_names);
    EXPECT_EQ(registry->FindByStructure("orders"), before_route);
    EXPECT_TRUE(registry->FindByStructure("Late").empty());
    EXPECT_FALSE(registry->FindByInstance("{0}"));
    ExpectSameAnswers(*registry, what);
  };

  // The structure list cannot be read.
  EXPECT_THROW(registry->Register(Reg("{0}", "{T}"),
                                  []() -> std::vector<std::string> {
                                    // Thrown from inside Register, which must let it through to
                                    // the caller with its type unchanged.
                                    throw std::runtime_error("not a document");
                                  }),
               std::runtime_error);
  unchanged("structure list throws");

  // The database refuses one insert after the address row was written.
  RawExec(path_,
          "CREATE TRIGGER refuse BEFORE INSERT ON FS_STRUCTURE WHEN NEW.NAME = 'Refused' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // RAISE(ABORT) undoes just the one insert and leaves the transaction open, so the rows written
  // before it disappear only if the registry rolls back itself. "Late" stands ahead of "Refused"
  // to be such a row.
  EXPECT_THROW(registry->Register(Reg("{0}", "{T}"),
                                  [] {
                                    return std::vector<std::string>{"Late", "Refused"};
                                  }),
               SqliteError);
  unchanged("insert refused");

  // Everything written, but the commit cannot happen: another connection is reading.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no lock. The SELECT takes a shared one, and the open transaction holds it
  // until the COMMIT below, so the registry can write its rows but not commit them.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM FS_TYPE;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  try {
    registry->Register(Reg("{0}", "{T}"), [] { return std::vector<std::string>{"Late"}; });
    ADD_FAILURE() << "the commit went through";
  } catch (const SqliteError& e) {
    // The low byte of an extended result code is the primary code, so variants of busy match too:
    // 517 & 0xff is 5, which is SQLITE_BUSY.
    EXPECT_EQ(e.Code() & 0xff, SQLITE_BUSY);
  }
  // Ends the read lock, which would otherwise go on blocking commits in the rest of the test.
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  unchanged("commit failed");

  // And the registry still takes writes afterwards.
  RawExec(path_, "DROP TRIGGER refuse");
  // The same instance that failed three times. A row left over from any of those attempts would
  // give kAlreadyRegistered here.
  EXPECT_EQ(registry->Register(Reg("{0}", "{T}"), [] { return std::vector<std::string>{"Late"}; }),
            RegistrationOutcome::kRegistered);
  EXPECT_EQ(registry->FindByStructure("LATE").at(0).instance_guid, "{0}");
  ExpectSameAnswers(*registry, "after the failures");
}

TEST_F(RegistryTest, LookupsDuringWritesSeeWholeRegistrationsAndTheirOwnWrites) {
  auto registry = OpenRegistry();
  registry->RegisterOwnStructure("{OWN}", "PX_FEATURE_SERVERS_LIST");
  // Stays registered for the whole test, so readers can insist that "SHARED" has a server at any
  // moment, even between a writer's Remove and its next Register.
  ASSERT_EQ(registry->Register(Reg("{Z-STAY}", "{T}"),
                               [] {
                                 return std::vector<std::string>{"Shared", "Stay"};
                               }),
            RegistrationOutcome::kRegistered);
  constexpr int kWriters = 2;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<long> lookups{0};

  auto writer = [&](int w) {
    for (int i = 0; i < kRounds; ++i) {
      // The instances repeat every five rounds: writer 0 uses "{W0-0}" in rounds 0, 5, 10 and so
      // on. Registering one again works only if its earlier removal was complete.
      const std::string guid = "{W" + std::to_string(w) + "-" + std::to_string(i % 5) + "}";
      const std::string own = "W" + std::to_string(w);
      ASSERT_EQ(registry->Register(Reg(guid, "{T" + own + "}"),
                                   [&] {
                                     return std::vector<std::string>{own, "shared"};
                                   }),
                RegistrationOutcome::kRegistered);
      // A lookup after the write returned sees it.
      const auto found = registry->FindByStructure(own);
      // Exactly one, because no other thread uses this name and the writer removed its previous
      // instance before going on.
      ASSERT_EQ(found.size(), 1u);
      ASSERT_EQ(found.front().instance_guid, guid);
      ASSERT_EQ(registry->FindByInstance(guid)->url, "http://fs/" + guid);
      registry->Remove(guid);
      ASSERT_TRUE(registry->FindByStructure(own).empty());
      ASSERT_FALSE(registry->FindByInstance(guid));
    }
  };
  // A failed assertion ends only the thread it is in, so the joins below still return.
  auto reader = [&] {
    while (!done.load()) {
      // "{Z-STAY}" sorts after every "{W…}" instance, so "shared" goes to a writer's instance
      // whenever one is registered; the address found is always a whole one.
      const auto serving = registry->FindByStructure("SHARED");
      ASSERT_FALSE(serving.empty());
      for (const auto& shared : serving) {
        // The URL is derived from the instance, so an address put together from two registrations
        // would not match.
        ASSERT_EQ(shared.url, "http://fs/" + shared.instance_guid);
        ASSERT_EQ(shared.wsdl_port, "8080");
      }
      for (const char* own : {"W0", "W1"}) {
        for (const auto& a : registry->FindByStructure(own)) {
          // The first three characters name the writer: "{W0-3}" gives "{W0". Finding nothing is
          // fine, as the writer may be between two rounds.
          ASSERT_EQ(a.instance_guid.substr(0, 3), std::string("{") + own);
        }
      }
      const auto names = registry->StructureNames();
      ASSERT_TRUE(std::is_sorted(names.begin(), names.end()));
      // A set drops repeats, so equal sizes mean that no name is listed twice, although several
      // instances register the shared one.
      ASSERT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
      ASSERT_EQ(registry->FindByInstance("{Z-STAY}")->url, "http://fs/{Z-STAY}");
      // Reached only after a full pass in which nothing failed, so the count checked at the end
      // shows that lookups really took place.
      lookups.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) threads.emplace_back(reader);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  // The writers are joined before done is set, which keeps the readers looking things up until the
  // last write is over.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(lookups.load(), 0);
  // The writers' own names are gone with their instances, and "Shared" has the spelling that
  // "{Z-STAY}" registered, not the writers' "shared".
  EXPECT_EQ(registry->StructureNames(),
            (std::vector<std::string>{"PX_FEATURE_SERVERS_LIST", "Shared", "Stay"}));
  ExpectSameAnswers(*registry, "after the storm");
}

}  // namespace
}  // namespace px
