// A bare TCP client on loopback for the listener and flood tests: it writes exactly the bytes
// it is given and reads with time limits, so tests can play slow, broken or silent clients.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <string_view>

namespace px::test {

class RawHttpClient {
 public:
  // Connects to 127.0.0.1:port; receive_buffer > 0 shrinks the socket's receive buffer.
  explicit RawHttpClient(int port, int receive_buffer = 0);
  // Connects to an IPv4 or IPv6 address ("::1") at port.
  RawHttpClient(const std::string& address, int port, int receive_buffer = 0);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // False when the peer no longer takes data.
  bool Send(std::string_view bytes);
  void ShutdownWrite();

  struct Answer {
    int status = 0;  // 0: no complete answer came
    std::string head;
    std::string body;
  };
  // One answer (head and Content-Length body) within the time; without_body: the answer to
  // a HEAD request, whose Content-Length comes without a body.
  Answer ReadAnswer(std::chrono::milliseconds within = std::chrono::seconds(5),
                    bool without_body = false);
  // True when the peer closed (end of stream or reset) within the time; what came before the
  // close is dropped.
  bool ClosedWithin(std::chrono::milliseconds within);

 private:
  // Appends what arrives to buffer_; 0 on close, -1 on time-out.
  int Receive(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string buffer_;
};

// Raises the soft limit of open files to the hard limit for the test's life, for tests that
// hold a thousand connections or more.
class OpenFileLimit {
 public:
  OpenFileLimit() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;
  rlim_t Current() const {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit saved_{};
};

// The value of a header field in an answer's head ("" when absent).
std::string FieldOf(const std::string& head, std::string_view name);

}  // namespace px::test
