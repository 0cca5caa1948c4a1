// The shared registry on a real PostgreSQL cluster of the test program's own: the tables it
// makes, the answers it gives next to the SQLite file's, what two registries on one database
// (two brokers) see of each other's writes, and what happens while the database is away.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PostgresCluster.h"
#include "TestSupport.h"
#include "datapacket/DataPacket.h"
#include "db/PgConnection.h"
#include "registry/PostgresRegistry.h"
#include "registry/SqliteRegistry.h"

namespace px {

void PrintTo(const FeatureServerAddress& a, std::ostream* os) {
  *os << "{" << a.instance_guid << " " << a.url << " " << a.wsdl << " " << a.wsdl_service << " "
      << a.wsdl_port << "}";
}

namespace {

using test::PostgresTest;
using test::WaitUntil;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

const auto kRegistered = RegistrationOutcome::kRegistered;

FeatureServerRegistration Reg(const std::string& instance, const std::string& type,
                              const std::string& type_name = "") {
  FeatureServerRegistration r;
  r.instance_guid = instance;
  r.type_guid = type;
  r.type_name = type_name.empty() ? "type " + type : type_name;
  r.address.url = "http://fs/" + instance;
  r.address.wsdl = "http://fs/wsdl/" + instance;
  r.address.wsdl_service = "svc";
  r.address.wsdl_port = "IStructuresInfoPort";
  return r;
}

// Quick retries, so that a test of the database's return takes a moment.
PostgresRegistryOptions QuickOptions() {
  PostgresRegistryOptions o;
  o.first_retry = 20ms;
  o.longest_retry = 200ms;
  o.ping_interval = 200ms;
  return o;
}

// The broker's own structure lists its rows by structure name; rows of one name come in the
// order of their instances' GUIDs from PostgreSQL, in the order they were written from SQLite.
DataSet TiesByInstance(DataSet table) {
  const int name = table.FindField("STRUCTURE_NAME"), guid = table.FindField("FS_GUID");
  std::stable_sort(table.Rows.begin(), table.Rows.end(), [&](const DataRow& a, const DataRow& b) {
    return std::make_pair(a[name].Bytes(), a[guid].Bytes()) <
           std::make_pair(b[name].Bytes(), b[guid].Bytes());
  });
  return table;
}

class PostgresRegistryTest : public PostgresTest {
 protected:
  std::unique_ptr<PostgresRegistry> OpenRegistry() {
    auto r = std::make_unique<PostgresRegistry>(Uri(), log_, QuickOptions());
    EXPECT_EQ(r->Open(), 0) << log_.Text();
    return r;
  }
  test::TestLog log_{"pg_registry"};
};

TEST_F(PostgresRegistryTest, TablesAreMadeOnceAndTablesThatExistAreKept) {
  auto first = OpenRegistry();
  EXPECT_EQ(Query("select table_name, column_name, data_type, collation_name from "
                  "information_schema.columns where table_schema = current_schema() order by "
                  "table_name, ordinal_position"),
            (Rows{{"fs_adress", "guid", "text", "C"},
                  {"fs_adress", "url", "text", "C"},
                  {"fs_adress", "wsdl", "text", "C"},
                  {"fs_adress", "wsdl_service", "text", "C"},
                  {"fs_adress", "wsdl_port", "text", "C"},
                  {"fs_adress", "type_guid", "text", "C"},
                  {"fs_structure", "guid", "text", "C"},
                  {"fs_structure", "name", "text", "C"},
                  {"fs_type", "guid", "text", "C"},
                  {"fs_type", "name", "text", "C"}}));
  EXPECT_EQ(Query("select tablename, indexname from pg_indexes where schemaname = "
                  "current_schema() order by indexname"),
            (Rows{{"fs_adress", "fs_adress_pkey"},
                  {"fs_structure", "fs_structure_guid"},
                  {"fs_type", "fs_type_pkey"}}));
  ASSERT_EQ(first->Register(Reg("{A1}", "{T1}"), [] { return std::vector<std::string>{"S"}; }),
            kRegistered);
  first.reset();

  // A table that went missing is made again; the others keep their rows.
  Query("drop table FS_ADRESS");
  auto again = OpenRegistry();
  EXPECT_EQ(Query("select GUID, NAME from FS_TYPE"), (Rows{{"{T1}", "type {T1}"}}));
  EXPECT_EQ(Query("select GUID, NAME from FS_STRUCTURE"), (Rows{{"{A1}", "S"}}));
  EXPECT_EQ(Query("select count(*) from FS_ADRESS"), (Rows{{"0"}}));
  EXPECT_EQ(again->FullReloads(), 1u);
}

// Every answer of the registry next to the SQLite file's after the same steps: the route
// table's lookups, the structures list, the data packet of PX_FEATURE_SERVERS_LIST, the
// outcome of each registration. (SQLite's numeric column affinity turns texts such as "007"
// into numbers; PostgreSQL keeps every text as it came, so the steps use GUIDs and names
// that are not numbers, as real ones are not.)
TEST_F(PostgresRegistryTest, AnswersAsTheSqliteFileAfterEveryStep) {
  test::TempDir dir;
  SqliteRegistry sqlite((dir.Path() / "Orvex.pxdb").string(), 100, log_);
  ASSERT_EQ(sqlite.Open(), 0);
  auto pg = OpenRegistry();

  struct Step {
    std::string what;
    std::function<void(FeatureServerRegistry&)> run;
  };
  const auto register_ = [](FeatureServerRegistration reg, std::vector<std::string> names,
                            RegistrationOutcome expected) {
    return [=](FeatureServerRegistry& r) {
      EXPECT_EQ(r.Register(reg, [&] { return names; }), expected);
    };
  };
  const auto remove = [](std::string guid) {
    return [=](FeatureServerRegistry& r) { r.Remove(guid); };
  };
  const auto evict_server_of = [](std::string name) {
    return [=](FeatureServerRegistry& r) {
      const auto a = r.FindByStructure(name);
      ASSERT_FALSE(a.empty()) << name;
      r.Remove(a.front().instance_guid);
    };
  };
  const auto own = [](std::string guid, std::string name) {
    return [=](FeatureServerRegistry& r) { r.RegisterOwnStructure(guid, name); };
  };
  FeatureServerRegistration url_only = Reg("{U5}", "{T5}");
  url_only.address.wsdl = url_only.address.wsdl_service = url_only.address.wsdl_port = "";
  const std::vector<Step> steps = {
      {"the broker's own structure", own("{OWN}", "PX_FEATURE_SERVERS_LIST")},
      {"A1 with names differing only in case",
       register_(Reg("{A1}", "{T1}"), {"Orders", "Customers", "orders"}, kRegistered)},
      {"B2, same type under another name, a name twice",
       register_(Reg("{B2}", "{T1}", "other name"), {"ORDERS", "Stock", "Stock"}, kRegistered)},
      {"b2: an instance differing from B2 only in case",
       register_(Reg("{b2}", "{T2}"), {"orders", "Zeta", ""}, kRegistered)},
      {"a URL only", register_(url_only, {"Stock", "Заказы"}, kRegistered)},
      {"A1 again: refused",
       register_(Reg("{A1}", "{T9}"), {"Other"}, RegistrationOutcome::kAlreadyRegistered)},
      {"no structures: refused",
       register_(Reg("{C3}", "{T3}"), {}, RegistrationOutcome::kNoStructures)},
      {"own structure replaced", own("{OWN}", "SELF_2")},
      {"eviction of the server of ORDERS", evict_server_of("ORDERS")},
      {"b2 removed", remove("{b2}")},
      {"unknown instance removed", remove("{nope}")},
      {"Cyrillic names are not folded",
       register_(Reg("{Кир}", "{T4}"), {"Заказы", "ЗАКАЗЫ", "orders"}, kRegistered)},
      {"eviction of the server of stock", evict_server_of("stock")},
      {"own structure back", own("{OWN}", "PX_FEATURE_SERVERS_LIST")},
      {"B2 back", register_(Reg("{B2}", "{T1}"), {"Stock", "Zeta"}, kRegistered)},
  };
  const std::vector<std::string> names = {"Orders",  "ORDERS", "orders", "Customers",
                                          "Stock",   "stock",  "Zeta",   "Other",
                                          "Заказы",  "заказы", "ЗАКАЗЫ", "",
                                          "SELF_2",  "%",      "_rders", "PX_FEATURE_SERVERS_LIST",
                                          "Orders ", "never"};
  const std::vector<std::string> instances = {"{A1}",  "{a1}",  "{B2}", "{b2}",  "{U5}",  "{C3}",
                                              "{OWN}", "{Кир}", "",     "{A1} ", "{nope}"};
  int found = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run(sqlite);
    step.run(*pg);
    EXPECT_EQ(pg->StructureNames(), sqlite.StructureNames());
    for (const auto& name : names) {
      EXPECT_EQ(pg->FindByStructure(name), sqlite.FindByStructure(name)) << "'" << name << "'";
      found += sqlite.FindByStructure(name).empty() ? 0 : 1;
    }
    for (const auto& guid : instances)
      EXPECT_EQ(pg->FindByInstance(guid), sqlite.FindByInstance(guid)) << "'" << guid << "'";
    EXPECT_EQ(DataSetToXML(pg->StructureTable(), true, false),
              DataSetToXML(TiesByInstance(sqlite.StructureTable()), true, false));
    if (HasFailure()) break;
  }
  EXPECT_GT(found, 50);
  // A refused registration left nothing behind.
  EXPECT_EQ(Query("select count(*) from FS_TYPE where GUID in ('{T3}', '{T9}')"), (Rows{{"0"}}));
}

// Two registries on one database stand for two brokers: each sees the other's writes
// without being told through anything but the database, and its own at once.
TEST_F(PostgresRegistryTest, WritesOfOneRegistryReachTheOther) {
  auto a = OpenRegistry();
  auto b = OpenRegistry();
  ASSERT_EQ(a->Register(Reg("{A1}", "{T1}"), [] { return std::vector<std::string>{"Orders"}; }),
            kRegistered);
  // The writer's own table has it when the call returns.
  ASSERT_EQ(a->FindByStructure("orders").size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return b->FindByStructure("ORDERS").size() == 1; }));
  EXPECT_EQ(b->FindByInstance("{A1}"), a->FindByInstance("{A1}"));
  EXPECT_EQ(b->StructureNames(), (std::vector<std::string>{"Orders"}));

  // A removal (an eviction is one) at the other.
  b->Remove("{A1}");
  EXPECT_TRUE(b->FindByStructure("Orders").empty());
  EXPECT_TRUE(WaitUntil([&] { return a->FindByStructure("Orders").empty(); }));
  EXPECT_TRUE(a->StructureNames().empty());

  // Rows written by hand reach both once anyone says so with an empty notification.
  Query(
      "insert into FS_ADRESS values ('{H}', 'http://h/', '', '', '', '{T}'); insert into "
      "FS_STRUCTURE values ('{H}', 'Hand'); notify px_registry");
  EXPECT_TRUE(WaitUntil([&] { return a->FindByStructure("hand").size() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return b->FindByStructure("hand").size() == 1; }));
}

