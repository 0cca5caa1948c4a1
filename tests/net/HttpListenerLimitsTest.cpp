// The listener's deadlines and bounds over loopback: slow, silent and broken clients are
// closed when their deadline passes, idle connections hold no thread, requests beyond the
// bound of bodies in flight are refused with 503, and a stop ends in bounded time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Compressed.h"
#include "RawHttpClient.h"
#include "TestSupport.h"
#include "net/HttpListener.h"
#include "net/TlsServerContext.h"

namespace px {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FieldOf;
using test::OpenFileLimit;
using test::RawHttpClient;

constexpr std::size_t kMaxBody = 1 << 20;

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Answers "[<body>]", refuses a too-large body as the web front does; counts its calls.
HttpResponse Echo(HttpRequest& request) {
  if (request.body_too_large) return {413, "text/plain", "too large"};
  return {200, "text/plain", "[" + request.body + "]"};
}

// A listener with limits whose handler answers as Echo does and counts its calls.
struct CountingListener {
  explicit CountingListener(const HttpListenerLimits& limits) : listener(4, limits) {
    listener.Activate(0, OnWorkers([this](HttpRequest& r) {
                        ++calls;
                        return Echo(r);
                      }),
                      kMaxBody, "127.0.0.1");
  }
  int Port() const { return listener.Port(); }
  std::atomic<int> calls{0};
  HttpListener listener;  // after calls: gone before it
};

TEST(HttpListenerDeadlines, ASlowHeadIsClosedWhenTheHeaderDeadlinePasses) {
  HttpListenerLimits limits;
  limits.header_timeout = 400ms;
  CountingListener counting(limits);
  HttpListener& listener = counting.listener;

  // Half a head, then nothing.
  RawHttpClient half(listener.Port());
  ASSERT_TRUE(half.Send("POST /soap HTTP/1.1\r\nHost: t\r\nContent-Le"));
  // A byte every 100 ms: each read is quick, the head as a whole is not.
  RawHttpClient drip(listener.Port());
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    const std::string head = "GET /page HTTP/1.1\r\nHost: t\r\nX-Slow: ";
    for (std::size_t i = 0; dripping && i < 200; ++i) {
      if (!drip.Send(std::string(1, head[i % head.size()]))) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Connected and silent from the start.
  RawHttpClient silent(listener.Port());

  EXPECT_TRUE(half.ClosedWithin(4s));
  EXPECT_TRUE(silent.ClosedWithin(4s));
  EXPECT_TRUE(test::WaitUntil([&] { return listener.OpenConnections() == 0; }, 4s))
      << listener.OpenConnections() << " connections still open";
  dripping = false;
  dripper.join();
  EXPECT_EQ(counting.calls.load(), 0);

  // The listener still serves a client that behaves.
  RawHttpClient good(listener.Port());
  ASSERT_TRUE(good.Send(Post("/soap", "x")));
  EXPECT_EQ(good.ReadAnswer().body, "[x]");
}

TEST(HttpListenerDeadlines, ABodyThatStopsIsClosedWhenTheBodyDeadlinePasses) {
  HttpListenerLimits limits;
  limits.body_timeout = 400ms;
  // Neither of these may be the one that closes it.
  limits.header_timeout = 5min;
  limits.idle_timeout = 5min;
  CountingListener listener(limits);
  const std::string head = "POST /soap HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n";
  // The whole head and nothing of the body; the head with a part of the body; the head, and
  // the part later.
  RawHttpClient bare(listener.Port());
  ASSERT_TRUE(bare.Send(head));
  RawHttpClient part(listener.Port());
  ASSERT_TRUE(part.Send(head + "abc"));
  RawHttpClient later(listener.Port());
  ASSERT_TRUE(later.Send(head));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(later.Send("abc"));
  for (RawHttpClient* client : {&bare, &part, &later}) EXPECT_TRUE(client->ClosedWithin(4s));
  EXPECT_EQ(listener.calls.load(), 0);
}

TEST(HttpListenerDeadlines, AClientThatNeverReadsItsAnswerIsClosedAfterTheSendDeadline) {
  // Declared before the listener, so that the listener (and the worker still answering
  // with it) is gone before the answer's text.
  const std::string big(32 << 20, 'a');
  HttpListenerLimits limits;
  limits.send_timeout = 500ms;
  HttpListener listener(4, limits);
  listener.Activate(0, OnWorkers([&big](HttpRequest&) {
                      return HttpResponse{200, "text/plain", big};
                    }),
                    kMaxBody, "127.0.0.1");
  RawHttpClient stuck(listener.Port(), 4096);
  ASSERT_TRUE(stuck.Send(Post("/big", "")));
  // The answer is far larger than what both socket buffers hold.
  ASSERT_TRUE(test::WaitUntil([&] { return listener.OpenConnections() == 1; }));
  // Generous for slow builds (sanitizers); a passing run ends soon after the 500 ms deadline.
  EXPECT_TRUE(test::WaitUntil([&] { return listener.OpenConnections() == 0; }, 30s))
      << "the stalled answer and its connection must be freed";
}

TEST(HttpListenerDeadlines, AnIdleKeepAliveConnectionIsClosedAfterTheIdleTime) {
  HttpListenerLimits limits;
  limits.idle_timeout = 300ms;
  HttpListener listener(4, limits);
  listener.Activate(0, OnWorkers(Echo), kMaxBody, "127.0.0.1");
  RawHttpClient client(listener.Port());
  ASSERT_TRUE(client.Send(Post("/soap", "1")));
  ASSERT_EQ(client.ReadAnswer().body, "[1]");
  EXPECT_TRUE(client.ClosedWithin(4s));
}

TEST(HttpListenerConnections, AThousandIdleKeepAliveClientsDoNotStopANewOne) {
  constexpr int kClients = 1000;
  OpenFileLimit files;
  if (files.Current() < 2 * kClients + 100) GTEST_SKIP() << "too few file descriptors";
  // Far fewer workers than connections: an idle connection must hold none. The idle deadline
  // is far longer than opening the thousand connections may take on a slow build.
  HttpListenerLimits limits;
  limits.idle_timeout = 5min;
  HttpListener listener(4, limits);
  listener.Activate(0, OnWorkers(Echo), kMaxBody, "127.0.0.1");
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  for (int i = 0; i < kClients; ++i) {
    idle.push_back(std::make_unique<RawHttpClient>(listener.Port()));
    ASSERT_TRUE(idle.back()->Send(Post("/soap", "first")));
    ASSERT_EQ(idle.back()->ReadAnswer().body, "[first]") << "client " << i;
  }
  EXPECT_EQ(listener.OpenConnections(), static_cast<std::size_t>(kClients));

  RawHttpClient newcomer(listener.Port());
  ASSERT_TRUE(newcomer.Send(Post("/soap", "new")));
  EXPECT_EQ(newcomer.ReadAnswer().body, "[new]");

  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(idle[i]->Send(Post("/soap", std::to_string(i))));
  }
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    if (idle[i]->ReadAnswer().body == "[" + std::to_string(i) + "]") ++answered;
  }
  EXPECT_EQ(answered, kClients);
}

