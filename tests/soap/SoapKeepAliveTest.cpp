// Kept-alive connections to feature servers against a feature server that serves one
// connection at a time (Perl's SOAP::Transport::HTTP::Daemon): calls that overlap and calls
// from two brokers are all answered, because a connection we keep idle is closed soon. And a
// kept connection the peer dropped meanwhile costs no failed call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "InteropSupport.h"
#include "TestSupport.h"
#include "net/HttpListener.h"
#include "soap/SoapDispatch.h"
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

class SingleConnectionServer : public testing::TestWithParam<PoolCase> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPerl)) GTEST_SKIP() << "perl is not installed";
    perl_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{kPerl, std::string(PX_PEER_DIR) + "/peer_single_fs.pl"});
    port_ = perl_->ReadListeningPort();
    ASSERT_GT(port_, 0) << "the Perl feature server did not start";
  }

  std::unique_ptr<SoapHttpClient> NewBroker() const {
    SoapClientOptions options;
    options.keep_alive = GetParam().KeepAlive;
    options.idle_timeout = std::chrono::milliseconds(GetParam().IdleMs);
    return std::make_unique<SoapHttpClient>(options);
  }

  // One call through a broker's client; the answer's IDRequest, or the failure.
  std::string Call(SoapHttpClient& http, const std::string& id, const char* structure = "S") {
    auto client = CreateStructuresInfoClient(
        http, "http://127.0.0.1:" + std::to_string(port_) + "/soap/IStructuresInfo", "", "", "",
        5000, kReceiveMs, 5000);
    TClientRequest r;
    r.StructureName = structure;
    r.XMLDataPacket = "data";
    r.IDRequest = id;
    try {
      const auto a = client->Structures(r);
      return a ? a->IDRequest : "nil";
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }

  std::unique_ptr<test::ChildProcess> perl_;
  int port_ = 0;
};

TEST_P(SingleConnectionServer, AnswersTwoOverlappingCalls) {
  auto http = NewBroker();
  ASSERT_EQ(Call(*http, "warm-up"), "warm-up");  // leaves a kept connection behind
  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return Call(*http, "one", "SLOW"); });
  auto second = std::async(std::launch::async, [&] { return Call(*http, "two", "SLOW"); });
  EXPECT_EQ(first.get(), "one");
  EXPECT_EQ(second.get(), "two");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kReceiveMs / 2));
}

TEST_P(SingleConnectionServer, AnswersTwoBrokers) {
  auto broker1 = NewBroker();
  auto broker2 = NewBroker();
  EXPECT_EQ(Call(*broker1, "b1-first"), "b1-first");
  // broker1 makes no further call: only its own timer frees the server for broker2.
  EXPECT_EQ(Call(*broker2, "b2-first"), "b2-first");
  EXPECT_EQ(Call(*broker1, "b1-second"), "b1-second");
  EXPECT_EQ(Call(*broker2, "b2-second"), "b2-second");
}

INSTANTIATE_TEST_SUITE_P(
    Pools, SingleConnectionServer,
    testing::Values(PoolCase{"KeptAliveShortIdle", true, 200},
                    PoolCase{"KeptAliveDefaultIdle", true,
                             static_cast<int>(SoapClientOptions{}.idle_timeout.count())},
                    PoolCase{"OneConnectionPerCall", false, 2000}),
    [](const auto& info) { return std::string(info.param.Name); });

// A feature server of ours that hangs up without a word on the requests numbered in HangUps
// (counting from 1), whichever connection they come on, and echoes the others.
class DroppingServer {
 public:
  explicit DroppingServer(std::set<int> hang_ups) : hang_ups_(std::move(hang_ups)) {
    listener_.Activate(
        0,
        [this](HttpRequest& req) -> HttpResponse {
          const int n = ++requests_;
          if (hang_ups_.count(n)) {
            HttpResponse r;
            r.hang_up = true;
            return r;
          }
          const SoapResponse s = DispatchStructuresInfo(echo_, std::move(req.body));
          return {s.Status, s.ContentType, s.Body};
        },
        1 << 20, "127.0.0.1");
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/soap/IStructuresInfo";
  }
  int Requests() const { return requests_; }

 private:
  struct Echo : IStructuresInfo {
    AnswerPtr Structures(const TClientRequest& r) override {
      return std::make_unique<TServerAnswer>(TServerAnswer{"", r.Compression, r.IDRequest, ""});
    }
  } echo_;
  std::set<int> hang_ups_;
  std::atomic<int> requests_{0};
  HttpListener listener_{4};
};

struct DropCase {
  const char* Name;
  std::set<int> HangUps;
  std::vector<bool> Answered;  // per call, in order
  int Requests;                // what the server saw in all
};

class DroppedConnection : public testing::TestWithParam<DropCase> {};

TEST_P(DroppedConnection, IsRetriedOnceOnANewConnectionWhenItWasAKeptOne) {
  const DropCase& c = GetParam();
  DroppingServer server(c.HangUps);
  SoapHttpClient http;
  auto client = CreateStructuresInfoClient(http, server.Url(), "", "", "", 5000, 5000, 5000);
  for (size_t i = 0; i < c.Answered.size(); ++i) {
    TClientRequest r;
    r.IDRequest = "call-" + std::to_string(i + 1);
    if (c.Answered[i]) {
      const auto a = client->Structures(r);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->IDRequest, r.IDRequest);
    } else {
      EXPECT_THROW(client->Structures(r), SoapTransportError) << r.IDRequest;
    }
  }
  EXPECT_EQ(server.Requests(), c.Requests);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DroppedConnection,
    testing::Values(
        // The second call goes out on the kept connection, which the server drops.
        DropCase{"KeptConnectionDropped", {2}, {true, true}, 3},
        // A new connection that is dropped is the feature server's own failure.
        DropCase{"NewConnectionDropped", {1}, {false}, 1},
        // One retry, no more.
        DropCase{"RetryDroppedToo", {2, 3}, {true, false}, 3},
        DropCase{"RecoversAfterwards", {2, 3}, {true, false, true}, 4}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace px
