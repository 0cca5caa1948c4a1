// A loopback HTTP peer written with plain sockets, so that every byte of every answer is the
// test's, and the tables of answers the client must read alike.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LoopThread.h"
#include "soap/SoapClient.h"
#include "util/LoopWork.h"

namespace px {
namespace test {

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
  // Connections the peer has not seen closed yet.
  int Open() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_.size());
  }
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

inline std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct FramingCase {
  const char* Name;
  std::string Answer;
  bool HangUp;  // the peer closes after the answer
  int Status;
  std::string Reason;
  std::string Body;
  int Accepts;  // for two calls: 1 when the connection may carry the next call
};

inline void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.Name;
}

inline std::vector<FramingCase> FramingCases() {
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

struct FailureCase {
  const char* Name;
  std::string Answer;  // the peer hangs up after it
  const char* Error;   // part of the SoapTransportError's text; "" when the answer is fine
};

inline void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.Name;
}

inline std::vector<FailureCase> FailureCases() {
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

// The time-outs of the calls that are not about time-outs: far above what a call needs here.
inline const CallTimeouts kTestTimeouts{std::chrono::seconds(5), std::chrono::seconds(5),
                                        std::chrono::seconds(5)};

// One POST through http, made to its end on loop.
inline HttpReply Post(BlockingLoop& loop, SoapHttpClient& http, const std::string& url,
                      std::string_view body, std::string_view action,
                      const CallTimeouts& t = kTestTimeouts) {
  return loop.Run(http.Exchange(url, "POST", body, action, t));
}

// One POST through http, started on loop.
inline std::future<HttpReply> StartPost(LoopThread& loop, SoapHttpClient& http, std::string url,
                                        std::string body, std::string action,
                                        CallTimeouts t = kTestTimeouts) {
  return loop.Start([&http, url = std::move(url), body = std::move(body),
                     action = std::move(action), t]() -> Awaitable<HttpReply> {
    co_return co_await http.Exchange(url, "POST", body, action, t);
  });
}

}  // namespace test
}  // namespace px