// While it lives the process can open no descriptor: every number below the soft limit is
// taken. The listener's next accept finds none.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit saved_{};
};

// A client whose socket (and the event loop it runs on) is made while descriptors are left,
// and which connects and asks later, when none are: the listener must make room to accept it.
class Newcomer {
 public:
  explicit Newcomer(bool tls) : tls_(tls), context_(asio::ssl::context::tls_client) {
    context_.set_verify_mode(asio::ssl::verify_none);
    stream_.emplace(io_, context_);
    stream_->next_layer().open(asio::ip::tcp::v4());
    // The random generator's first use may open a device; not while no descriptor is left.
    unsigned char random_bytes[16];
    RAND_bytes(random_bytes, sizeof random_bytes);
  }
  // The answer's body; "" when none came within the time.
  std::string Ask(int port, const std::string& request, std::chrono::seconds within) {
    std::string body;
    asio::co_spawn(io_, Exchange(port, request, body), asio::detached);
    io_.run_for(within);
    return body;
  }

 private:
  asio::awaitable<void> Exchange(int port, std::string request, std::string& body) {
    co_await stream_->next_layer().async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
        asio::use_awaitable);
    if (tls_) {
      co_await stream_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      co_await asio::async_write(*stream_, asio::buffer(request), asio::use_awaitable);
    } else {
      co_await asio::async_write(stream_->next_layer(), asio::buffer(request), asio::use_awaitable);
    }
    // The answer's head, then as much body as its Content-Length says.
    std::string got;
    char buf[4096];
    for (;;) {
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string length = FieldOf(got.substr(0, end + 2), "Content-Length");
        const std::size_t size = length.empty() ? 0 : std::stoul(length);
        if (got.size() >= end + 4 + size) {
          body = got.substr(end + 4, size);
          co_return;
        }
      }
      const std::size_t n =
          tls_ ? co_await stream_->async_read_some(asio::buffer(buf), asio::use_awaitable)
               : co_await stream_->next_layer().async_read_some(asio::buffer(buf),
                                                                asio::use_awaitable);
      got.append(buf, n);
    }
  }

  bool tls_;
  asio::io_context io_;
  asio::ssl::context context_;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
};

