#include "soap/SoapClient.h"

#include <Poco/Exception.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/URI.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "xml/XmlDocument.h"

namespace px {

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Resolved WSDL endpoints are kept this long; a feature server that moves is found again
// soon, and one whose WSDL disappears fails its calls soon after.
constexpr auto kWsdlCacheTime = std::chrono::seconds(10);
// Idle connections kept per peer. A connection only goes idle after a call used it, so the
// pool never holds more than the calls that ran at once; this bound only caps descriptors.
constexpr size_t kMaxIdlePerEndpoint = 1024;
// Parsed addresses kept; the broker talks to a handful of feature servers.
constexpr size_t kMaxParsedAddresses = 256;
// The answer's status line and header fields together.
constexpr std::uint32_t kMaxAnswerHeadBytes = 256 * 1024;
// What one read asks the socket for: an answer of a few kilobytes comes in one recv(2).
constexpr size_t kReadBufferBytes = 16 * 1024;
// A body up to this size goes out in the same TLS record write as the head.
constexpr size_t kTlsCoalesceBytes = 16 * 1024;

std::once_flag ssl_init;

// Where an address sends its calls, parsed once.
struct Target {
  std::string key;          // scheme://host:port: the connections kept for it
  std::string host;         // as name resolution and certificate checks take it
  std::string host_header;  // the Host field: brackets around IPv6, port when not the default
  std::string path;         // the request target
  std::uint16_t port = 0;
  bool secure = false;
};

Target ParseTarget(const std::string& url) {
  // Spaces and control characters would end up in the request head; no address has them.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7F;
      })) {
    throw SoapTransportError("Invalid address: it contains spaces or control characters");
  }
  Poco::URI uri;
  try {
    uri = Poco::URI(url);
  } catch (const Poco::Exception& e) {
    throw SoapTransportError("Invalid address \"" + url + "\": " + e.displayText());
  }
  const std::string& scheme = uri.getScheme();
  if ((scheme != "http" && scheme != "https") || uri.getHost().empty()) {
    throw SoapTransportError("Unsupported address \"" + url + "\" (http or https expected)");
  }
  Target t;
  t.secure = scheme == "https";
  t.host = uri.getHost();
  t.port = uri.getPort();
  t.key = scheme + "://" + t.host + ":" + std::to_string(t.port);
  t.host_header = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != (t.secure ? 443 : 80)) t.host_header += ":" + std::to_string(t.port);
  t.path = uri.getPathEtc();
  if (t.path.empty()) t.path = "/";
  return t;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsLoopback(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string Millis(const Poco::Timespan& t) {
  return std::to_string(t.totalMilliseconds()) + " ms";
}

std::string SystemText(int err) {
  return error_code(err, boost::system::system_category()).message();
}

// The first queued OpenSSL error of this thread as text (the queue is emptied), or what the
// socket said.
std::string TlsErrorText(int ssl_error, int saved_errno) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    return saved_errno != 0 ? SystemText(saved_errno) : "the connection was closed";
  }
  return "TLS error " + std::to_string(ssl_error);
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a connection the peer
// has reset; this one sends with MSG_NOSIGNAL. A time-out of the (blocking) socket comes back
// as a retry, which SSL_get_error reports as SSL_ERROR_WANT_READ / WANT_WRITE.
int FdOf(BIO* b) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}