TEST_F(PostgresRegistryTest, OverlappingRegistrationsOfOneInstanceAreAcceptedOnce) {
  auto a = OpenRegistry();
  auto b = OpenRegistry();
  constexpr int kInstances = 40;
  std::atomic<int> registered{0}, refused{0}, failed{0};
  std::barrier both(2);
  auto run = [&](PostgresRegistry& r) {
    for (int i = 0; i < kInstances; ++i) {
      both.arrive_and_wait();  // both start on instance i together
      try {
        const auto outcome = r.Register(Reg("{I" + std::to_string(i) + "}", "{T}"), [] {
          return std::vector<std::string>{"S1", "S2"};
        });
        (outcome == kRegistered ? registered : refused) += 1;
      } catch (const std::exception&) {
        ++failed;
      }
    }
  };
  std::thread ta([&] { run(*a); }), tb([&] { run(*b); });
  ta.join();
  tb.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(registered.load(), kInstances);
  EXPECT_EQ(refused.load(), kInstances);
  EXPECT_EQ(Query("select count(*), count(distinct GUID) from FS_ADRESS"),
            (Rows{{std::to_string(kInstances), std::to_string(kInstances)}}));
  EXPECT_EQ(Query("select count(*) from FS_STRUCTURE"), (Rows{{std::to_string(2 * kInstances)}}));
  EXPECT_TRUE(WaitUntil([&] { return a->FindByStructure("S1").size() == kInstances; }));
  EXPECT_TRUE(WaitUntil([&] { return b->FindByStructure("S2").size() == kInstances; }));
}