// With no descriptor left, connections that wait for a request make room for a newcomer:
// silent ones, idle kept-alive ones, and TLS connections that never began their handshake.
// Their deadlines are far away, so a newcomer that waited for them would never be served.
struct SheddingCase {
  const char* Name;
  bool Tls;
  bool SpokeOnce;  // each idle connection was answered once and is kept alive
};

void PrintTo(const SheddingCase& c, std::ostream* os) {
  *os << c.Name;
}

class Shedding : public testing::TestWithParam<SheddingCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    ASSERT_EQ(test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                "-keyout", *dir_ / "server.key", "-out", *dir_ / "server.cer",
                                "-days", "2", "-subj", "/CN=localhost"}),
              0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::TempDir* dir_;
};
test::TempDir* Shedding::dir_ = nullptr;

TEST_P(Shedding, IdleConnectionsMakeRoomWhenDescriptorsRunOut) {
  const SheddingCase& c = GetParam();
  constexpr int kIdle = 40;
  HttpListenerLimits limits;
  limits.header_timeout = 5min;
  limits.idle_timeout = 5min;
  HttpListener listener(4, limits);
  if (c.Tls)
    listener.SetTlsContext(MakeTlsServerContext(*dir_ / "server.cer", *dir_ / "server.key"));
  listener.Activate(0, OnWorkers(Echo), kMaxBody, "127.0.0.1");

  std::vector<std::unique_ptr<RawHttpClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawHttpClient>(listener.Port()));
    if (c.SpokeOnce) {
      ASSERT_TRUE(idle.back()->Send(Post("/soap", "first")));
      ASSERT_EQ(idle.back()->ReadAnswer().body, "[first]");
    }
  }
  ASSERT_TRUE(test::WaitUntil([&] { return listener.OpenConnections() == kIdle; }));

  Newcomer newcomer(c.Tls);
  std::string answer;
  {
    NoDescriptorLeft none;
    answer = newcomer.Ask(listener.Port(), Post("/soap", "new"), 20s);
  }
  EXPECT_EQ(answer, "[new]");
  EXPECT_TRUE(idle.front()->ClosedWithin(10s)) << "the oldest idle connection made room";
}