int BioWrite(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(FdOf(b), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(FdOf(b), data, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  return 0;
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "px socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// A request's head into head (its old content replaced).
void BuildRequestHead(std::string& head, const std::string& method, const Target& target,
                      size_t body_size, std::string_view soap_action, bool keep_alive) {
  head.clear();
  head.append(method).append(1, ' ').append(target.path).append(" HTTP/1.1\r\nHost: ");
  head.append(target.host_header).append("\r\n");
  const bool post = method == "POST";
  if (post) {
    head.append("Content-Type: ").append(kSoapContentType).append("\r\nSOAPAction: \"");
    head.append(soap_action).append("\"\r\n");
  }
  if (post || body_size > 0) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, body_size).ptr;
    head.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  head.append(keep_alive ? "Connection: Keep-Alive\r\n\r\n" : "Connection: Close\r\n\r\n");
}

// A method or SOAP action that would break the request head is refused before anything is
// sent.
void CheckRequest(const std::string& url, const std::string& method, std::string_view action) {
  if (action.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
      method.empty() || method.find_first_of(" \r\n") != std::string::npos) {
    throw SoapTransportError("Call to " + url + " refused: invalid method or SOAP action");
  }
}

// A failed exchange as its caller learns of it: sent says whether the request went out.
[[noreturn]] void ThrowExchangeFailure(const error_code& ec, const std::string& url, bool sent,
                                       const Timeouts& t, size_t max_answer_bytes) {
  if (ec == net::error::timed_out) {
    // Not retried: the peer may be working on the call.
    throw SoapTimeoutError("Time-out talking to " + url + ": " +
                           (sent ? "no answer within " + Millis(t.Receive)
                                 : "the request was not taken within " + Millis(t.Send)));
  }
  if (ec == http::error::end_of_stream) {
    throw SoapTransportError("Connection to " + url + " closed without an answer");
  }
  if (ec == http::error::partial_message) {
    throw SoapTransportError("Answer from " + url + " was cut short");
  }
  if (ec == http::error::body_limit) {
    throw SoapTransportError("Answer from " + url + " exceeds the limit of " +
                             std::to_string(max_answer_bytes) + " bytes");
  }
  throw SoapTransportError("Call to " + url + " failed: " + ec.message());
}

// Nothing waits on an idle socket: neither data nor the end of the stream came (a peer that
// closed it reads as ready).
bool SocketQuiet(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// The answer's status, reason and body straight into the reply; header fields are not kept
// (the parser itself follows Content-Length, Transfer-Encoding and Connection).
class AnswerParser final : public http::basic_parser<false> {
 public:
  explicit AnswerParser(HttpReply& reply) : reply_(reply) {}

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int, error_code&) override {
    reply_.Status = code;
    reply_.Reason.assign(reason.data(), reason.size());
  }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The parser has already refused a declared length over the limit.
    if (length) reply_.Body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    reply_.Body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    reply_.Body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpReply& reply_;
};

}  // namespace

// One connection to a peer: a blocking socket whose receive and send time-outs are socket
// options, so a read is one recv(2) and a time-out costs nothing until it happens (no poll
// before each read), TLS through OpenSSL on the same descriptor, and a read buffer that stays
// with the connection from call to call. It is a synchronous read stream for Beast's parser.
class SoapConnection {
 public:
  SoapConnection(net::io_context& io, int fd, int family) : socket_(io) {
    buffer_.reserve(kReadBufferBytes);  // Beast reads as much as the buffer has room for
    error_code ec;
    socket_.assign(family == AF_INET6 ? net::ip::tcp::v6() : net::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      throw SoapTransportError("Socket cannot be used: " + ec.message());
    }
  }

  ~SoapConnection() {
    if (ssl_) {
      // A connection in good order says goodbye; one that failed may not.
      if (clean_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  SoapConnection(const SoapConnection&) = delete;
  SoapConnection& operator=(const SoapConnection&) = delete;

  int Fd() { return socket_.native_handle(); }

  // The TLS handshake under the socket's current time-outs, then the peer's name checked as
  // the context says: the chain is verified by OpenSSL during the handshake (the context's
  // verification mode and trusted CAs); the host name against the certificate's names, unless
  // the context does no verification, or is not strict and the peer is on a loopback address.
  void StartTls(const Poco::Net::Context& context, const Target& target, bool loopback,
                const std::string& url) {
    ERR_clear_error();
    ssl_ = SSL_new(context.sslContext());
    BIO* bio = ssl_ ? BIO_new(SocketBioMethod()) : nullptr;
    if (!bio) {
      clean_ = false;
      throw SoapTransportError("Call to " + url + " failed: " + TlsErrorText(SSL_ERROR_SSL, 0));
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(Fd())));
    SSL_set_bio(ssl_, bio, bio);
    if (!IsIpLiteral(target.host)) SSL_set_tlsext_host_name(ssl_, target.host.c_str());
    if (context.ocspStaplingResponseVerificationEnabled()) {
      SSL_set_tlsext_status_type(ssl_, TLSEXT_STATUSTYPE_ocsp);
    }
    const int rc = SSL_connect(ssl_);
    if (rc != 1) {
      clean_ = false;
      const int saved_errno = errno;
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        throw SoapTimeoutError("Time-out in the TLS handshake with " + url);
      }
      std::string why = TlsErrorText(err, saved_errno);
      const long verified = SSL_get_verify_result(ssl_);
      if (verified != X509_V_OK) {
        why += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
      }
      throw SoapTransportError("TLS handshake with " + url + " failed: " + why);
    }
    const auto mode = context.verificationMode();
    if (mode != Poco::Net::Context::VERIFY_NONE &&
        context.extendedCertificateVerificationEnabled() &&
        (mode == Poco::Net::Context::VERIFY_STRICT || !loopback)) {
      if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
        const Poco::Net::X509Certificate certificate(peer);  // owns peer from here
        if (!Poco::Net::X509Certificate::verify(certificate, target.host)) {
          throw SoapTransportError("Unacceptable certificate from " + target.host +
                                   ": none of its names is " + target.host);
        }
      }
    }
  }

  // Set only when they differ from the last call's: most calls on a kept connection cost no
  // system call here. Zero or less: no time-out.
  void SetTimeouts(const Poco::Timespan& receive, const Poco::Timespan& send) {
    SetTimeout(SO_RCVTIMEO, receive, receive_us_);
    SetTimeout(SO_SNDTIMEO, send, send_us_);
  }

  // The request head, built in a buffer the connection keeps.
  void WriteHead(const std::string& method, const Target& target, size_t body_size,
                 std::string_view soap_action, bool keep_alive) {
    BuildRequestHead(head_, method, target, body_size, soap_action, keep_alive);
  }

  // Head and body in one system call where the socket takes them.
  error_code Send(std::string_view body) {
    error_code ec;
    if (ssl_) {
      if (body.size() <= kTlsCoalesceBytes) {
        head_.append(body);
        TlsWrite(head_, ec);
      } else if (TlsWrite(head_, ec)) {
        TlsWrite(body, ec);
      }
    } else {
      iovec parts[2] = {{head_.data(), head_.size()},
                        {const_cast<char*>(body.data()), body.size()}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = body.empty() ? 1 : 2;
      while (message.msg_iovlen > 0) {
        const ssize_t n = ::sendmsg(Fd(), &message, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          ec = ErrnoCode(errno);
          break;
        }
        auto left = static_cast<size_t>(n);
        while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
          left -= message.msg_iov->iov_len;
          ++message.msg_iov;
          --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
          message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
          message.msg_iov->iov_len -= left;
        }
      }
    }
    if (ec) clean_ = false;
    return ec;
  }

  // Reads one answer (interim 1xx answers skipped) into reply. got_some: a byte of an answer
  // arrived, so the peer did see the request.
  error_code ReadAnswer(HttpReply& reply, bool head_request, size_t limit, bool& got_some,
                        bool& keep_alive) {
    for (;;) {
      AnswerParser parser(reply);
      parser.body_limit(static_cast<std::uint64_t>(limit));
      parser.header_limit(kMaxAnswerHeadBytes);
      if (head_request) parser.skip(true);
      error_code ec;
      http::read(*this, buffer_, parser, ec);
      got_some = got_some || parser.got_some();
      if (ec) {
        clean_ = false;
        return ec;
      }
      if (reply.Status >= 100 && reply.Status < 200 && reply.Status != 101) {
        reply = HttpReply{};
        continue;
      }
      keep_alive = parser.keep_alive();
      return ec;
    }
  }

  // Nothing is waiting on an idle connection: no bytes left over, and neither data nor the end
  // of the stream has come since (a peer that closed it reads as ready).
  bool Quiet() {
    if (buffer_.size() != 0 || (ssl_ && SSL_pending(ssl_) > 0)) return false;
    return SocketQuiet(Fd());
  }

  bool Drained() const { return buffer_.size() == 0; }

  // Beast's synchronous read stream: one recv(2) (or SSL_read) into the first buffer.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    const net::mutable_buffer b = *net::buffer_sequence_begin(buffers);
    if (b.size() == 0) return 0;
    if (ssl_) return TlsRead(b, ec);
    ssize_t n;
    do {
      n = ::recv(Fd(), b.data(), b.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<size_t>(n);
    ec = n == 0 ? error_code(net::error::eof) : ErrnoCode(errno);
    return 0;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // The socket's time-out running out reads as EAGAIN.
  static error_code ErrnoCode(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return net::error::timed_out;
    return {err, boost::system::system_category()};
  }

  void SetTimeout(int option, const Poco::Timespan& value, long long& current) {
    const long long us = std::max<long long>(0, value.totalMicroseconds());
    if (us == current) return;
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(Fd(), SOL_SOCKET, option, &tv, sizeof tv) == 0) current = us;
  }

  error_code TlsErrorCode(int rc) {
    const int saved_errno = errno;
    const int err = SSL_get_error(ssl_, rc);
    error_code ec;
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        ec = net::error::eof;
        break;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        ec = net::error::timed_out;
        break;
      case SSL_ERROR_SYSCALL:
        ec = saved_errno != 0 ? ErrnoCode(saved_errno)
                              : error_code(net::ssl::error::stream_truncated);
        break;
      default: {
        const unsigned long e = ERR_peek_error();
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ec = net::ssl::error::stream_truncated;
        } else {
          ec = error_code(static_cast<int>(e), net::error::get_ssl_category());
        }
      }
    }
    ERR_clear_error();
    return ec;
  }

  size_t TlsRead(net::mutable_buffer b, error_code& ec) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, b.data(), static_cast<int>(std::min<size_t>(b.size(), INT_MAX)));
    if (n > 0) return static_cast<size_t>(n);
    ec = TlsErrorCode(n);
    return 0;
  }

  bool TlsWrite(std::string_view data, error_code& ec) {
    while (!data.empty()) {
      ERR_clear_error();
      const int n =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
      if (n <= 0) {
        ec = TlsErrorCode(n);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  net::ip::tcp::socket socket_;  // owns the descriptor
  SSL* ssl_ = nullptr;
  bool clean_ = true;  // no error so far: a TLS connection may be shut down properly
  long long receive_us_ = -1, send_us_ = -1;
  boost::beast::flat_buffer buffer_;
  std::string head_;
};

using ConnectionPtr = std::unique_ptr<SoapConnection>;

// The connections of one SoapHttpClient. Keep-alive connections by endpoint: the broker
// forwards many calls per second to the same few feature servers, and a new TCP (and TLS)
// connection per call would cost time and pile up sockets in TIME_WAIT. A call takes an idle
// connection or opens one of its own, so it never waits for another call's connection. A
// connection left idle is closed by a thread of the pool after the idle time: some feature
// servers serve one connection at a time and would otherwise wait on ours while other calls,
// or other brokers, queue behind it.
class SoapTransport {
 public:
  SoapTransport(bool keep_alive, std::chrono::milliseconds idle_timeout)
      : keep_alive_(keep_alive), idle_timeout_(idle_timeout) {
    if (keep_alive_) closer_ = std::thread([this] { CloseIdle(); });
  }

  ~SoapTransport() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (closer_.joinable()) closer_.join();
    idle_.clear();  // before the I/O context goes
  }

  bool KeepsAlive() const { return keep_alive_; }

  std::shared_ptr<const Target> TargetOf(const std::string& url) {
    {
      std::lock_guard lock(targets_mutex_);
      const auto it = targets_.find(url);
      if (it != targets_.end()) return it->second;
    }
    auto target = std::make_shared<const Target>(ParseTarget(url));
    std::lock_guard lock(targets_mutex_);
    if (targets_.size() >= kMaxParsedAddresses) targets_.clear();
    targets_.emplace(url, target);
    return target;
  }

  // A new connection to target: the name resolved (IPv4 addresses first), a non-blocking
  // connect with one poll for the connect time-out, then a blocking socket without Nagle's
  // delay; for https the TLS handshake, within the connect time-out.
  ConnectionPtr Open(const Target& target, const std::string& url, const Poco::Net::Context& tls,
                     const Timeouts& t) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    const int gai = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
      throw SoapTransportError("Call to " + url + " failed: host " + target.host + " not found (" +
                               gai_strerror(gai) + ")");
    }
    std::vector<const addrinfo*> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) addresses.push_back(a);
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const addrinfo* a) { return a->ai_family == AF_INET; });

    const long long connect_ms = t.Connect.totalMilliseconds();
    const auto deadline = Clock::now() + std::chrono::milliseconds(connect_ms);
    int fd = -1, family = AF_INET, last_error = EHOSTUNREACH;
    bool loopback = false;
    for (const addrinfo* a : addresses) {
      fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last_error = errno;
        continue;
      }
      int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
      if (err == EINPROGRESS) err = AwaitConnect(fd, connect_ms > 0, deadline);
      if (err == 0) {
        family = a->ai_family;
        loopback = IsLoopback(a->ai_addr);
        break;
      }
      ::close(fd);
      fd = -1;
      if (err == ETIMEDOUT) {
        ::freeaddrinfo(found);
        throw SoapTimeoutError("Time-out connecting to " + url + ": no connection within " +
                               Millis(t.Connect));
      }
      last_error = err;
    }
    ::freeaddrinfo(found);
    if (fd < 0) throw SoapTransportError("Call to " + url + " failed: " + SystemText(last_error));

    int off = 0, on = 1;
    ::ioctl(fd, FIONBIO, &off);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<SoapConnection>(io_, fd, family);
    if (target.secure) {
      const bool limited = t.Connect.totalMicroseconds() > 0;
      connection->SetTimeouts(limited ? t.Connect : t.Receive, limited ? t.Connect : t.Send);
      connection->StartTls(tls, target, loopback, url);
    }
    return connection;
  }

  ConnectionPtr Take(const std::string& key) {
    std::vector<ConnectionPtr> stale;  // closed after the lock is released
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      Idle entry = std::move(list.back());
      list.pop_back();
      if (Clock::now() - entry.Since < idle_timeout_ && entry.Connection->Quiet()) {
        return std::move(entry.Connection);
      }
      stale.push_back(std::move(entry.Connection));
    }
    return nullptr;
  }

  void Give(const std::string& key, ConnectionPtr connection) {
    bool wake_closer = false;
    {
      std::lock_guard lock(mutex_);
      auto it = idle_.find(key);
      if (it == idle_.end()) it = idle_.emplace(key, std::vector<Idle>{}).first;
      if (it->second.size() >= kMaxIdlePerEndpoint) return;  // closed once the lock is released
      it->second.push_back({std::move(connection), Clock::now()});
      // Later connections expire after earlier ones: a closer that sleeps until a deadline
      // wakes in time for this one too. Only one waiting for the first idle connection is
      // woken, so a busy peer costs no wake-up per call.
      wake_closer = closer_sleeps_without_deadline_;
      closer_sleeps_without_deadline_ = false;
    }
    if (wake_closer) wake_.notify_one();
  }

  // Drops the idle connections to one endpoint (key empty: to all).
  void Clear(const std::string& key = {}) {
    std::map<std::string, std::vector<Idle>, std::less<>> dropped;
    std::lock_guard lock(mutex_);
    if (key.empty()) {
      dropped.swap(idle_);
    } else if (auto it = idle_.find(key); it != idle_.end()) {
      dropped.emplace(key, std::move(it->second));
      idle_.erase(it);
    }
  }

 private:
  struct Idle {
    ConnectionPtr Connection;
    Clock::time_point Since;
  };

  // 0 once connected, ETIMEDOUT when the deadline passed first, or the connect's error.
  static int AwaitConnect(int fd, bool limited, Clock::time_point deadline) {
    for (;;) {
      int wait_ms = -1;
      if (limited) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return ETIMEDOUT;
        wait_ms = static_cast<int>(std::min<long long>(
            INT_MAX, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      pollfd p{fd, POLLOUT, 0};
      const int rc = ::poll(&p, 1, wait_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return errno;
      if (rc == 0) return ETIMEDOUT;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
      return err;
    }
  }

  void CloseIdle() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      std::vector<ConnectionPtr> expired;
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        std::erase_if(list, [&](Idle& e) {
          if (now - e.Since < idle_timeout_) {
            next = std::min(next, e.Since + idle_timeout_);
            return false;
          }
          expired.push_back(std::move(e.Connection));
          return true;
        });
        it = list.empty() ? idle_.erase(it) : std::next(it);
      }
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();  // closing a TLS connection writes to it: not under the lock
        lock.lock();
        continue;
      }
      if (next == Clock::time_point::max()) {
        closer_sleeps_without_deadline_ = true;
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  // Owns the sockets' registrations; never run: every operation here is synchronous.
  net::io_context io_{1};
  const bool keep_alive_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex targets_mutex_;  // guards targets_
  std::map<std::string, std::shared_ptr<const Target>, std::less<>> targets_;
  std::mutex mutex_;  // guards idle_, closer_sleeps_without_deadline_ and stopping_
  std::condition_variable wake_;
  std::map<std::string, std::vector<Idle>, std::less<>> idle_;
  bool closer_sleeps_without_deadline_ = false;
  bool stopping_ = false;
  std::thread closer_;  // last: starts once everything above exists
};

// ---------------------------------------------------------------------------------------
// Calls from an event loop

namespace {

// One connection of a loop: the stream's own timer carries the time-outs.
struct LoopConnection {
  explicit LoopConnection(const net::any_io_executor& executor) : stream(executor) {}
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  std::string head;
};

using LoopConnectionPtr = std::unique_ptr<LoopConnection>;

// The kept connections of one event loop, by endpoint, whichever client kept them: a service
// of the loop's io_context, so it is touched only on the loop's thread and its sockets go
// before the loop does. A connection left idle past its client's idle time is closed by the
// loop's timer, as the blocking pool's closer thread does.
class LoopConnectionPool final : public net::execution_context::service {
 public:
  static net::execution_context::id id;

  explicit LoopConnectionPool(net::execution_context& context) : service(context) {}

  LoopConnectionPtr Take(const std::string& key) {
    const auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    while (!list.empty()) {
      Idle entry = std::move(list.back());
      list.pop_back();
      LoopConnection& c = *entry.connection;
      if (now < entry.expires && c.buffer.size() == 0 &&
          SocketQuiet(c.stream.socket().native_handle())) {
        return std::move(entry.connection);
      }
    }
    return nullptr;
  }

  void Give(const std::string& key, LoopConnectionPtr connection,
            std::chrono::milliseconds idle_timeout) {
    auto& list = idle_[key];
    if (list.size() >= kMaxIdlePerEndpoint) return;
    const auto expires = Clock::now() + idle_timeout;
    const net::any_io_executor executor = connection->stream.get_executor();
    list.push_back({std::move(connection), expires});
    Arm(executor, expires);
  }

  // Drops the idle connections to one endpoint: they are as old as the one that failed.
  void Clear(const std::string& key) { idle_.erase(key); }

 private:
  struct Idle {
    LoopConnectionPtr connection;
    Clock::time_point expires;
  };

  void shutdown() override {
    idle_.clear();
    timer_.reset();
  }

  void Arm(const net::any_io_executor& executor, Clock::time_point at) {
    if (!timer_) timer_.emplace(executor);
    if (armed_ && armed_until_ <= at) return;
    armed_ = true;
    armed_until_ = at;
    timer_->expires_at(at);  // a wait already set ends as aborted
    timer_->async_wait([this](const error_code& ec) {
      if (ec == net::error::operation_aborted) return;
      armed_ = false;
      CloseExpired();
    });
  }

  void CloseExpired() {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      std::erase_if(it->second, [&](const Idle& e) {
        if (now < e.expires) next = std::min(next, e.expires);
        return now >= e.expires;
      });
      it = it->second.empty() ? idle_.erase(it) : std::next(it);
    }
    if (next != Clock::time_point::max()) Arm(timer_->get_executor(), next);
  }

  std::map<std::string, std::vector<Idle>, std::less<>> idle_;
  std::optional<net::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armed_until_;
};

net::execution_context::id LoopConnectionPool::id;

// A stream time-out as the blocking client reports it; a cancelled wait (the loop's listener
// stops) as LoopWorkStopped.
error_code LoopCode(const error_code& ec) {
  if (ec == boost::beast::error::timeout) return net::error::timed_out;
  if (ec == net::error::operation_aborted) throw LoopWorkStopped();
  return ec;
}

void ExpireAfter(boost::beast::tcp_stream& stream, const Poco::Timespan& t) {
  if (t.totalMicroseconds() > 0) {
    stream.expires_after(std::chrono::microseconds(t.totalMicroseconds()));
  } else {
    stream.expires_never();
  }
}

// A new connection to target on the loop: the name resolved (IPv4 addresses first), each
// address tried within the one connect time-out, Nagle's delay off.
Awaitable<LoopConnectionPtr> OpenOnLoop(const net::any_io_executor& executor, const Target& target,
                                        const std::string& url, const Timeouts& t) {
  std::vector<net::ip::tcp::endpoint> endpoints;
  error_code ec;
  const net::ip::address literal = net::ip::make_address(target.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, target.port);
  } else {
    net::ip::tcp::resolver resolver(executor);
    const std::string service = std::to_string(target.port);
    const auto found = co_await resolver.async_resolve(target.host, service,
                                                       net::ip::tcp::resolver::numeric_service,
                                                       net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted) throw LoopWorkStopped();
    if (ec) {
      throw SoapTransportError("Call to " + url + " failed: host " + target.host + " not found (" +
                               ec.message() + ")");
    }
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    std::stable_partition(endpoints.begin(), endpoints.end(),
                          [](const auto& e) { return e.address().is_v4(); });
  }
  auto connection = std::make_unique<LoopConnection>(executor);
  connection->buffer.reserve(kReadBufferBytes);
  ExpireAfter(connection->stream, t.Connect);
  co_await connection->stream.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
  ec = LoopCode(ec);
  if (ec == net::error::timed_out) {
    throw SoapTimeoutError("Time-out connecting to " + url + ": no connection within " +
                           Millis(t.Connect));
  }
  if (ec) throw SoapTransportError("Call to " + url + " failed: " + ec.message());
  connection->stream.socket().set_option(net::ip::tcp::no_delay(true), ec);
  co_return connection;
}

}  // namespace

