// The feature-server client's calls from an event loop (ExchangeOnLoop) against the same
// loopback peer as the blocking calls: answers framed every way and the failures read alike;
// the loop's own kept connections (reuse, one pool per loop, closed when idle), the retry of
// a kept connection the peer dropped, the time-outs, the answer limit and the refusals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ScriptedPeer.h"
#include "TestSupport.h"
#include "soap/SoapClient.h"

namespace px {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FailureCase;
using test::FailureCases;
using test::FramingCase;
using test::FramingCases;
using test::Ok;
using test::ScriptedPeer;

const Timeouts kTimeouts{Poco::Timespan(5, 0), Poco::Timespan(5, 0), Poco::Timespan(5, 0)};

// An event loop of the test's own, run on the test's thread until each call is done.
class Loop {
 public:
  HttpReply Call(SoapHttpClient& http, const std::string& url, std::string body, std::string action,
                 const Timeouts& t = kTimeouts) {
    auto done = asio::co_spawn(
        io_,
        [&http, url, body = std::move(body), action = std::move(action),
         t]() -> Awaitable<HttpReply> {
          co_return co_await http.ExchangeOnLoop(url, body, action, t);
        },
        asio::use_future);
    Run(done);
    return done.get();
  }

  // Runs the loop for a while (its idle-connection timer included).
  void RunFor(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }

 private:
  template <class Future>
  void Run(Future& done) {
    io_.restart();
    while (done.wait_for(0s) != std::future_status::ready) io_.run_one_for(100ms);
  }

  asio::io_context io_{1};
};

class LoopAnswerFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(LoopAnswerFraming, IsReadAndDecidesWhetherTheConnectionIsKept) {
  const FramingCase& c = GetParam();
  ScriptedPeer peer([&](const ScriptedPeer::Request&) {
    return ScriptedPeer::Answer{c.Answer, c.HangUp};
  });
  SoapClientOptions options;
  options.idle_timeout = 10s;
  SoapHttpClient http(options);
  Loop loop;
  for (int i = 0; i < 2; ++i) {
    const HttpReply reply = loop.Call(http, peer.Url(), "<x/>", "urn:a#b");
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Reason, c.Reason);
    EXPECT_EQ(reply.Body, c.Body);
  }
  EXPECT_EQ(peer.Accepts(), c.Accepts);
  EXPECT_EQ(peer.Requests(), 2);
}

