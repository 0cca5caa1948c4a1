/*
 * Runs the connection pool against real ODBC connections and checks which slot a lend yields, how
 * the lent count moves, what a failed opening leaves behind and what happens when eight threads
 * compete for three slots. The fixture gives each test its own temporary folder, data link and
 * log, so no state passes from one test to the next. A test builds a pool, which opens its
 * connections during construction, and then compares its counts, slot states or log text with
 * fixed expectations. Lending is driven through TryLend, whose empty result means no slot is free,
 * and GiveBack.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DeskTestSupport.h"
#include "db/ConnectionPool.h"
#include "db/OdbcConnection.h"

namespace px::desk {

// GoogleTest finds this printer by argument-dependent lookup in the namespace that encloses the
// type, so it has to stay outside the unnamed namespace below.
void PrintTo(const ConnectionPool::SlotState& s, std::ostream* os) {
  *os << "{" << s.id << (s.free ? ", free}" : ", not free}");
}

namespace {

using SlotState = ConnectionPool::SlotState;

// A pool of real SQLite connections reached through an MSDASQL data-link file.
class ConnectionPoolTest : public ::testing::Test {
 protected:
  // The link names a database inside db_folder_, so that folder has to exist before a connection
  // is opened: SQLite creates a missing file but not a missing folder.
  ConnectionPoolTest() {
    std::filesystem::create_directory(db_folder_);
    std::filesystem::create_directory(log_folder_);
    test::WriteSqliteDataLink(udl_, db_folder_ + "/registry.db");
  }

  // Declared first because the paths below are built from it, and members are initialized in
  // declaration order.
  test::TempFolder folder_;
  const std::string db_folder_ = folder_ / "db";
  const std::string log_folder_ = folder_ / "logs";
  const std::string udl_ = folder_ / "MSSQL.udl";
  px::test::TestLog log_;
};

struct LendStep {
  char action;  // 'L' lend, 'B' give back
  int id;       // the slot expected from a lend (-1: none), or the slot given back
  // The expected LentCount() once this step is done, also when the step lends nothing or its
  // return is ignored.
  int lent_after;
};

struct LendCase {
  const char* name;
  int size;
  std::vector<LendStep> steps;
};

void PrintTo(const LendCase& c, std::ostream* os) {
  *os << c.name;
}

class LendingOrderTest : public ConnectionPoolTest,
                         public ::testing::WithParamInterface<LendCase> {};

TEST_P(LendingOrderTest, LowestFreeSlotFirst) {
  const LendCase& c = GetParam();
  ConnectionPool pool({udl_, "", "", ""}, c.size, OdbcConnectionOpener(), log_);
  // Stops here on a shortfall, since each expected slot number below assumes that all the slots
  // opened.
  ASSERT_EQ(pool.UsableCount(), c.size);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const LendStep& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.action == 'L') {
      EXPECT_EQ(pool.TryLend().value_or(-1), step.id);
    } else {
      pool.GiveBack(step.id);
    }
    EXPECT_EQ(pool.LentCount(), step.lent_after);
  }
}

// In ReturnsInEitherOrder slots 2 and 0 come back in that order, yet the next lend gives 0, so the
// lowest number wins and not the latest return. In StrayReturnsIgnored the count stays at 1 when
// the unlent slot 1 is returned, drops to 0 for slot 0, and stays 0 for the repeated return and
// for the out-of-range 7 and -1.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LendingOrderTest,
    ::testing::Values(
        LendCase{"FillThenNone",
                 3,
                 {{'L', 0, 1}, {'L', 1, 2}, {'L', 2, 3}, {'L', -1, 3}, {'B', 1, 2}, {'L', 1, 3}}},
        LendCase{"ReturnsInEitherOrder",
                 3,
                 {{'L', 0, 1},
                  {'L', 1, 2},
                  {'L', 2, 3},
                  {'B', 2, 2},
                  {'B', 0, 1},
                  {'L', 0, 2},
                  {'L', 2, 3},
                  {'B', 0, 2},
                  {'B', 2, 1},
                  {'L', 0, 2}}},
        LendCase{"StrayReturnsIgnored",
                 2,
                 {{'L', 0, 1},
                  {'B', 1, 1},
                  {'B', 0, 0},
                  {'B', 0, 0},
                  {'B', 7, 0},
                  {'B', -1, 0},
                  {'L', 0, 1},
                  {'L', 1, 2},
                  {'L', -1, 2}}}),
    [](const ::testing::TestParamInfo<LendCase>& info) { return std::string(info.param.name); });

struct SizeCase {
  int requested;
  int slots;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.requested << " slots asked for";
}

class PoolSizeTest : public ConnectionPoolTest, public ::testing::WithParamInterface<SizeCase> {};

// Requests of 0 and -3 both end up with ten slots, while 1 and 4 are taken as given. Lending until
// nothing is left proves that the slots can really be used, not just counted.
TEST_P(PoolSizeTest, BelowOneGivesTen) {
  ConnectionPool pool({udl_, "", "", ""}, GetParam().requested, OdbcConnectionOpener(), log_);
  EXPECT_EQ(pool.Count(), GetParam().slots);
  EXPECT_EQ(pool.UsableCount(), GetParam().slots);
  for (int i = 0; i < GetParam().slots; ++i) EXPECT_EQ(pool.TryLend().value_or(-1), i);
  EXPECT_FALSE(pool.TryLend().has_value());
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolSizeTest,
                         ::testing::Values(SizeCase{0, 10}, SizeCase{-3, 10}, SizeCase{1, 1},
                                           SizeCase{4, 4}));

TEST_F(ConnectionPoolTest, ThirdOfFiveFailingStopsTheFilling) {
  // The database folder disappears once two connections are open, so the SQLite driver
  // really fails to open the third.
  int opened = 0;
  ConnectionOpener real = OdbcConnectionOpener();
  ConnectionOpener opener = [&](const ConnectionParams& params) {
    auto connection = real(params);
    // Counts only openings that succeeded, because a throw from real() leaves before the
    // increment. The rename therefore happens after the second connection and before the third
    // attempt.
    if (++opened == 2) std::filesystem::rename(db_folder_, db_folder_ + ".gone");
    return connection;
  };
  ConnectionPool pool({udl_, "", "", ""}, 5, opener, log_);

  EXPECT_EQ(opened, 2);
  EXPECT_EQ(pool.UsableCount(), 2);
  // The failed slot is marked -1, and the two after it keep id 0 because they were never tried.
  // Those zeros do not refer to slot 0; the false flag is what keeps them from being lent.
  EXPECT_EQ(pool.Slots(),
            (std::vector<SlotState>{{0, true}, {1, true}, {-1, false}, {0, false}, {0, false}}));
  EXPECT_EQ(pool.Connection(2), nullptr);
  EXPECT_EQ(pool.Connection(3), nullptr);
  const std::string log = log_.Text();
  EXPECT_EQ(test::CountOf(log, test::ErrorReport("DB pooling", "Create MS SQL connection")), 1)
      << log;

  EXPECT_EQ(pool.TryLend().value_or(-1), 0);
  EXPECT_EQ(pool.TryLend().value_or(-1), 1);
  EXPECT_FALSE(pool.TryLend().has_value());
  pool.GiveBack(2);  // the failed slot never becomes free
  EXPECT_FALSE(pool.TryLend().has_value());
  EXPECT_EQ(pool.LentCount(), 2);
  pool.GiveBack(1);
  EXPECT_EQ(pool.TryLend().value_or(-1), 1);
}

TEST_F(ConnectionPoolTest, MissingDataLinkLeavesNoUsableSlot) {
  ConnectionPool pool({folder_ / "none.udl", "", "", ""}, 3, OdbcConnectionOpener(), log_);
  EXPECT_EQ(pool.UsableCount(), 0);
  EXPECT_EQ(pool.Slots(), (std::vector<SlotState>{{-1, false}, {0, false}, {0, false}}));
  EXPECT_FALSE(pool.TryLend().has_value());
  const std::string log = log_.Text();
  // One report for three requested slots: the first failure ends the filling, so the same error is
  // not logged again for the others.
  EXPECT_EQ(test::CountOf(log, test::ErrorReport("DB pooling", "Create MS SQL connection")), 1);
  EXPECT_NE(log.find("none.udl\" cannot be read"), std::string::npos) << log;
}

TEST_F(ConnectionPoolTest, UnreachableSqlServerIsReportedWithoutItsPassword) {
  // Nothing listens on port 1 of the loopback: FreeTDS's own connect fails.
  test::WriteDataLink(udl_, {"[oledb]",
                             "Provider=SQLOLEDB.1;Password=\"Sekr;1t\";User ID=sa;Initial "
                             "Catalog=ORVEX_PLEXA_SERVER_v1_0;Data Source=127.0.0.1,1"});
  ConnectionPool pool({udl_, "ORVEX_PLEXA_SERVER_v1_0", "", ""}, 2, OdbcConnectionOpener(), log_);
  EXPECT_EQ(pool.UsableCount(), 0);
  const std::string log = log_.Text();
  EXPECT_EQ(test::CountOf(log, test::ErrorReport("DB pooling", "Create MS SQL connection")), 1);
  EXPECT_NE(log.find("> Message: The ODBC connection cannot be opened: [08S01] [FreeTDS]"),
            std::string::npos)
      << log;
  // Looks for the part before the semicolon, so a password cut short at that character would be
  // caught as well.
  EXPECT_EQ(log.find("Sekr"), std::string::npos) << log;
}

TEST_F(ConnectionPoolTest, EmptyPathMeansMssqlUdlInTheCurrentFolder) {
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is changed only while the pool is
  // constructed and put back before the checks.
  std::filesystem::current_path(folder_.Path());
  ConnectionPool pool({"", "", "", ""}, 1, OdbcConnectionOpener(), log_);
  std::filesystem::current_path(previous);
  EXPECT_EQ(pool.UdlPath(), "MSSQL.udl");
  EXPECT_EQ(pool.UsableCount(), 1);
}

TEST_F(ConnectionPoolTest, ManyThreadsKeepTheCountsAndNeverShareASlot) {
  test::CreateRegistryTables(udl_);
  constexpr int kSlots = 3;
  ConnectionPool pool({udl_, "", "", ""}, kSlots, OdbcConnectionOpener(), log_);
  ASSERT_EQ(pool.UsableCount(), kSlots);
  std::atomic<int> users[kSlots] = {};
  std::atomic<int> collisions{0}, lends{0}, most_lent{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 150; ++round) {
        std::optional<int> id;
        while (!(id = pool.TryLend())) std::this_thread::yield();
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // holds the same slot at this moment.
        if (users[*id].fetch_add(1) != 0) ++collisions;
        const int lent = pool.LentCount();
        // Raises the shared maximum without a lock. A failed exchange reloads seen: with lent 3
        // and seen 1, if another thread stores 2 first, the loop retries against 2, and it stops
        // once seen is 3 or more.
        for (int seen = most_lent; lent > seen && !most_lent.compare_exchange_weak(seen, lent);) {
        }
        if (round % 10 == 0) {
          // Real work on the borrowed connection, now and then.
          auto query = pool.Connection(*id)->CreateQuery();
          query->SetSql("SELECT COUNT(*) AS N FROM FS_TYPE WHERE NAME = :NAME");
          query->SetParam("NAME", "t" + std::to_string(t));
          query->Open();
          if (query->FieldText("N") != "0") ++collisions;
        }
        // Must come before GiveBack: once the slot is free, another thread may borrow it and would
        // count a false collision if this user were still registered.
        users[*id].fetch_sub(1);
        pool.GiveBack(*id);
        ++lends;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(collisions, 0);
  EXPECT_EQ(lends, 8 * 150);
  // An upper bound only, since the scheduler does not guarantee that three loans ever overlap.
  EXPECT_LE(most_lent, kSlots);
  EXPECT_EQ(pool.LentCount(), 0);
  EXPECT_EQ(pool.Slots(), (std::vector<SlotState>{{0, true}, {1, true}, {2, true}}));
}

}  // namespace
}  // namespace px::desk