bool SoapHttpClient::RunsOnLoop(std::string_view url) {
  return url.size() > 7 && std::equal(url.begin(), url.begin() + 7, "http://", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

Awaitable<HttpReply> SoapHttpClient::ExchangeOnLoop(const std::string& url, std::string_view body,
                                                    std::string_view soapAction,
                                                    const Timeouts& t) {
  const std::string method = "POST";
  CheckRequest(url, method, soapAction);
  const std::shared_ptr<const Target> target = transport_->TargetOf(url);
  if (target->secure) throw SoapTransportError("Call to " + url + " cannot be made on a loop");
  const bool keep_alive = transport_->KeepsAlive();
  const net::any_io_executor executor = co_await net::this_coro::executor;
  LoopConnectionPool& pool =
      net::use_service<LoopConnectionPool>(net::query(executor, net::execution::context));

  for (bool may_reuse = keep_alive;;) {
    LoopConnectionPtr connection = may_reuse ? pool.Take(target->key) : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) connection = co_await OpenOnLoop(executor, *target, url, t);
    LoopConnection& c = *connection;
    BuildRequestHead(c.head, method, *target, body.size(), soapAction, keep_alive);
    const std::array<net::const_buffer, 2> request{net::buffer(c.head), net::buffer(body)};
    error_code ec;
    ExpireAfter(c.stream, t.Send);
    co_await net::async_write(c.stream, request, net::redirect_error(net::use_awaitable, ec));
    ec = LoopCode(ec);
    const bool sent = !ec;

    HttpReply reply;
    bool got_some = false;
    bool peer_keeps = false;
    while (sent) {
      AnswerParser parser(reply);
      parser.body_limit(static_cast<std::uint64_t>(options_.max_answer_bytes));
      parser.header_limit(kMaxAnswerHeadBytes);
      // The receive time-out holds for each read, as the blocking socket's does.
      while (!ec && !parser.is_done()) {
        ExpireAfter(c.stream, t.Receive);
        co_await http::async_read_some(c.stream, c.buffer, parser,
                                       net::redirect_error(net::use_awaitable, ec));
        ec = LoopCode(ec);
        got_some = got_some || parser.got_some();
      }
      if (ec) break;
      if (reply.Status >= 100 && reply.Status < 200 && reply.Status != 101) {
        reply = HttpReply{};
        continue;
      }
      peer_keeps = parser.keep_alive();
      break;
    }
    if (!ec) {
      if (keep_alive && peer_keeps && c.buffer.size() == 0) {
        c.stream.expires_never();
        pool.Give(target->key, std::move(connection), options_.idle_timeout);
      }
      co_return reply;
    }
    if (reused && !got_some && ec != net::error::timed_out) {
      // The peer dropped the connection we kept; once more on a new one.
      pool.Clear(target->key);
      may_reuse = false;
      continue;
    }
    ThrowExchangeFailure(ec, url, sent, t, options_.max_answer_bytes);
  }
}

SoapHttpClient::SoapHttpClient(SoapClientOptions options) : options_(std::move(options)) {
  std::call_once(ssl_init, [] { Poco::Net::initializeSSL(); });
  if (!options_.tls_context) {
    options_.tls_context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                  Poco::Net::Context::VERIFY_RELAXED, 9, true);
  }
  if (options_.idle_timeout.count() <= 0) options_.keep_alive = false;
  transport_ = std::make_unique<SoapTransport>(options_.keep_alive, options_.idle_timeout);
}

