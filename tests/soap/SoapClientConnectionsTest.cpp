// The feature-server client's connections and HTTP framing against a loopback peer written
// with plain sockets, so that every byte of every answer is the test's: how many connections
// a series of calls costs and which loop keeps them, calls that overlap, idle connections
// closed by their loop, answers framed every way HTTP/1.1 allows, the answer limit, kept
// connections the peer dropped, peers that stop answering or reading, addresses and request
// heads that are refused, and the certificate checks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedPeer.h"
#include "TestSupport.h"
#include "soap/SoapClient.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using test::FailureCase;
using test::FailureCases;
using test::FramingCase;
using test::FramingCases;
using test::kTestTimeouts;
using test::LoopThread;
using test::Ok;
using test::Post;
using test::ScriptedPeer;

// ---- Connections per call ----

struct ReuseCase {
  const char* Name;
  bool KeepAlive;
  int Accepts;  // for five calls in a row on one loop
  const char* Connection;
};

void PrintTo(const ReuseCase& c, std::ostream* os) {
  *os << c.Name;
}

class ConnectionsPerCall : public testing::TestWithParam<ReuseCase> {};

TEST_P(ConnectionsPerCall, AreKeptPerLoopAndCarryTheRequestHead) {
  const ReuseCase& c = GetParam();
  ScriptedPeer peer([](const ScriptedPeer::Request& r) {
    return ScriptedPeer::Answer{Ok("answer " + std::to_string(r.Number))};
  });
  SoapClientOptions options;
  options.keep_alive = c.KeepAlive;
  options.idle_timeout = 10s;
  SoapHttpClient http(options);
  BlockingLoop first, second;
  for (int i = 1; i <= 5; ++i) {
    const HttpReply reply = Post(first, http, peer.Url("/soap?x=1"), "<body/>", "urn:a#b");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "answer " + std::to_string(i));
  }
  EXPECT_EQ(peer.Accepts(), c.Accepts);
  const std::string head = peer.LastHead();
  EXPECT_EQ(head.rfind("POST /soap?x=1 HTTP/1.1\r\n", 0), 0u) << head;
  for (const std::string& field :
       {"Host: 127.0.0.1:" + std::to_string(peer.Port()), std::string("SOAPAction: \"urn:a#b\""),
        std::string("Content-Type: text/xml; charset=\"utf-8\""), std::string("Content-Length: 7"),
        std::string("Connection: ") + c.Connection}) {
    EXPECT_NE(head.find("\r\n" + field + "\r\n"), std::string::npos) << field << " in\n" << head;
  }
  // Another loop never takes the first one's connection.
  EXPECT_EQ(Post(second, http, peer.Url("/soap?x=1"), "<body/>", "urn:a#b").Status, 200);
  EXPECT_EQ(peer.Accepts(), c.Accepts + 1);
}

