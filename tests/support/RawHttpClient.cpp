/*
 * Speaks HTTP over a plain blocking socket, leaving the bytes and their timing to the test. The
 * constructors connect or throw. Receive collects input in buffer_, from which ReadAnswer cuts one
 * answer at a time, keeping the rest for the next call. Each wait has one deadline on the steady
 * clock, so a peer that trickles bytes cannot stretch it.
 */
#include "RawHttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace px::test {

RawHttpClient::RawHttpClient(int port, int receive_buffer)
    : RawHttpClient("127.0.0.1", port, receive_buffer) {}

RawHttpClient::RawHttpClient(const std::string& address, int port, int receive_buffer) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // The text itself picks the family; host names are not resolved and end in the exception.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    throw std::runtime_error("not an address: " + address);
  }
  fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Must come before connect, because TCP settles its window scaling in the handshake.
  if (receive_buffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  const int one = 1;
  // Without this, small writes could be held back and merged, and a test could not send a request
  // piece by piece.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // The destructor does not run for a constructor that throws, so the descriptor is closed here.
    close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawHttpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the test
    // program. send may take only part, hence the loop.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends only the sending side; answers can still be read.
void RawHttpClient::ShutdownWrite() {
  shutdown(fd_, SHUT_WR);
}

int RawHttpClient::Receive(std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as a time-out.
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return 1;
  }
}

RawHttpClient::Answer RawHttpClient::ReadAnswer(std::chrono::milliseconds within,
                                                bool without_body) {
  const auto until = std::chrono::steady_clock::now() + within;
  Answer answer;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (Receive(until) <= 0) return answer;
  }
  // end + 2 keeps the last field's line end, without which FieldOf would miss that field.
  answer.head = buffer_.substr(0, end + 2);
  const std::string length = FieldOf(answer.head, "Content-Length");
  const std::size_t size = length.empty() || without_body ? 0 : std::stoul(length);
  // With the blank line found at 40 and a length of 5, this waits for 49 bytes. Giving up here
  // returns the head with status 0.
  while (buffer_.size() < end + 4 + size) {
    if (Receive(until) <= 0) return answer;
  }
  answer.body = buffer_.substr(end + 4, size);
  buffer_.erase(0, end + 4 + size);
  // In "HTTP/1.1 200 OK" the code starts at offset 9.
  if (answer.head.size() > 12) answer.status = std::atoi(answer.head.c_str() + 9);
  return answer;
}

bool RawHttpClient::ClosedWithin(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const int r = Receive(until);
    if (r == 0) return true;
    if (r < 0) return false;
    buffer_.clear();
  }
}

// Starts at the first line end, so the status line is passed over. Names match in any case, and
// the colon's position rules out longer names that merely begin with name.
std::string FieldOf(const std::string& head, std::string_view name) {
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    const std::string line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.c_str(), name.data(), name.size()) == 0) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    pos = end;
  }
  return {};
}

}  // namespace px::test
