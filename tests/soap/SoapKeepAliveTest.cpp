// Kept-alive connections to feature servers against a feature server that serves one
// connection at a time (Perl's SOAP::Transport::HTTP::Daemon): calls that overlap and calls
// from two brokers are all answered, because a connection a broker's loop keeps idle is closed
// soon, whether or not that loop makes another call.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "InteropSupport.h"
#include "ScriptedPeer.h"
#include "TestSupport.h"
#include "soap/StructuresInfoClient.h"

namespace px {
namespace {

using namespace interop;

// Far above anything a call needs here: a call that waits this long was starved.
constexpr int kReceiveMs = 20000;

struct PoolCase {
  const char* Name;
  bool KeepAlive;
  int IdleMs;
};

void PrintTo(const PoolCase& c, std::ostream* os) {
  *os << c.Name;
}

class SingleConnectionServer : public testing::TestWithParam<PoolCase> {
 protected:
  // A broker as a feature server meets it: its client, and a loop that runs as a listener's
  // does, between calls too.
  struct Broker {
    explicit Broker(const SoapClientOptions& options) : http(options) {}
    SoapHttpClient http;
    test::LoopThread loop;
    test::LoopThread other_loop;  // as a listener has more than one
  };

  void SetUp() override {
    if (!std::filesystem::exists(kPerl)) GTEST_SKIP() << "perl is not installed";
    perl_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{kPerl, std::string(PX_PEER_DIR) + "/peer_single_fs.pl"});
    port_ = perl_->ReadListeningPort();
    ASSERT_GT(port_, 0) << "the Perl feature server did not start";
  }

  std::unique_ptr<Broker> NewBroker() const {
    SoapClientOptions options;
    options.keep_alive = GetParam().KeepAlive;
    options.idle_timeout = std::chrono::milliseconds(GetParam().IdleMs);
    return std::make_unique<Broker>(options);
  }

  // One call through a broker, started on its loop; the answer's IDRequest, or the failure.
  std::future<std::string> Start(Broker& broker, std::string id, std::string structure = "S",
                                 bool other_loop = false) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/soap/IStructuresInfo";
    return (other_loop ? broker.other_loop : broker.loop)
        .Start([&http = broker.http, url, id = std::move(id),
                structure = std::move(structure)]() -> Awaitable<std::string> {
          auto client = MakeStructuresInfoClient(http, url, "", "", "", 5000, kReceiveMs, 5000);
          TClientRequest r;
          r.StructureName = structure;
          r.XMLDataPacket = "data";
          r.IDRequest = id;
          std::string failure;
          try {
            const auto a = co_await client->Structures(r);
            co_return a ? a->IDRequest : "nil";
          } catch (const std::exception& e) {
            failure = std::string("failed: ") + e.what();
          }
          co_return failure;
        });
  }
  std::string Call(Broker& broker, std::string id) { return Start(broker, std::move(id)).get(); }

  std::unique_ptr<test::ChildProcess> perl_;
  int port_ = 0;
};

// The two calls overlap on one loop: one takes the connection the warm-up left, the other
// waits on the server until that connection is closed. Starved, it would fail after
// kReceiveMs.
TEST_P(SingleConnectionServer, AnswersTwoOverlappingCalls) {
  auto broker = NewBroker();
  ASSERT_EQ(Call(*broker, "warm-up"), "warm-up");  // leaves a kept connection behind
  auto first = Start(*broker, "one", "SLOW");
  auto second = Start(*broker, "two", "SLOW");
  EXPECT_EQ(first.get(), "one");
  EXPECT_EQ(second.get(), "two");
}

TEST_P(SingleConnectionServer, AnswersTwoBrokers) {
  auto broker1 = NewBroker();
  auto broker2 = NewBroker();
  EXPECT_EQ(Call(*broker1, "b1-first"), "b1-first");
  // broker1 makes no further call: only its own loop's timer frees the server for broker2.
  EXPECT_EQ(Call(*broker2, "b2-first"), "b2-first");
  EXPECT_EQ(Call(*broker1, "b1-second"), "b1-second");
  EXPECT_EQ(Call(*broker2, "b2-second"), "b2-second");
}

// A burst on both loops at once: every call opens a connection of its own and the server
// takes them one by one. None may wait for its time-out: a connection is not kept while a
// call waits on a connection the server has not taken yet.
TEST_P(SingleConnectionServer, AnswersABurstFromTwoLoops) {
  auto broker = NewBroker();
  for (int round = 0; round < 2; ++round) {  // the second finds connections kept, or not
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 20; ++i) {
      calls.push_back(Start(*broker, "burst-" + std::to_string(i), "S", i % 2 == 1));
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(calls[i].get(), "burst-" + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pools, SingleConnectionServer,
    testing::Values(PoolCase{"KeptAliveShortIdle", true, 200},
                    PoolCase{"KeptAliveDefaultIdle", true,
                             static_cast<int>(SoapClientOptions{}.idle_timeout.count())},
                    PoolCase{"OneConnectionPerCall", false, 2000}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace px