// A removal whose last statement fails leaves every row it had deleted in place.
TEST_F(PostgresRegistryTest, RemovalIsOneTransaction) {
  auto r = OpenRegistry();
  ASSERT_EQ(r->Register(Reg("{A1}", "{T1}"), [] { return std::vector<std::string>{"S"}; }),
            kRegistered);
  Query(
      "create function refuse() returns trigger language plpgsql as $$ begin raise exception "
      "'types stay'; end $$; create trigger keep_types before delete on FS_TYPE for each row "
      "execute function refuse()");
  EXPECT_THROW(r->Remove("{A1}"), PgError);
  EXPECT_EQ(Query("select (select count(*) from FS_ADRESS), (select count(*) from FS_STRUCTURE)"),
            (Rows{{"1", "1"}}));
  EXPECT_EQ(r->FindByStructure("S").size(), 1u);
}

// A feature server that failed many calls at once is evicted by each of them: only the first
// removal changes anything, and only it may make every broker read the registry again.
TEST_F(PostgresRegistryTest, RemovingAnInstanceThatIsGoneTellsNoBroker) {
  auto r = OpenRegistry();
  ASSERT_EQ(r->Register(Reg("{A1}", "{T1}"), [] { return std::vector<std::string>{"S"}; }),
            kRegistered);
  PgConnection listener(Uri());
  listener.Exec("LISTEN px_registry");
  r->Remove("{A1}");
  r->Remove("{A1}");
  r->Remove("{NEVER}");
  ASSERT_EQ(r->Register(Reg("{B1}", "{T1}"), [] { return std::vector<std::string>{"S"}; }),
            kRegistered);
  // Notifications come in the order their transactions committed.
  std::vector<std::string> told;
  ASSERT_TRUE(WaitUntil([&] {
    listener.ConsumeInput();
    while (auto n = listener.NextNotification()) told.push_back(n->payload);
    return !told.empty() && told.back() == "{B1}";
  }));
  EXPECT_EQ(told, (std::vector<std::string>{"{A1}", "{B1}"}));
}