SoapHttpClient::SoapHttpClient(Poco::Net::Context::Ptr tls_context, size_t max_answer_bytes)
    : SoapHttpClient(SoapClientOptions{std::move(tls_context), max_answer_bytes}) {}

SoapHttpClient::~SoapHttpClient() = default;

HttpReply SoapHttpClient::Exchange(const std::string& url, const std::string& method,
                                   std::string_view body, std::string_view soapAction,
                                   const Timeouts& t) {
  CheckRequest(url, method, soapAction);
  const std::shared_ptr<const Target> target = transport_->TargetOf(url);
  const bool keep_alive = transport_->KeepsAlive();

  for (bool may_reuse = keep_alive;;) {
    ConnectionPtr connection = may_reuse ? transport_->Take(target->key) : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) connection = transport_->Open(*target, url, *options_.tls_context, t);
    connection->SetTimeouts(t.Receive, t.Send);
    connection->WriteHead(method, *target, body.size(), soapAction, keep_alive);

    HttpReply reply;
    bool got_some = false, peer_keeps = false;
    error_code ec = connection->Send(body);
    const bool sent = !ec;
    if (sent) {
      ec = connection->ReadAnswer(reply, method == "HEAD", options_.max_answer_bytes, got_some,
                                  peer_keeps);
    }
    if (!ec) {
      if (keep_alive && peer_keeps && connection->Drained()) {
        transport_->Give(target->key, std::move(connection));
      }
      return reply;
    }
    if (reused && !got_some && ec != net::error::timed_out) {
      // The peer dropped the connection we kept (it restarted, or timed the connection out
      // just now); its other kept connections are as old. Once more on a new one.
      transport_->Clear(target->key);
      may_reuse = false;
      continue;
    }
    ThrowExchangeFailure(ec, url, sent, t, options_.max_answer_bytes);
  }
}