INSTANTIATE_TEST_SUITE_P(Clients, ConnectionsPerCall,
                         testing::Values(ReuseCase{"KeptAlive", true, 1, "Keep-Alive"},
                                         ReuseCase{"OneConnectionPerCall", false, 5, "Close"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A peer that holds every request until kCalls of them have arrived: calls that waited for
// one another's connection would never get there, and time out instead.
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
  // The peer holds every call until all have come, which under a sanitizer can take longer
  // than the default patience for a peer that serves one connection at a time.
  options.unanswered_patience = 12s;
  SoapHttpClient http(options);
  LoopThread loop;
  const CallTimeouts t{.connect = 5s, .send = 5s, .receive = 12s};
  for (int pass = 1; pass <= 2; ++pass) {
    std::vector<std::future<HttpReply>> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(test::StartPost(loop, http, peer.Url(), "<x/>", "urn:a#b", t));
    }
    for (auto& c : calls) {
      try {
        EXPECT_EQ(c.get().Body, "together") << "pass " << pass;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "pass " << pass << ": " << e.what();
      }
    }
    // The second pass finds every connection of the first one idle and takes it.
    EXPECT_EQ(peer.Accepts(), kCalls) << "pass " << pass;
  }
}

TEST(IdleConnections, AreClosedByTheirLoopAfterTheIdleTimeWithoutAnotherCall) {
  ScriptedPeer peer([](const ScriptedPeer::Request&) { return ScriptedPeer::Answer{Ok("x")}; });
  SoapClientOptions options;
  options.idle_timeout = 200ms;
  SoapHttpClient http(options);
  BlockingLoop loop;
  EXPECT_EQ(Post(loop, http, peer.Url(), "<x/>", "a").Status, 200);
  EXPECT_EQ(peer.Open(), 1);
  // The loop runs on its own (its idle timer is all the work it has) until nothing is left.
  loop.Context().restart();
  loop.Context().run_for(1500ms);
  // The peer has seen the connection closed without another call coming.
  EXPECT_TRUE(test::WaitUntil([&] { return peer.Open() == 0; }));
  EXPECT_EQ(Post(loop, http, peer.Url(), "<x/>", "a").Status, 200);
  EXPECT_EQ(peer.Accepts(), 2);
}

// ---- Answers framed every way ----

class AnswerFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(AnswerFraming, IsReadAndDecidesWhetherTheConnectionIsKept) {
  const FramingCase& c = GetParam();
  ScriptedPeer peer([&](const ScriptedPeer::Request&) {
    return ScriptedPeer::Answer{c.Answer, c.HangUp};
  });
  SoapClientOptions options;
  options.idle_timeout = 10s;
  SoapHttpClient http(options);
  BlockingLoop loop;
  for (int i = 0; i < 2; ++i) {
    const HttpReply reply = Post(loop, http, peer.Url(), "<x/>", "urn:a#b");
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Reason, c.Reason);
    EXPECT_EQ(reply.Body, c.Body);
  }
  EXPECT_EQ(peer.Accepts(), c.Accepts);
  EXPECT_EQ(peer.Requests(), 2);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerFraming, testing::ValuesIn(FramingCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

class AnswerFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(AnswerFailure, IsATransportErrorAndNotRetriedOnANewConnection) {
  const FailureCase& c = GetParam();
  ScriptedPeer peer([&](const ScriptedPeer::Request&) {
    return ScriptedPeer::Answer{c.Answer, true};
  });
  SoapClientOptions options;
  options.max_answer_bytes = 10;
  SoapHttpClient http(options);
  BlockingLoop loop;
  if (std::string(c.Error).empty()) {
    EXPECT_EQ(Post(loop, http, peer.Url(), "<x/>", "a").Body.size(), 10u);
  } else {
    try {
      Post(loop, http, peer.Url(), "<x/>", "a");
      ADD_FAILURE() << "no exception";
    } catch (const SoapTimeoutError& e) {
      ADD_FAILURE() << "time-out: " << e.what();
    } catch (const SoapTransportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(peer.Requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerFailure, testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Kept connections the peer dropped ----

struct DropCase {
  const char* Name;
  std::set<int> HangUps;       // requests (from 1) the peer hangs up on without a word
  std::vector<bool> Answered;  // per call, in order
  int Requests;                // what the peer saw in all
  int Accepts;
};

void PrintTo(const DropCase& c, std::ostream* os) {
  *os << c.Name;
}

class DroppedConnection : public testing::TestWithParam<DropCase> {};

TEST_P(DroppedConnection, IsRetriedOnceOnANewConnectionWhenItWasAKeptOne) {
  const DropCase& c = GetParam();
  ScriptedPeer peer([&](const ScriptedPeer::Request& r) {
    if (c.HangUps.count(r.Number)) return ScriptedPeer::Answer{"", true};
    return ScriptedPeer::Answer{Ok("answer " + std::to_string(r.Number))};
  });
  SoapClientOptions options;
  options.idle_timeout = 10s;
  SoapHttpClient http(options);
  BlockingLoop loop;
  for (size_t i = 0; i < c.Answered.size(); ++i) {
    if (c.Answered[i]) {
      EXPECT_EQ(Post(loop, http, peer.Url(), "<x/>", "a").Status, 200) << "call " << i + 1;
      continue;
    }
    try {
      Post(loop, http, peer.Url(), "<x/>", "a");
      ADD_FAILURE() << "call " << i + 1 << ": no exception";
    } catch (const SoapTransportError& e) {
      EXPECT_NE(std::string(e.what()).find("closed without an answer"), std::string::npos)
          << e.what();
      // The request reached the peer, which may have acted on it: never to be sent elsewhere.
      EXPECT_FALSE(e.RequestUnsent());
    }
  }
  EXPECT_EQ(peer.Requests(), c.Requests);
  EXPECT_EQ(peer.Accepts(), c.Accepts);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DroppedConnection,
    testing::Values(
        // The second call goes out on the kept connection, which the peer drops: once more on
        // a new one.
        DropCase{"KeptConnectionDropped", {2}, {true, true}, 3, 2},
        // A new connection that is dropped is the peer's own failure.
        DropCase{"NewConnectionDropped", {1}, {false}, 1, 1},
        // One retry, no more.
        DropCase{"RetryDroppedToo", {2, 3}, {true, false}, 3, 2},
        DropCase{"RecoversAfterwards", {2, 3}, {true, false, true}, 4, 3},
        // The connection of a retry is kept in turn; a drop on it is retried once again.
        DropCase{"DroppedAgainAfterARetry", {2, 4, 5}, {true, true, false}, 5, 3}),
    [](const auto& info) { return std::string(info.param.Name); });

// A peer nobody listens for never saw a byte of the request: such a call may go elsewhere.
TEST(RefusedConnection, FailsAsARequestThatNeverWentOut) {
  SoapHttpClient http;
  BlockingLoop loop;
  try {
    Post(loop, http, "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/soap", "<x/>",
         "a");
    ADD_FAILURE() << "no exception";
  } catch (const SoapTransportError& e) {
    EXPECT_TRUE(e.RequestUnsent()) << e.what();
  }
}

// ---- Time-outs ----

TEST(TimeOuts, ASilentKeptConnectionTimesOutAndTheCallIsNotRepeated) {
  ScriptedPeer peer([](const ScriptedPeer::Request& r) {
    if (r.Number == 2) std::this_thread::sleep_for(1500ms);  // the second call gets no answer
    return ScriptedPeer::Answer{Ok("late or not")};
  });
  SoapHttpClient http;
  BlockingLoop loop;
  EXPECT_EQ(Post(loop, http, peer.Url(), "<x/>", "a").Status, 200);
  try {
    Post(loop, http, peer.Url(), "<x/>", "a", {.connect = 5s, .send = 5s, .receive = 300ms});
    ADD_FAILURE() << "no exception";
  } catch (const SoapTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("no answer within 300 ms"), std::string::npos) << e.what();
  }
  EXPECT_EQ(peer.Requests(), 2);
  EXPECT_EQ(peer.Accepts(), 1);
}

// The socket buffers on both sides take some megabytes; the rest of the body must not wait
// forever on a peer that never reads.
TEST(TimeOuts, APeerThatNeverReadsFailsTheSendAfterTheSendTimeout) {
  test::SilentListener silent;
  SoapHttpClient http;
  BlockingLoop loop;
  try {
    Post(loop, http, "http://127.0.0.1:" + std::to_string(silent.Port()) + "/soap",
         std::string(64 << 20, 'x'), "a", {.connect = 5s, .send = 300ms, .receive = 5s});
    ADD_FAILURE() << "no exception";
  } catch (const SoapTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("not taken within 300 ms"), std::string::npos) << e.what();
  }
}

TEST(Connect, ARefusedConnectionIsATransportError) {
  const int port = test::ClosedPort();
  SoapHttpClient http;
  BlockingLoop loop;
  try {
    Post(loop, http, "http://127.0.0.1:" + std::to_string(port) + "/soap", "<x/>", "a");
    ADD_FAILURE() << "no exception";
  } catch (const SoapTimeoutError& e) {
    ADD_FAILURE() << "time-out: " << e.what();
  } catch (const SoapTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
}

// ---- Refused requests ----

struct RefusalCase {
  const char* Name;
  std::string Path;    // after the peer's address; a full address when it holds "://"
  std::string Method;  // the request's
  std::string Action;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.Name;
}

class RefusedRequests : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedRequests, NeverReachThePeer) {
  const RefusalCase& c = GetParam();
  ScriptedPeer peer([](const ScriptedPeer::Request&) { return ScriptedPeer::Answer{Ok("x")}; });
  SoapHttpClient http;
  BlockingLoop loop;
  std::string url = c.Path.find("://") != std::string::npos ? c.Path : peer.Url(c.Path);
  if (const size_t at = url.find("PORT"); at != std::string::npos) {
    url.replace(at, 4, std::to_string(peer.Port()));
  }
  EXPECT_THROW(loop.Run(http.Exchange(url, c.Method, "<x/>", c.Action, kTestTimeouts)),
               SoapTransportError);
  EXPECT_EQ(peer.Accepts(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, RefusedRequests,
    testing::Values(RefusalCase{"LineBreakInTheQuery", "/soap?a\r\nX-Injected: 1", "POST", "a"},
                    RefusalCase{"SpaceInThePath", "/so ap", "POST", "a"},
                    RefusalCase{"LineBreakAfterThePath", "/soap\n", "POST", "a"},
                    RefusalCase{"OtherScheme", "ftp://127.0.0.1:PORT/soap", "POST", "a"},
                    RefusalCase{"LineBreakInTheAction", "/soap", "POST", "a\r\nX-Injected: 1"},
                    RefusalCase{"NulInTheAction", "/soap", "POST", std::string("a\0b", 3)},
                    RefusalCase{"SpaceInTheMethod", "/soap", "POST /x", "a"},
                    RefusalCase{"NoMethod", "/soap", "", "a"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- Certificates ----

struct CertificateCase {
  const char* Name;
  const char* Subject;  // of the peer's certificate
  const char* AltName;
  bool Trusted;  // the client trusts the certificate (its CA file)
  PeerCheck Check;
  bool Accepted;
};

void PrintTo(const CertificateCase& c, std::ostream* os) {
  *os << c.Name;
}

class Certificates : public testing::TestWithParam<CertificateCase> {};

TEST_P(Certificates, AreCheckedAsThePeerCheckSays) {
  const CertificateCase& c = GetParam();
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
  SoapClientOptions options;
  if (c.Trusted) options.ca_file = cert;
  options.peer_check = c.Check;
  SoapHttpClient http(options);
  BlockingLoop loop;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/wsdl/IStructuresInfo";
  if (c.Accepted) {
    EXPECT_EQ(loop.Run(http.Exchange(url, "GET", "", "", kTestTimeouts)).Status, 200);
    return;
  }
  try {
    loop.Run(http.Exchange(url, "GET", "", "", kTestTimeouts));
    ADD_FAILURE() << "no exception";
  } catch (const SoapTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, Certificates,
    testing::Values(
        // Not strict: a peer on a loopback address is not held to its names.
        CertificateCase{"OtherNameRelaxed", "/CN=fs.example", "subjectAltName=DNS:fs.example", true,
                        PeerCheck::kRelaxed, true},
        CertificateCase{"OtherNameStrict", "/CN=fs.example", "subjectAltName=DNS:fs.example", true,
                        PeerCheck::kStrict, false},
        CertificateCase{"OwnAddressStrict", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1", true,
                        PeerCheck::kStrict, true},
        // Trying things out: anything goes.
        CertificateCase{"UntrustedWithoutCheck", "/CN=fs.example", "subjectAltName=DNS:fs.example",
                        false, PeerCheck::kNone, true}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace px
