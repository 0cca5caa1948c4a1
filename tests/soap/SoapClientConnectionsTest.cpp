// The feature-server client's connections and HTTP framing against a loopback peer written
// with plain sockets, so that every byte of every answer is the test's: how many connections
// a series of calls costs, calls that overlap, answers framed every way HTTP/1.1 allows, the
// answer limit, peers that stop answering or reading, and the certificate name rules.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ScriptedPeer.h"
#include "TestSupport.h"
#include "soap/SoapClient.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using test::CallWay;
using test::CallWayName;
using test::FailureCase;
using test::FailureCases;
using test::FramingCase;
using test::FramingCases;
using test::Ok;
using test::PostBy;
using test::ScriptedPeer;
using test::TestLoop;

const Timeouts kTimeouts{Poco::Timespan(5, 0), Poco::Timespan(5, 0), Poco::Timespan(5, 0)};

// ---- Connections per call ----

struct ReuseCase {
  const char* Name;
  bool KeepAlive;
  int Accepts;  // for five calls in a row
  const char* Connection;
};

class ConnectionsPerCall : public testing::TestWithParam<ReuseCase> {};

TEST_P(ConnectionsPerCall, KeptConnectionCarriesEveryCall) {
  const ReuseCase& c = GetParam();
  ScriptedPeer peer([](const ScriptedPeer::Request& r) {
    return ScriptedPeer::Answer{Ok("answer " + std::to_string(r.Number))};
  });
  SoapClientOptions options;
  options.keep_alive = c.KeepAlive;
  options.idle_timeout = 10s;
  SoapHttpClient http(options);
  for (int i = 1; i <= 5; ++i) {
    const HttpReply reply =
        http.Exchange(peer.Url("/soap?x=1"), "POST", "<body/>", "urn:a#b", kTimeouts);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "answer " + std::to_string(i));
  }
  EXPECT_EQ(peer.Accepts(), c.Accepts);
  const std::string head = peer.LastHead();
  EXPECT_EQ(head.rfind("POST /soap?x=1 HTTP/1.1\r\n", 0), 0u) << head;
  for (const std::string field :
       {"Host: 127.0.0.1:" + std::to_string(peer.Port()), std::string("SOAPAction: \"urn:a#b\""),
        std::string("Content-Type: text/xml; charset=\"utf-8\""), std::string("Content-Length: 7"),
        std::string("Connection: ") + c.Connection}) {
    EXPECT_NE(head.find("\r\n" + field + "\r\n"), std::string::npos) << field << " in\n" << head;
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, ConnectionsPerCall,
                         testing::Values(ReuseCase{"KeptAlive", true, 1, "Keep-Alive"},
                                         ReuseCase{"OneConnectionPerCall", false, 5, "Close"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A peer that holds every request until Calls of them have arrived: calls that waited for one
// another's connection would never get there, and time out instead.
TEST(OverlappingCalls, EachGetsAConnectionAndTheirConnectionsAreAllKept) {
  constexpr int kCalls = 40;
  std::mutex m;
  std::condition_variable arrived;
  int waiting = 0, round = 0;
  ScriptedPeer peer([&](const ScriptedPeer::Request&) {
    std::unique_lock lock(m);
    const int mine = round;
    if (++waiting == kCalls) {
      waiting = 0;
      ++round;
      arrived.notify_all();
    } else {
      arrived.wait_for(lock, 8s, [&] { return round != mine; });
    }
    return ScriptedPeer::Answer{Ok(round != mine ? "together" : "alone")};
  });
  SoapClientOptions options;
  options.idle_timeout = 30s;
  SoapHttpClient http(options);
  const Timeouts t{Poco::Timespan(5, 0), Poco::Timespan(12, 0), Poco::Timespan(5, 0)};
  for (int pass = 1; pass <= 2; ++pass) {
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        try {
          return http.Exchange(peer.Url(), "POST", "<x/>", "urn:a#b", t).Body;
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      }));
    }
    for (auto& c : calls) EXPECT_EQ(c.get(), "together") << "pass " << pass;
    // The second pass finds every connection of the first one idle and takes it.
    EXPECT_EQ(peer.Accepts(), kCalls) << "pass " << pass;
  }
}

// ---- Answers framed every way ----

class AnswerFraming : public testing::TestWithParam<std::tuple<FramingCase, CallWay>> {};

TEST_P(AnswerFraming, IsReadAndDecidesWhetherTheConnectionIsKept) {
  const auto& [c, way] = GetParam();
  ScriptedPeer peer([&](const ScriptedPeer::Request&) {
    return ScriptedPeer::Answer{c.Answer, c.HangUp};
  });
  SoapClientOptions options;
  options.idle_timeout = 10s;
  SoapHttpClient http(options);
  TestLoop loop;
  for (int i = 0; i < 2; ++i) {
    const HttpReply reply = PostBy(way, loop, http, peer.Url(), "<x/>", "urn:a#b", kTimeouts);
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Reason, c.Reason);
    EXPECT_EQ(reply.Body, c.Body);
  }
  EXPECT_EQ(peer.Accepts(), c.Accepts);
  EXPECT_EQ(peer.Requests(), 2);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerFraming,
                         testing::Combine(testing::ValuesIn(FramingCases()),
                                          testing::Values(CallWay::kBlocking, CallWay::kOnLoop)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Name) + "_" +
                                  CallWayName(std::get<1>(info.param));
                         });

