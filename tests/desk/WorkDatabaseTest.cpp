/*
 * Runs WorkDatabase against a real ConnectionPool whose connections reach an SQLite file through
 * ODBC. The fixture prepares the data-link file and the registry tables; a test then builds its
 * own pool and hands WorkDatabase a context pointing at that pool and at the log they share.
 * Outcomes are read from the return code (0 for a connection, 1 for none), from the pool's count
 * of lent slots and from the log's text. A borrowed slot goes back when the WorkDatabase is
 * destroyed, so inner blocks and unique_ptr resets mark the moment of return, and the pool has to
 * outlive its borrowers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DeskTestSupport.h"
#include "db/OdbcConnection.h"
#include "db/WorkDatabase.h"

namespace px::desk {
namespace {

using namespace std::chrono_literals;

// Counted in the log for two purposes: the first occurrence tells a test that a request has found
// the pool full and is waiting, and a final count of 1 shows that repeated tries did not repeat
// the warning.
const std::string kOverflow = "[WARNING] Overflow connection count for the pool";

class WorkDatabaseTest : public ::testing::Test {
 protected:
  WorkDatabaseTest() {
    std::filesystem::create_directory(log_folder_);
    // The data-link file has to exist before the tables are created, because CreateRegistryTables
    // opens its connection through it.
    test::WriteSqliteDataLink(udl_, folder_ / "registry.db");
    test::CreateRegistryTables(udl_);
  }

  // The wait is the longest time BorrowConnection may spend on a full pool. The context keeps a
  // plain pointer to the pool and owns nothing of it.
  WorkDatabaseContext PoolContext(ConnectionPool& pool, std::chrono::milliseconds wait) {
    return WorkDatabaseContext{&pool, pool.Count(), wait, OdbcConnectionOpener(), &log_.Get()};
  }

  // Declared first because the two paths below are computed from it, and members are initialised
  // in declaration order.
  test::TempFolder folder_;
  const std::string log_folder_ = folder_ / "logs";
  const std::string udl_ = folder_ / "MSSQL.udl";
  px::test::TestLog log_;
};

TEST_F(WorkDatabaseTest, PoolModeHoldsASlotWithItsQueriesAndGivesItBack) {
  ConnectionPool pool({udl_, "", "", ""}, 2, OdbcConnectionOpener(), log_);
  {
    // The block ends this object's life before the pool's, so that the count after it shows the
    // slot returned by the destructor.
    WorkDatabase work(PoolContext(pool, 1s));
    ASSERT_EQ(work.BorrowConnection(), 0);
    EXPECT_EQ(work.Id(), 0);
    EXPECT_FALSE(work.InCheckMode());
    EXPECT_EQ(work.HeldConnection(), pool.Connection(0));
    EXPECT_EQ(pool.LentCount(), 1);
    // The three table queries come with their SELECT already set, which is why FsType can be
    // opened below without a SetSql.
    EXPECT_EQ(work.FsType().Sql(), " SELECT * FROM FS_TYPE ");
    EXPECT_EQ(work.FsAdress().Sql(), " SELECT * FROM FS_ADRESS ");
    EXPECT_EQ(work.FsStructure().Sql(), " SELECT * FROM FS_STRUCTURE ");

    PrepareQuery(work.Work(), "INSERT INTO FS_TYPE (GUID, NAME) VALUES (:GUID, :NAME)");
    work.Work().SetParam("GUID", "{1}");
    work.Work().SetParam("NAME", "first");
    // Execute answers the number of rows affected, here the one inserted row.
    EXPECT_EQ(work.Work().Execute(), 1);
    work.FsType().Open();
    ASSERT_FALSE(work.FsType().Eof());
    EXPECT_EQ(work.FsType().FieldText("NAME"), "first");
  }
  EXPECT_EQ(pool.LentCount(), 0);
  EXPECT_EQ(log_.Text().find("[ERROR]"), std::string::npos) << log_.Text();
}

TEST_F(WorkDatabaseTest, WaitingRequestWarnsOnceAndTakesTheReturnedSlot) {
  ConnectionPool pool({udl_, "", "", ""}, 1, OdbcConnectionOpener(), log_);
  // Held by pointer so that the test can choose the moment the only slot comes back.
  auto holder = std::make_unique<WorkDatabase>(PoolContext(pool, 1s));
  ASSERT_EQ(holder->BorrowConnection(), 0);

  // -2 stands for "not finished": BorrowConnection answers 0 or 1 here, and Id is -1 or a slot
  // number. Both values are atomic because the waiter's thread writes them while this one may
  // read.
  std::atomic<int> waiting_id{-2};
  std::atomic<int> result{-2};
  std::thread waiter([&] {
    WorkDatabase work(PoolContext(pool, 60s));
    result = work.BorrowConnection();
    waiting_id = work.Id();
  });
  // The warning proves that the waiter met a full pool. Releasing the holder earlier could let it
  // borrow at once, and the test would pass without any waiting.
  ASSERT_TRUE(px::test::WaitUntil([&] { return test::CountOf(log_.Text(), kOverflow) == 1; }));
  // Let it ask again many times over before the connection comes back.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(result, -2);
  holder.reset();
  waiter.join();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(waiting_id, 0);
  EXPECT_EQ(test::CountOf(log_.Text(), kOverflow), 1);
  // The waiter's WorkDatabase is destroyed as its lambda ends, so after the join its slot is back
  // as well.
  EXPECT_EQ(pool.LentCount(), 0);
}

// A connection given back broken is opened again by its next borrower; while it cannot be
// (here: the data-link file is gone) each borrower answers 1, the slot stays broken and goes
// back, and the first borrower after the file is back gets a working connection.
TEST_F(WorkDatabaseTest, ABrokenConnectionIsOpenedAgainByItsNextBorrower) {
  ConnectionPool pool({udl_, "", "", ""}, 1, OdbcConnectionOpener(), log_);
  {
    WorkDatabase work(PoolContext(pool, 1s));
    ASSERT_EQ(work.BorrowConnection(), 0);
    work.MarkBroken();
  }
  // The mark outlives the return of the slot; that is how the next borrower learns that it must
  // reopen the connection.
  EXPECT_TRUE(pool.IsBroken(0));
  const std::string aside = folder_ / "aside.udl";
  std::filesystem::rename(udl_, aside);
  // The second round shows that a failed reopening neither loses the slot nor clears its mark: it
  // can be borrowed, tried and returned again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    WorkDatabase work(PoolContext(pool, 1s));
    EXPECT_EQ(work.BorrowConnection(), 1);
    // Checked while work is still alive, so it is the failed BorrowConnection that returned the
    // slot, not the destructor.
    EXPECT_EQ(pool.LentCount(), 0) << "the slot that could not be opened again went back";
    EXPECT_TRUE(pool.IsBroken(0));
  }
  std::filesystem::rename(aside, udl_);
  {
    WorkDatabase work(PoolContext(pool, 1s));
    ASSERT_EQ(work.BorrowConnection(), 0);
    EXPECT_FALSE(pool.IsBroken(0));
    work.FsType().Open();
    EXPECT_TRUE(work.FsType().Eof());
  }
  EXPECT_EQ(pool.LentCount(), 0);
  // One successful reopening gives one such line, and the two failed rounds give the two error
  // reports counted next.
  EXPECT_EQ(test::CountOf(log_.Text(), "Connection 0 of the pool failed and was opened again"), 1);
  EXPECT_EQ(test::CountOf(log_.Text(), test::ErrorReport("DB pooling", "Create MS SQL connection")),
            2);
}

TEST_F(WorkDatabaseTest, ThirdRequestWaitsWhenTheThirdOfFiveSlotsFailed) {
  int opened = 0;
  // The database gets a folder of its own, so that removing it leaves the data-link file and the
  // fixture's registry in place.
  const std::string db_folder = folder_ / "db";
  std::filesystem::create_directory(db_folder);
  const std::string udl = folder_ / "five.udl";
  test::WriteSqliteDataLink(udl, db_folder + "/x.db");
  test::CreateRegistryTables(udl);
  ConnectionOpener real = OdbcConnectionOpener();
  ConnectionPool pool(
      {udl, "", "", ""}, 5,
      [&](const ConnectionParams& params) {
        auto connection = real(params);
        // Once the second connection is open its folder disappears. The two open connections stay,
        // but SQLite cannot create a file in a missing folder, so the third opening fails and 2 of
        // 5 slots are usable.
        if (++opened == 2) std::filesystem::remove_all(db_folder);
        return connection;
      },
      log_);
  ASSERT_EQ(pool.UsableCount(), 2);

  auto first = std::make_unique<WorkDatabase>(PoolContext(pool, 1s));
  auto second = std::make_unique<WorkDatabase>(PoolContext(pool, 1s));
  ASSERT_EQ(first->BorrowConnection(), 0);
  ASSERT_EQ(second->BorrowConnection(), 0);
  EXPECT_EQ(first->Id(), 0);
  EXPECT_EQ(second->Id(), 1);

  // The waiter gives up after 15 s at the latest, so a fault fails the test instead of
  // hanging it.
  auto third = std::async(std::launch::async, [&] {
    WorkDatabase work(PoolContext(pool, 15s));
    return work.BorrowConnection() == 0 ? work.Id() : -1;
  });
  // Kept in a variable and asserted only after the slot is released: the future of std::async
  // blocks in its destructor until the task ends, so an early exit here would sit out the waiter's
  // limit.
  const bool waits =
      px::test::WaitUntil([&] { return test::CountOf(log_.Text(), kOverflow) == 1; });
  // Slots 0 and 1 are lent and the other three are unusable, so the request must still be waiting
  // although fewer than five are lent.
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  second.reset();
  ASSERT_TRUE(waits) << log_.Text();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready) << "the freed slot was not handed on";
  // The third request receives number 1, the slot that second gave up; with its own object gone by
  // then, only first still holds one.
  EXPECT_EQ(third.get(), 1);
  EXPECT_EQ(pool.LentCount(), 1);
}

TEST_F(WorkDatabaseTest, WaitEndsAfterTheLimitAsNoConnection) {
  ConnectionPool pool({udl_, "", "", ""}, 1, OdbcConnectionOpener(), log_);
  WorkDatabase holder(PoolContext(pool, 1s));
  ASSERT_EQ(holder.BorrowConnection(), 0);

  const auto started = std::chrono::steady_clock::now();
  WorkDatabase late(PoolContext(pool, 200ms));
  EXPECT_EQ(late.BorrowConnection(), 1);
  // A generous bound for slow machines: it shows that the wait ended, not that it took exactly 200
  // ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // it did give up
  // After a failed borrow the object still exists but holds nothing: no slot number, no
  // connection, and asking for a query throws.
  EXPECT_EQ(late.Id(), -1);
  EXPECT_EQ(late.HeldConnection(), nullptr);
  EXPECT_THROW(late.Work(), std::runtime_error);

  const std::string log = log_.Text();
  EXPECT_EQ(test::CountOf(log, kOverflow), 1);
  EXPECT_NE(log.find(test::ErrorReport("DB Utils", "Create MS SQL connection")), std::string::npos);
  EXPECT_NE(log.find("No connection of the pool came free within 200 ms"), std::string::npos);
  // The one lent slot is the holder's; the request that gave up neither took nor returned any.
  EXPECT_EQ(pool.LentCount(), 1);
}

TEST_F(WorkDatabaseTest, CheckModeNeverGivesAConnectionBack) {
  // Check mode's number is the configured size plus one: with 0 configured (10 slots) that
  // is slot 1's number, and that slot must stay lent to its real borrower.
  for (int configured : {0, 1, 5}) {
    SCOPED_TRACE("configured pool size " + std::to_string(configured));
    ConnectionPool pool({udl_, "", "", ""}, configured, OdbcConnectionOpener(), log_);
    // Lends out every slot. The loop tests whether the optional holds a value, not the number in
    // it, so slot 0 does not end it.
    std::vector<int> lent;
    while (auto id = pool.TryLend()) lent.push_back(*id);
    {
      WorkDatabase check(
          WorkDatabaseContext{&pool, configured, 1s, OdbcConnectionOpener(), &log_.Get()});
      // Succeeds with the pool fully lent, since the connection is opened from the path and not
      // borrowed.
      ASSERT_EQ(check.OpenPrivateConnection(udl_), 0);
      EXPECT_TRUE(check.InCheckMode());
      EXPECT_EQ(check.Id(), configured + 1);
      check.Work().SetSql("SELECT COUNT(*) AS N FROM FS_TYPE");
      check.Work().Open();
      EXPECT_EQ(check.Work().FieldText("N"), "0");
      EXPECT_THROW(check.FsType(), std::runtime_error);  // pool mode only
    }
    // If check mode returned its number with 0 configured, slot 1 would come free: 9 of 10 lent,
    // and TryLend would succeed.
    EXPECT_EQ(pool.LentCount(), pool.Count());
    EXPECT_FALSE(pool.TryLend().has_value());
  }
}

TEST_F(WorkDatabaseTest, FailuresAnswerOneWithTheirReports) {
  // A pool whose first slot failed: a request cannot wait for a connection that never comes.
  ConnectionPool empty_pool({folder_ / "no.udl", "", "", ""}, 2, OdbcConnectionOpener(), log_);
  ASSERT_EQ(empty_pool.UsableCount(), 0);
  struct Case {
    const char* name;
    ConnectionPool* pool;
    // Selects the call under test: OpenPrivateConnection with the case's udl, or BorrowConnection,
    // which does not use that path.
    bool check;
    std::string udl;
  };
  for (const Case& c :
       {Case{"check mode, missing data-link file", nullptr, true, folder_ / "no.udl"},
        Case{"pool mode without a pool", nullptr, false, udl_},
        Case{"pool mode, no usable slot", &empty_pool, false, udl_}}) {
    SCOPED_TRACE(c.name);
    // The log is shared by all the cases, so each one compares with the count before it and
    // expects exactly one more report.
    const int before =
        test::CountOf(log_.Text(), test::ErrorReport("DB Utils", "Create MS SQL connection"));
    WorkDatabase work(WorkDatabaseContext{c.pool, 10, 60s, OdbcConnectionOpener(), &log_.Get()});
    EXPECT_EQ(c.check ? work.OpenPrivateConnection(c.udl) : work.BorrowConnection(), 1);
    EXPECT_EQ(work.HeldConnection(), nullptr);
    EXPECT_EQ(test::CountOf(log_.Text(), test::ErrorReport("DB Utils", "Create MS SQL connection")),
              before + 1);
  }
  // No case reached the waiting stage, so the 60 s limit was never started.
  EXPECT_EQ(test::CountOf(log_.Text(), kOverflow), 0);
}

// Forwards to a real connection and notes, when one of its queries is freed, how many
// connections the pool has lent at that moment.
class ObservedConnection : public DbConnection {
 public:
  ObservedConnection(std::unique_ptr<DbConnection> real, std::function<void()> on_query_freed)
      : real_(std::move(real)), on_query_freed_(std::move(on_query_freed)) {}
  std::unique_ptr<DbQuery> CreateQuery() override {
    return std::make_unique<ObservedQuery>(real_->CreateQuery(), on_query_freed_);
  }
  void SetDefaultDatabase(const std::string& name) override { real_->SetDefaultDatabase(name); }
  bool Connected() const override { return real_->Connected(); }

 private:
  class ObservedQuery : public DbQuery {
   public:
    ObservedQuery(std::unique_ptr<DbQuery> real, std::function<void()> on_freed)
        : real_(std::move(real)), on_freed_(std::move(on_freed)) {}
    // Frees the real query first and reports afterwards, so the count is taken once the query is
    // really gone.
    ~ObservedQuery() override {
      real_.reset();
      on_freed_();
    }
    void SetSql(const std::string& sql) override { real_->SetSql(sql); }
    const std::string& Sql() const override { return real_->Sql(); }
    void Prepare() override { real_->Prepare(); }
    std::vector<std::string> ParamNames() const override { return real_->ParamNames(); }
    void SetParam(const std::string& n, std::optional<std::string> v) override {
      real_->SetParam(n, std::move(v));
    }
    void Open() override { real_->Open(); }
    bool Eof() const override { return real_->Eof(); }
    void Next() override { real_->Next(); }
    std::string FieldText(const std::string& c) const override { return real_->FieldText(c); }
    bool FieldIsNull(const std::string& c) const override { return real_->FieldIsNull(c); }
    std::int64_t Execute() override { return real_->Execute(); }
    void Close() override { real_->Close(); }

   private:
    std::unique_ptr<DbQuery> real_;
    std::function<void()> on_freed_;
  };

  std::unique_ptr<DbConnection> real_;
  std::function<void()> on_query_freed_;
};

TEST_F(WorkDatabaseTest, QueriesAreFreedBeforeTheConnectionGoesBack) {
  // Null while the pool is being constructed, since the callback cannot use a pool that does not
  // exist yet. This and the vector are declared before the pool because its connections keep a
  // callback that refers to them.
  ConnectionPool* pool_seen = nullptr;
  std::vector<int> lent_when_freed;
  ConnectionOpener real = OdbcConnectionOpener();
  ConnectionPool pool(
      {udl_, "", "", ""}, 1,
      [&](const ConnectionParams& params) {
        return std::make_unique<ObservedConnection>(real(params), [&] {
          if (pool_seen) lent_when_freed.push_back(pool_seen->LentCount());
        });
      },
      log_);
  pool_seen = &pool;
  {
    WorkDatabase work(PoolContext(pool, 1s));
    ASSERT_EQ(work.BorrowConnection(), 0);
    for (int i = 0; i < 3; ++i) {
      PrepareQuery(work.Work(), "INSERT INTO FS_TYPE (GUID, NAME) VALUES (:G, :N)");
      work.Work().SetParam("G", std::to_string(i));
      work.Work().SetParam("N", "n");
      work.Work().Execute();
    }
    // A result left open, one row read of three.
    work.Work().SetSql("SELECT * FROM FS_TYPE");
    work.Work().Open();
    ASSERT_FALSE(work.Work().Eof());
  }
  // Four queries are freed, the working one and the three table queries, each while the slot is
  // still lent. A 0 among them would mean that the connection went back first and another borrower
  // could have taken it with a query still alive.
  EXPECT_EQ(lent_when_freed, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(pool.LentCount(), 0);
}

}  // namespace
}  // namespace px::desk
