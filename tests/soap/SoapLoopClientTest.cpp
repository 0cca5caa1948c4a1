// The feature-server client's calls from an event loop (ExchangeOnLoop) against the same
// loopback peer as the blocking calls (the tables of answers and failures run both ways in
// SoapClientConnectionsTest): the loop's own kept connections (reuse, one pool per loop, closed
// when idle), the retry of a kept connection the peer dropped, the time-outs, the answer limit and
// the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ScriptedPeer.h"
#include "TestSupport.h"
#include "soap/SoapClient.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using test::Ok;
using test::ScriptedPeer;
using test::TestLoop;

TEST(LoopConnections, AreKeptPerLoopAndCarryTheRequestHeadOfTheBlockingClient) {
  ScriptedPeer peer([](const ScriptedPeer::Request& r) {
    return ScriptedPeer::Answer{Ok("answer " + std::to_string(r.Number))};
  });
  SoapClientOptions options;
  options.idle_timeout = 10s;
  SoapHttpClient http(options);
  TestLoop first, second;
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
  TestLoop loop;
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
  TestLoop loop;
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
  TestLoop loop;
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
  TestLoop loop;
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
  TestLoop loop;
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
  TestLoop loop;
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