INSTANTIATE_TEST_SUITE_P(Idle, Shedding,
                         testing::Values(SheddingCase{"PlainSilent", false, false},
                                         SheddingCase{"PlainKeptAlive", false, true},
                                         SheddingCase{"TlsWithoutHandshake", true, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Requests that the listener answers itself, or hands on at once: none may wait for a
// deadline (the header deadline here is the default 10 s; the old server took 60 s).
struct PromptCase {
  const char* Name;
  std::string Bytes;
  bool HalfClose;  // the client ends its side after the bytes
  int Status;
  std::string Body;  // expected body; "" not checked
  bool Closes;       // the connection ends after the answer
};

void PrintTo(const PromptCase& c, std::ostream* os) {
  *os << c.Name;
}

std::vector<PromptCase> PromptCases() {
  const std::string chunkedHead =
      "POST /soap HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string bigChunk(kMaxBody + 10, 'c');
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", bigChunk.size());
  return {
      {"DeclaredTooLargeWithoutItsBody",
       "POST /soap HTTP/1.1\r\nHost: t\r\nContent-Length: 900000000\r\n\r\n", false, 413,
       "too large", true},
      {"TooLargeWithExpectContinue",
       "POST /soap HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: "
       "900000000\r\n\r\n",
       false, 413, "too large", true},
      {"ChunkedPastTheLimit", chunkedHead + size + bigChunk + "\r\n0\r\n\r\n", false, 413,
       "too large", true},
      {"PostWithoutLengthHasAnEmptyBody", "POST /soap HTTP/1.1\r\nHost: t\r\n\r\n", false, 200,
       "[]", false},
      {"ChunkedBody", chunkedHead + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false, 200, "[abcde]",
       false},
      {"PartialRequestLine", "POST /so", true, 400, "", true},
      {"PartialHead", "POST /soap HTTP/1.1\r\nHost: t\r\n", true, 400, "", true},
      {"GarbledRequestLine", "NOT A REQUEST\r\n\r\n", false, 400, "", true},
      {"BadVersion", "GET / HTTP/9\r\n\r\n", false, 400, "", true},
      {"BadChunkSize", chunkedHead + "zz\r\nabc\r\n", false, 400, "", true},
      {"HeadTooLarge",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(100 * 1024, 'b') + "\r\n\r\n", false,
       431, "", true},
      {"Http10ClosesAfterTheAnswer", "POST /soap HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", false,
       200, "[ab]", true},
  };
}

class PromptAnswers : public testing::TestWithParam<PromptCase> {
 protected:
  static void SetUpTestSuite() {
    listener_ = new HttpListener(4);
    listener_->Activate(0, OnWorkers(Echo), kMaxBody, "127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete listener_;
    listener_ = nullptr;
  }
  static HttpListener* listener_;
};
HttpListener* PromptAnswers::listener_ = nullptr;

TEST_P(PromptAnswers, ComeWithoutWaitingForADeadline) {
  const PromptCase& c = GetParam();
  RawHttpClient client(listener_->Port());
  client.Send(c.Bytes);
  if (c.HalfClose) client.ShutdownWrite();
  const auto answer = client.ReadAnswer(5s);
  ASSERT_EQ(answer.status, c.Status) << answer.head;
  if (!c.Body.empty()) {
    EXPECT_EQ(answer.body, c.Body);
  }
  if (c.Closes) {
    EXPECT_TRUE(client.ClosedWithin(5s));
  } else {
    // Still good for another request.
    ASSERT_TRUE(client.Send(Post("/soap", "again")));
    EXPECT_EQ(client.ReadAnswer(5s).body, "[again]");
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, PromptAnswers, testing::ValuesIn(PromptCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Answers with the body's size; holds requests to "/hold" until opened.
class Gate {
 public:
  HttpResponse operator()(HttpRequest& request) {
    if (request.path == "/hold") {
      std::unique_lock<std::mutex> lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      --held_;
    }
    return {200, "text/plain", std::to_string(request.body.size())};
  }
  int Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  bool WaitHeld(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return held_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

TEST(HttpListenerBodiesInFlight, PastTheBoundNewRequestsGet503) {
  HttpListenerLimits limits;
  limits.max_body_bytes_in_flight = 100'000;
  HttpListener listener(8, limits);
  Gate gate;
  listener.Activate(0, OnWorkers([&gate](HttpRequest& r) { return gate(r); }), kMaxBody,
                    "127.0.0.1");

  RawHttpClient holder(listener.Port());
  ASSERT_TRUE(holder.Send(Post("/hold", std::string(80'000, 'h'))));
  ASSERT_TRUE(gate.WaitHeld(1));

  RawHttpClient over(listener.Port());
  ASSERT_TRUE(over.Send(Post("/soap", std::string(40'000, 'o'))));
  const auto refused = over.ReadAnswer();
  EXPECT_EQ(refused.status, 503) << refused.head;
  EXPECT_FALSE(FieldOf(refused.head, "Retry-After").empty()) << refused.head;

  RawHttpClient fits(listener.Port());
  ASSERT_TRUE(fits.Send(Post("/soap", std::string(10'000, 'f'))));
  EXPECT_EQ(fits.ReadAnswer().body, "10000");

  gate.Open();
  EXPECT_EQ(holder.ReadAnswer().body, "80000");
  // Answered requests give their bytes back.
  RawHttpClient after(listener.Port());
  ASSERT_TRUE(after.Send(Post("/soap", std::string(90'000, 'a'))));
  EXPECT_EQ(after.ReadAnswer().body, "90000");
}

// Compressed bodies sent at once count against the bound as the bodies they decode to: a
// small gzip body that decodes to a megabyte holds a megabyte, and those past the bound are
// turned away with 503 as plain ones are.
struct InFlightCase {
  const char* Name;
  std::string Fields;  // besides Host and Content-Length
  std::string (*Encode)(const std::string&);
  int MostHeld;  // bodies of kDecoded bytes (and their compressed bytes) the bound holds
};

void PrintTo(const InFlightCase& c, std::ostream* os) {
  *os << c.Name;
}

constexpr std::size_t kDecoded = 1 << 20;
constexpr std::uint64_t kInFlight = 4 << 20;

std::string AsItIs(const std::string& data) {
  return data;
}
std::string Deflated(const std::string& data) {
  return test::Compressed(data, 15);
}
std::string GzipChunked(const std::string& data) {
  const std::string gzip = test::Gzipped(data);
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", gzip.size());
  return size + gzip + "\r\n0\r\n\r\n";
}

class BodiesInFlight : public testing::TestWithParam<InFlightCase> {};

TEST_P(BodiesInFlight, DecodedBytesCountAsBytesRead) {
  const InFlightCase& c = GetParam();
  constexpr int kClients = 8;
  HttpListenerLimits limits;
  limits.max_body_bytes_in_flight = kInFlight;
  HttpListener listener(kClients + 2, limits);
  Gate gate;
  listener.Activate(0, OnWorkers([&gate](HttpRequest& r) { return gate(r); }), 2 * kDecoded,
                    "127.0.0.1");

  const std::string body = c.Encode(std::string(kDecoded, 'z'));
  const bool chunked = c.Fields.find("chunked") != std::string::npos;
  std::string request = "POST /hold HTTP/1.1\r\nHost: t\r\n" + c.Fields;
  if (!chunked) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  std::vector<std::future<RawHttpClient::Answer>> answers;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(listener.Port()));
    ASSERT_TRUE(clients.back()->Send(request));
  }
  for (auto& client : clients) {
    answers.push_back(
        std::async(std::launch::async, [&client] { return client->ReadAnswer(30s); }));
  }
  // Each request is either held by the handler or already turned away.
  const auto turned_away = [&] {
    int n = 0;
    for (auto& a : answers) n += a.wait_for(0s) == std::future_status::ready;
    return n;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return gate.Held() + turned_away() == kClients; }, 20s))
      << gate.Held() << " held, " << turned_away() << " answered";
  // As many as the bound holds, no more and no fewer: a decoded body is held against the
  // bound at once, as a plain one is by its Content-Length.
  const int held = gate.Held();
  EXPECT_EQ(held, c.MostHeld);
  gate.Open();
  int served = 0, busy = 0;
  for (auto& a : answers) {
    const RawHttpClient::Answer answer = a.get();
    if (answer.status == 200) {
      ++served;
      EXPECT_EQ(answer.body, std::to_string(kDecoded)) << "the handler gets the decoded body";
    } else {
      ++busy;
      EXPECT_EQ(answer.status, 503) << answer.head;
      EXPECT_FALSE(FieldOf(answer.head, "Retry-After").empty()) << answer.head;
    }
  }
  EXPECT_EQ(served, held);
  EXPECT_EQ(busy, kClients - held);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodiesInFlight,
    testing::Values(
        // Plain bodies of kDecoded bytes fit kInFlight / kDecoded times.
        InFlightCase{"Plain", "", AsItIs, 4},
        // A decoded body holds its compressed bytes besides, so one fewer fits.
        InFlightCase{"Gzip", "Content-Encoding: gzip\r\n", test::Gzipped, 3},
        InFlightCase{"Deflate", "Content-Encoding: deflate\r\n", Deflated, 3},
        InFlightCase{"GzipTransferCoding", "Transfer-Encoding: gzip, chunked\r\n", GzipChunked, 3}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HttpListenerStop, UnderLoadEveryRequestIsAnsweredOrClosedAndStopIsBounded) {
  HttpListenerLimits limits;
  limits.stop_grace = 1500ms;
  HttpListener listener(4, limits);
  std::atomic<int> running{0};
  const auto slow = [&running](HttpRequest& r) {
    ++running;
    std::this_thread::sleep_for(500ms);
    return Echo(r);
  };
  listener.Activate(0, OnWorkers(std::ref(slow)), kMaxBody, "127.0.0.1");

  std::vector<std::unique_ptr<RawHttpClient>> busy, idle, halfway;
  for (int i = 0; i < 40; ++i) {
    busy.push_back(std::make_unique<RawHttpClient>(listener.Port()));
    ASSERT_TRUE(busy.back()->Send(Post("/soap", "b")));
  }
  for (int i = 0; i < 10; ++i) {
    halfway.push_back(std::make_unique<RawHttpClient>(listener.Port()));
    ASSERT_TRUE(
        halfway.back()->Send("POST /soap HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12"));
    idle.push_back(std::make_unique<RawHttpClient>(listener.Port()));
  }
  ASSERT_TRUE(test::WaitUntil([&] { return running.load() >= 4; }));
  ASSERT_TRUE(test::WaitUntil([&] { return listener.OpenConnections() == 60; }));

  const auto start = std::chrono::steady_clock::now();
  listener.Deactivate();
  const auto took = std::chrono::steady_clock::now() - start;
  // Grace, one handler's time already under way, the wind-up, and slack for a busy machine.
  EXPECT_LT(took, 1500ms + 500ms + 1s + 2s);
  EXPECT_EQ(listener.OpenConnections(), 0u);
  EXPECT_FALSE(listener.Active());

  int answered = 0, refused = 0;
  for (auto& c : busy) {
    const auto a = c->ReadAnswer(1s);
    if (a.status == 200) ++answered;
    if (a.status == 503) ++refused;
    if (a.status == 0) {
      EXPECT_TRUE(c->ClosedWithin(1s));
    }
  }
  EXPECT_GE(answered, 4) << "requests already running finish";
  EXPECT_GT(refused, 0) << "requests waiting for a worker are refused";
  for (auto& c : idle) EXPECT_TRUE(c->ClosedWithin(1s));
  for (auto& c : halfway) EXPECT_TRUE(c->ClosedWithin(1s));

  // The same object starts again.
  listener.Activate(0, OnWorkers(Echo), kMaxBody, "127.0.0.1");
  RawHttpClient again(listener.Port());
  ASSERT_TRUE(again.Send(Post("/soap", "again")));
  EXPECT_EQ(again.ReadAnswer().body, "[again]");
}

// A load balancer that had begun to send a request when the listener stopped gets its
// answer, with the connection closed after it: it could not have sent the request to
// another server again. A kept-alive connection between requests goes at once.
TEST(HttpListenerStop, ARequestBeingReadWhenTheStopComesIsAnswered) {
  HttpListenerLimits limits;
  limits.event_loops = 1;  // the stop reaches both connections in the order they came
  limits.stop_grace = 5s;
  HttpListener listener(4, limits);
  listener.Activate(0, OnWorkers(Echo), kMaxBody, "127.0.0.1");
  RawHttpClient halfway(listener.Port());
  ASSERT_TRUE(halfway.Send("POST /soap HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12"));
  ASSERT_TRUE(test::WaitUntil([&] { return listener.OpenConnections() == 1; }));
  // Kept alive after an answer: idle between requests.
  RawHttpClient idle(listener.Port());
  ASSERT_TRUE(idle.Send(Post("/soap", "first")));
  ASSERT_EQ(idle.ReadAnswer().body, "[first]");

  std::thread stopper([&] { listener.Deactivate(); });
  EXPECT_TRUE(idle.ClosedWithin(2s));
  ASSERT_TRUE(halfway.Send("3456789012"));
  const auto answer = halfway.ReadAnswer(3s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[1234567890]");
  EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << answer.head;
  EXPECT_TRUE(halfway.ClosedWithin(2s));
  stopper.join();
  EXPECT_EQ(listener.OpenConnections(), 0u);
}

TEST(HttpListenerStop, ASecondListenerOnTheSamePortFailsToBind) {
  HttpListener first(2), second(2);
  first.Activate(0, OnWorkers(Echo), kMaxBody, "127.0.0.1");
  EXPECT_THROW(second.Activate(first.Port(), OnWorkers(Echo), kMaxBody, "127.0.0.1"),
               std::exception);
  EXPECT_FALSE(second.Active());
}

}  // namespace
}  // namespace px