INSTANTIATE_TEST_SUITE_P(Answers, LoopAnswerFraming, testing::ValuesIn(FramingCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

class LoopAnswerFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(LoopAnswerFailure, IsATransportErrorAndNotRetriedOnANewConnection) {
  const FailureCase& c = GetParam();
  ScriptedPeer peer([&](const ScriptedPeer::Request&) {
    return ScriptedPeer::Answer{c.Answer, true};
  });
  SoapHttpClient http(nullptr, 10);
  Loop loop;
  if (std::string(c.Error).empty()) {
    EXPECT_EQ(loop.Call(http, peer.Url(), "<x/>", "a").Body.size(), 10u);
  } else {
    try {
      loop.Call(http, peer.Url(), "<x/>", "a");
      ADD_FAILURE() << "no exception";
    } catch (const SoapTimeoutError& e) {
      ADD_FAILURE() << "time-out: " << e.what();
    } catch (const SoapTransportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(peer.Requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, LoopAnswerFailure, testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(LoopConnections, AreKeptPerLoopAndCarryTheRequestHeadOfTheBlockingClient) {
  ScriptedPeer peer([](const ScriptedPeer::Request& r) {
    return ScriptedPeer::Answer{Ok("answer " + std::to_string(r.Number))};
  });
  SoapClientOptions options;
  options.idle_timeout = 10s;
  SoapHttpClient http(options);
  Loop first, second;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(first.Call(http, peer.Url("/soap?x=1"), "<body/>", "urn:a#b").Body,
              "answer " + std::to_string(i));
  }
  EXPECT_EQ(peer.Accepts(), 1);
  // Another loop never takes the first one's connection.
  EXPECT_EQ(second.Call(http, peer.Url("/soap?x=1"), "<body/>", "urn:a#b").Status, 200);
  EXPECT_EQ(peer.Accepts(), 2);
  const std::string head = peer.LastHead();
  EXPECT_EQ(head.rfind("POST /soap?x=1 HTTP/1.1\r\n", 0), 0u) << head;
  for (const std::string& field :
       {"Host: 127.0.0.1:" + std::to_string(peer.Port()), std::string("SOAPAction: \"urn:a#b\""),
        std::string("Content-Type: text/xml; charset=\"utf-8\""), std::string("Content-Length: 7"),
        std::string("Connection: Keep-Alive")}) {
    EXPECT_NE(head.find("\r\n" + field + "\r\n"), std::string::npos) << field << " in\n" << head;
  }
}

TEST(LoopConnections, AnIdleConnectionIsClosedByTheLoopAfterTheIdleTime) {
  ScriptedPeer peer([](const ScriptedPeer::Request&) { return ScriptedPeer::Answer{Ok("x")}; });
  SoapClientOptions options;
  options.idle_timeout = 200ms;
  SoapHttpClient http(options);
  Loop loop;
  EXPECT_EQ(loop.Call(http, peer.Url(), "<x/>", "a").Status, 200);
  EXPECT_EQ(peer.Open(), 1);
  loop.RunFor(1500ms);
  // The peer has seen the connection closed without another call coming.
  for (int i = 0; i < 50 && peer.Open() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(peer.Open(), 0);
  EXPECT_EQ(loop.Call(http, peer.Url(), "<x/>", "a").Status, 200);
  EXPECT_EQ(peer.Accepts(), 2);
}

// The peer drops the kept connection when the second request arrives on it, without a byte
// of answer: the call is made once more, on a new connection. On a new connection the same
// drop is the peer's failure.
TEST(LoopConnections, AKeptConnectionDroppedBeforeAnyAnswerIsRetriedOnceOnANewOne) {
  ScriptedPeer peer([](const ScriptedPeer::Request& r) {
    if (r.Number == 2 || r.Number >= 4) return ScriptedPeer::Answer{"", true};
    return ScriptedPeer::Answer{Ok("answer " + std::to_string(r.Number))};
  });
  SoapClientOptions options;
  options.idle_timeout = 10s;
  SoapHttpClient http(options);
  Loop loop;
  EXPECT_EQ(loop.Call(http, peer.Url(), "<x/>", "a").Body, "answer 1");
  EXPECT_EQ(loop.Call(http, peer.Url(), "<x/>", "a").Body, "answer 3");
  EXPECT_EQ(peer.Accepts(), 2);
  try {
    loop.Call(http, peer.Url(), "<x/>", "a");
    ADD_FAILURE() << "no exception";
  } catch (const SoapTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("closed without an answer"), std::string::npos)
        << e.what();
  }
  // Request 4 went out on the kept connection, request 5 on a new one; no third try.
  EXPECT_EQ(peer.Requests(), 5);
  EXPECT_EQ(peer.Accepts(), 3);
}

TEST(LoopTimeOuts, ASilentPeerTimesOutAndTheCallIsNotRepeated) {
  ScriptedPeer peer([](const ScriptedPeer::Request& r) {
    if (r.Number == 2) std::this_thread::sleep_for(1500ms);  // the second call gets no answer
    return ScriptedPeer::Answer{Ok("late or not")};
  });
  SoapHttpClient http;
  Loop loop;
  EXPECT_EQ(loop.Call(http, peer.Url(), "<x/>", "a").Status, 200);
  const Timeouts quick{Poco::Timespan(5, 0), Poco::Timespan(0, 300000), Poco::Timespan(5, 0)};
  try {
    loop.Call(http, peer.Url(), "<x/>", "a", quick);
    ADD_FAILURE() << "no exception";
  } catch (const SoapTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("no answer within 300 ms"), std::string::npos) << e.what();
  }
  EXPECT_EQ(peer.Requests(), 2);
  EXPECT_EQ(peer.Accepts(), 1);
}

TEST(LoopTimeOuts, APeerThatNeverReadsFailsTheSendAfterTheSendTimeout) {
  test::SilentListener silent;
  SoapHttpClient http;
  Loop loop;
  const Timeouts t{Poco::Timespan(5, 0), Poco::Timespan(5, 0), Poco::Timespan(0, 300000)};
  try {
    loop.Call(http, "http://127.0.0.1:" + std::to_string(silent.Port()) + "/soap",
              std::string(64 << 20, 'x'), "a", t);
    ADD_FAILURE() << "no exception";
  } catch (const SoapTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("not taken within 300 ms"), std::string::npos) << e.what();
  }
}

TEST(LoopAddresses, ControlCharactersAndOtherSchemesNeverReachAPeer) {
  ScriptedPeer peer([](const ScriptedPeer::Request&) { return ScriptedPeer::Answer{Ok("x")}; });
  SoapHttpClient http;
  Loop loop;
  for (const std::string& url :
       {peer.Url("/soap?a\r\nX-Injected: 1"), peer.Url("/so ap"), peer.Url("/soap\n"),
        std::string("https://127.0.0.1:") + std::to_string(peer.Port()) + "/soap"}) {
    EXPECT_THROW(loop.Call(http, url, "<x/>", "a"), SoapTransportError) << url;
  }
  for (const std::string& action : {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3)}) {
    EXPECT_THROW(loop.Call(http, peer.Url(), "<x/>", action), SoapTransportError);
  }
  EXPECT_EQ(peer.Accepts(), 0);
  EXPECT_FALSE(SoapHttpClient::RunsOnLoop("https://127.0.0.1/soap"));
  EXPECT_TRUE(SoapHttpClient::RunsOnLoop("HTTP://127.0.0.1/soap"));
}

TEST(LoopConnect, ARefusedConnectionIsATransportError) {
  const int port = test::ClosedPort();
  SoapHttpClient http;
  Loop loop;
  try {
    loop.Call(http, "http://127.0.0.1:" + std::to_string(port) + "/soap", "<x/>", "a");
    ADD_FAILURE() << "no exception";
  } catch (const SoapTimeoutError& e) {
    ADD_FAILURE() << "time-out: " << e.what();
  } catch (const SoapTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace px