namespace {

std::string AttrOf(pugi::xml_node node, const char* name) {
  return node.attribute(name).value();
}

}  // namespace

std::string SoapHttpClient::ResolveWsdl(const std::string& wsdl, const std::string& service,
                                        const std::string& port, const Timeouts& t) {
  const std::string key = wsdl + '\n' + service + '\n' + port;
  {
    std::lock_guard lock(wsdl_mutex_);
    const auto it = wsdl_cache_.find(key);
    if (it != wsdl_cache_.end() && Clock::now() < it->second.expires) return it->second.location;
  }
  const HttpReply reply = Exchange(wsdl, "GET", {}, {}, t);
  if (reply.Status != 200) {
    throw SoapTransportError("WSDL " + wsdl + ": HTTP " + std::to_string(reply.Status) + " " +
                             reply.Reason);
  }
  std::unique_ptr<pugi::xml_document> doc;
  try {
    doc = LoadXmlDocument(reply.Body);
  } catch (const SoapReadError& e) {
    throw SoapReadError("WSDL " + wsdl + " cannot be read: " + e.what());
  }
  std::string location;
  for (pugi::xml_node s : doc->document_element().children()) {
    if (SoapMessage::LocalName(s) != "service" || AttrOf(s, "name") != service) continue;
    for (pugi::xml_node p : s.children()) {
      if (SoapMessage::LocalName(p) != "port" || AttrOf(p, "name") != port) continue;
      for (pugi::xml_node a : p.children()) {
        if (SoapMessage::LocalName(a) == "address" &&
            SoapMessage::NamespaceOf(a) == "http://schemas.xmlsoap.org/wsdl/soap/") {
          location = AttrOf(a, "location");
        }
      }
    }
  }
  if (location.empty()) {
    throw SoapReadError("WSDL " + wsdl + " has no SOAP address for service \"" + service +
                        "\", port \"" + port + "\"");
  }
  std::lock_guard lock(wsdl_mutex_);
  wsdl_cache_[key] = {location, Clock::now() + kWsdlCacheTime};
  return location;
}

