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
#include <vector>

#include "TestSupport.h"
#include "soap/SoapClient.h"

namespace px {
namespace {

using namespace std::chrono_literals;

const Timeouts kTimeouts{Poco::Timespan(5, 0), Poco::Timespan(5, 0), Poco::Timespan(5, 0)};

// A loopback HTTP peer: counts the connections it accepts, reads each request (head and a
// Content-Length body) and sends back the bytes its script returns for it, then hangs up when
// the script says so (no bytes and a hang-up: the request is dropped without a word).
class ScriptedPeer {
 public:
  struct Request {
    int Number;      // from 1, across connections
    int Connection;  // from 1
    std::string Head;
    std::string Body;
  };
  struct Answer {
    std::string Bytes;
    bool HangUp = false;
  };
  using Script = std::function<Answer(const Request&)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 128) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~ScriptedPeer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listen_);
  }

  std::string Url(const std::string& path = "/soap") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }
  int Accepts() const { return accepts_; }
  int Requests() const { return requests_; }
  std::string LastHead() {
    std::lock_guard lock(mutex_);
    return last_head_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int connection = ++accepts_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
    }
  }

  void Serve(int fd, int connection) {
    std::string in;
    char buf[65536];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return Close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      Request r{0, connection, in.substr(0, end + 4), {}};
      in.erase(0, end + 4);
      size_t length = 0;
      if (const size_t at = r.Head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(r.Head.substr(at + 16));
      }
      while (in.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return Close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      r.Body = in.substr(0, length);
      in.erase(0, length);
      r.Number = ++requests_;
      {
        std::lock_guard lock(mutex_);
        last_head_ = r.Head;
      }
      const Answer a = script_(r);
      for (size_t sent = 0; sent < a.Bytes.size();) {
        const ssize_t n = ::send(fd, a.Bytes.data() + sent, a.Bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return Close(fd);
        sent += static_cast<size_t>(n);
      }
      if (a.HangUp) return Close(fd);
    }
  }

  void Close(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }

  Script script_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0}, requests_{0};
  std::mutex mutex_;  // guards open_, workers_, last_head_
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::string last_head_;
  std::thread acceptor_;  // last: starts once everything above exists
};

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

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

struct FramingCase {
  const char* Name;
  std::string Answer;
  bool HangUp;  // the peer closes after the answer
  int Status;
  std::string Reason;
  std::string Body;
  int Accepts;  // for two calls: 1 when the connection may carry the next call
};

std::vector<FramingCase> FramingCases() {
  return {
      {"ContentLength", Ok("hello"), false, 200, "OK", "hello", 1},
      {"Chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nhel\r\n2\r\nlo\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       false, 200, "OK", "hello", 1},
      {"UntilTheEndOfTheStream", "HTTP/1.1 200 OK\r\n\r\nhello", true, 200, "OK", "hello", 2},
      {"Http10WithoutKeepAlive", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200,
       "OK", "hello", 2},
      {"ConnectionClose", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       true, 200, "OK", "hello", 2},
      {"InterimContinueSkipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200,
       "OK", "hello", 1},
      {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "No Content", "", 1},
      {"FaultStatusAndReason",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nfault", false, 500,
       "Internal Server Error", "fault", 1},
      {"RedirectNotFollowed",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n", false,
       302, "Found", "", 1},
      {"ContentEncodingLeftAlone",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", false, 200,
       "OK", "hello", 1},
      {"BytesAfterTheAnswer", Ok("hello") + "HTTP/1.1 200 OK\r\n", false, 200, "OK", "hello", 2},
  };
}

class AnswerFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(AnswerFraming, IsReadAndDecidesWhetherTheConnectionIsKept) {
  const FramingCase& c = GetParam();
  ScriptedPeer peer([&](const ScriptedPeer::Request&) {
    return ScriptedPeer::Answer{c.Answer, c.HangUp};
  });
  SoapClientOptions options;
  options.idle_timeout = 10s;
  SoapHttpClient http(options);
  for (int i = 0; i < 2; ++i) {
    const HttpReply reply = http.Exchange(peer.Url(), "POST", "<x/>", "urn:a#b", kTimeouts);
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Reason, c.Reason);
    EXPECT_EQ(reply.Body, c.Body);
  }
  EXPECT_EQ(peer.Accepts(), c.Accepts);
  EXPECT_EQ(peer.Requests(), 2);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerFraming, testing::ValuesIn(FramingCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

struct FailureCase {
  const char* Name;
  std::string Answer;  // the peer hangs up after it
  const char* Error;   // part of the SoapTransportError's text; "" when the answer is fine
};

std::vector<FailureCase> FailureCases() {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  return {
      {"AtTheLimit", Ok("0123456789"), ""},
      {"DeclaredLengthOverTheLimit", Ok("0123456789A"), "exceeds the limit of 10 bytes"},
      {"ChunksOverTheLimit", chunked + "6\r\n012345\r\n5\r\n6789A\r\n0\r\n\r\n",
       "exceeds the limit of 10 bytes"},
      {"ChunksAtTheLimit", chunked + "6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n", ""},
      {"CutShort", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "was cut short"},
      {"ChunksCutShort", chunked + "6\r\n012", "was cut short"},
      {"ClosedWithoutAnswer", "", "closed without an answer"},
      {"NotHttp", "SOAP/9 hello\r\n\r\n", "failed"},
  };
}

class AnswerFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(AnswerFailure, IsATransportErrorAndNotRetriedOnANewConnection) {
  const FailureCase& c = GetParam();
  ScriptedPeer peer([&](const ScriptedPeer::Request&) {
    return ScriptedPeer::Answer{c.Answer, true};
  });
  SoapHttpClient http(nullptr, 10);
  if (std::string(c.Error).empty()) {
    EXPECT_EQ(http.Exchange(peer.Url(), "POST", "<x/>", "a", kTimeouts).Body.size(), 10u);
  } else {
    try {
      http.Exchange(peer.Url(), "POST", "<x/>", "a", kTimeouts);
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