// While the database is away the table answers as before and writes fail; once it is back
// the registry reconnects by itself, and a write goes through again.
TEST_F(PostgresRegistryTest, TheDatabaseAwayAndBack) {
  auto r = OpenRegistry();
  ASSERT_EQ(r->Register(Reg("{A1}", "{T1}"), [] { return std::vector<std::string>{"S"}; }),
            kRegistered);
  const auto before = r->FindByStructure("S");
  ASSERT_TRUE(r->Answers());

  Cluster().Stop();
  EXPECT_TRUE(WaitUntil([&] { return !r->Answers(); }));
  EXPECT_EQ(r->FindByStructure("S"), before);
  EXPECT_EQ(r->StructureNames(), (std::vector<std::string>{"S"}));
  EXPECT_THROW(r->Register(Reg("{B2}", "{T1}"), [] { return std::vector<std::string>{"S"}; }),
               PgError);
  EXPECT_THROW(r->Remove("{A1}"), PgError);
  EXPECT_EQ(r->FindByStructure("S"), before);

  Cluster().Start();
  EXPECT_TRUE(WaitUntil([&] { return r->Answers(); }));
  EXPECT_EQ(r->Register(Reg("{B2}", "{T1}"), [] { return std::vector<std::string>{"S"}; }),
            kRegistered);
  EXPECT_EQ(r->FindByStructure("S").size(), 2u);
  const std::string text = log_.Text();
  EXPECT_NE(text.find("> Action: Registry database " + MaskedConnectionText(Uri())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("answers again; the route table was read anew"), std::string::npos) << text;
}

// What changed while a broker was not listening reaches it when it is back: it reads the
// whole table again, notified or not.
TEST_F(PostgresRegistryTest, AfterALostConnectionTheWholeTableIsReadAgain) {
  auto r = OpenRegistry();
  const auto reloads = r->FullReloads();
  Query(
      "insert into FS_ADRESS values ('{H}', 'http://h/', '', '', '', '{T}'); insert into "
      "FS_STRUCTURE values ('{H}', 'Unannounced')");
  Query(
      "select pg_terminate_backend(pid) from pg_stat_activity where datname = "
      "current_database() and pid <> pg_backend_pid()");
  EXPECT_TRUE(WaitUntil([&] { return r->FindByStructure("unannounced").size() == 1; }));
  EXPECT_GT(r->FullReloads(), reloads);
  // The command connection is made again too.
  EXPECT_EQ(r->Register(Reg("{A1}", "{T1}"), [] { return std::vector<std::string>{"S"}; }),
            kRegistered);
}

// The password of a connection text: never in what is shown or logged, also when the
// database refuses it; it is used for logging in, and so is a password file.
TEST(MaskedConnectionText, NoPasswordIsLeft) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://px:s3cret@db:5432/px", "postgresql://px:***@db:5432/px"},
      {"postgres://px:s3cret@db/px?sslmode=require", "postgres://px:***@db/px?sslmode=require"},
      {"postgresql://px@db/px?password=s3cret&sslmode=require",
       "postgresql://px@db/px?password=***&sslmode=require"},
      {"postgresql://px:p%40ss@db/px", "postgresql://px:***@db/px"},
      {"postgresql://px@db/px", "postgresql://px@db/px"},
      {"postgresql:///px?host=/run/postgresql", "postgresql:///px?host=/run/postgresql"},
      {"host=db dbname=px user=px password=s3cret", "host=db dbname=px user=px password=***"},
      {"host=db password = 'se cr\\'et' user=px", "host=db password = *** user=px"},
      {"password=s3cret", "password=***"},
      {"dbname=s3cret-db password=s3cret", "dbname=***-db password=***"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(MaskedConnectionText(text), shown) << text;
}

TEST_F(PostgresRegistryTest, APasswordLogsInAndIsNeverLogged) {
  const std::string password = "Pw-7c1e9a";
  Cluster().CreatePasswordRole("pxsecret", password);
  Query("grant all on schema public to pxsecret");
  std::string uri = Cluster().Uri(Database(), "pxsecret");
  const std::string with_password =
      "postgresql://pxsecret:" + password + "@" + uri.substr(uri.find("@") + 1);
  {
    PostgresRegistry r(with_password, log_, QuickOptions());
    EXPECT_EQ(r.Open(), 0) << log_.Text();
    EXPECT_EQ(r.ShownName().find(password), std::string::npos);
  }
  {
    PostgresRegistry wrong(
        "postgresql://pxsecret:Wrong-" + password + "@" + uri.substr(uri.find("@") + 1), log_,
        QuickOptions());
    EXPECT_EQ(wrong.Open(), 100);
    EXPECT_NE(wrong.OpenProblem().find("password authentication failed"), std::string::npos)
        << wrong.OpenProblem();
  }
  {
    test::TempDir dir;
    const std::string file = dir / "pgpass";
    std::ofstream(file) << "*:*:*:pxsecret:" << password << "\n";
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::setenv("PGPASSFILE", file.c_str(), 1);
    PostgresRegistry from_file(uri, log_, QuickOptions());
    EXPECT_EQ(from_file.Open(), 0) << log_.Text();
    ::unsetenv("PGPASSFILE");
  }
  const std::string text = log_.Text();
  EXPECT_NE(text.find("Путь к базе данных: postgresql://pxsecret:***@"), std::string::npos) << text;
  EXPECT_EQ(text.find(password), std::string::npos) << text;
}

}  // namespace
}  // namespace px

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new px::test::PostgresEnvironment);
  return RUN_ALL_TESTS();
}