void SoapHttpClient::Reset() {
  transport_->Clear();
  std::lock_guard lock(wsdl_mutex_);
  wsdl_cache_.clear();
}

std::unique_ptr<SoapMessage> SoapHttpClient::Call(const std::string& endpoint,
                                                  std::string_view body,
                                                  std::string_view soapAction, const Timeouts& t) {
  return MessageOf(Exchange(endpoint, "POST", body, soapAction, t), endpoint);
}

Awaitable<std::unique_ptr<SoapMessage>> SoapHttpClient::CallOnLoop(const std::string& endpoint,
                                                                   std::string_view body,
                                                                   std::string_view soapAction,
                                                                   const Timeouts& t) {
  HttpReply reply = co_await ExchangeOnLoop(endpoint, body, soapAction, t);
  co_return MessageOf(std::move(reply), endpoint);
}

std::unique_ptr<SoapMessage> SoapHttpClient::MessageOf(HttpReply reply,
                                                       const std::string& endpoint) {
  if (reply.Status != 200 && reply.Status != 500) {
    throw SoapTransportError("HTTP " + std::to_string(reply.Status) + " " + reply.Reason +
                             " from " + endpoint);
  }
  std::unique_ptr<SoapMessage> msg;
  try {
    msg = std::make_unique<SoapMessage>(std::move(reply.Body), SoapMessage::OwnBuffer{});
  } catch (const SoapReadError& e) {
    if (reply.Status != 200) {
      throw SoapTransportError("HTTP 500 " + reply.Reason + " from " + endpoint);
    }
    throw SoapReadError("Unreadable answer from " + endpoint + ": " + e.what());
  }
  if (msg->IsFault()) throw SoapFault(msg->FaultCode(), msg->FaultString());
  if (reply.Status != 200) {
    throw SoapTransportError("HTTP 500 " + reply.Reason + " from " + endpoint);
  }
  return msg;
}

}  // namespace px