class AnswerFailure : public testing::TestWithParam<std::tuple<FailureCase, CallWay>> {};

TEST_P(AnswerFailure, IsATransportErrorAndNotRetriedOnANewConnection) {
  const auto& [c, way] = GetParam();
  ScriptedPeer peer([&](const ScriptedPeer::Request&) {
    return ScriptedPeer::Answer{c.Answer, true};
  });
  SoapHttpClient http(nullptr, 10);
  TestLoop loop;
  if (std::string(c.Error).empty()) {
    EXPECT_EQ(PostBy(way, loop, http, peer.Url(), "<x/>", "a", kTimeouts).Body.size(), 10u);
  } else {
    try {
      PostBy(way, loop, http, peer.Url(), "<x/>", "a", kTimeouts);
      ADD_FAILURE() << "no exception";
    } catch (const SoapTimeoutError& e) {
      ADD_FAILURE() << "time-out: " << e.what();
    } catch (const SoapTransportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(peer.Requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerFailure,
                         testing::Combine(testing::ValuesIn(FailureCases()),
                                          testing::Values(CallWay::kBlocking, CallWay::kOnLoop)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Name) + "_" +
                                  CallWayName(std::get<1>(info.param));
                         });

// ---- Time-outs ----

TEST(TimeOuts, ASilentKeptConnectionTimesOutAndTheCallIsNotRepeated) {
  ScriptedPeer peer([](const ScriptedPeer::Request& r) {
    if (r.Number == 2) std::this_thread::sleep_for(1500ms);  // the second call gets no answer
    return ScriptedPeer::Answer{Ok("late or not")};
  });
  SoapHttpClient http;
  EXPECT_EQ(http.Exchange(peer.Url(), "POST", "<x/>", "a", kTimeouts).Status, 200);
  const Timeouts quick{Poco::Timespan(5, 0), Poco::Timespan(0, 300000), Poco::Timespan(5, 0)};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http.Exchange(peer.Url(), "POST", "<x/>", "a", quick), SoapTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ(peer.Requests(), 2);
  EXPECT_EQ(peer.Accepts(), 1);
}

// The socket buffers on both sides take some megabytes; the rest of the body must not wait
// forever on a peer that never reads.
TEST(TimeOuts, APeerThatNeverReadsFailsTheSendAfterTheSendTimeout) {
  test::SilentListener silent;
  SoapHttpClient http;
  const Timeouts t{Poco::Timespan(5, 0), Poco::Timespan(5, 0), Poco::Timespan(0, 300000)};
  const std::string body(64 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http.Exchange("http://127.0.0.1:" + std::to_string(silent.Port()) + "/soap", "POST",
                             body, "a", t),
               SoapTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---- Addresses ----

TEST(Addresses, ControlCharactersNeverReachTheRequestHead) {
  ScriptedPeer peer([](const ScriptedPeer::Request&) { return ScriptedPeer::Answer{Ok("x")}; });
  SoapHttpClient http;
  for (const std::string& url :
       {peer.Url("/soap?a\r\nX-Injected: 1"), peer.Url("/so ap"), peer.Url("/soap\n")}) {
    EXPECT_THROW(http.Exchange(url, "POST", "<x/>", "a", kTimeouts), SoapTransportError) << url;
  }
  EXPECT_THROW(http.Exchange(peer.Url(), "POST", "<x/>", "a\r\nX-Injected: 1", kTimeouts),
               SoapTransportError);
  EXPECT_EQ(peer.Accepts(), 0);
}

// ---- Certificate names ----

struct NameCase {
  const char* Name;
  const char* Subject;  // of the peer's certificate, which the client trusts
  const char* AltName;
  Poco::Net::Context::VerificationMode Mode;
  bool Accepted;
};

class CertificateNames : public testing::TestWithParam<NameCase> {};

TEST_P(CertificateNames, AreCheckedAsTheContextSays) {
  const NameCase& c = GetParam();
  test::TempDir dir;
  const std::string cert = (dir.Path() / "cert.pem").string();
  const std::string key = (dir.Path() / "key.pem").string();
  ASSERT_EQ(
      test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", c.Subject, "-addext", c.AltName}),
      0);
  test::ChildProcess fs({PX_SAMPLE_FS, "--port", "0", "--cert", cert, "--key", key});
  const int port = fs.ReadListeningPort();
  ASSERT_GT(port, 0);
  SoapHttpClient http(
      new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", cert, c.Mode));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/wsdl/IStructuresInfo";
  if (c.Accepted) {
    EXPECT_EQ(http.Exchange(url, "GET", "", "", kTimeouts).Status, 200);
    return;
  }
  try {
    http.Exchange(url, "GET", "", "", kTimeouts);
    ADD_FAILURE() << "no exception";
  } catch (const SoapTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, CertificateNames,
    testing::Values(
        // Not strict: a peer on a loopback address is not held to its names.
        NameCase{"OtherNameRelaxed", "/CN=fs.example", "subjectAltName=DNS:fs.example",
                 Poco::Net::Context::VERIFY_RELAXED, true},
        NameCase{"OtherNameStrict", "/CN=fs.example", "subjectAltName=DNS:fs.example",
                 Poco::Net::Context::VERIFY_STRICT, false},
        NameCase{"OwnAddressStrict", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1",
                 Poco::Net::Context::VERIFY_STRICT, true}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace px
