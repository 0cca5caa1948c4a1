// The connections the SOAP client calls its peers over: an address parsed once, a plain or
// TLS connection opened on an event loop within the connect time-out, and the connections
// kept alive between calls, which belong to the loop they were opened on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "util/LoopWork.h"

namespace px {

// Where an address sends its calls.
struct ClientTarget {
  std::string key;          // scheme://host:port: the connections kept for it
  std::string host;         // as name resolution and certificate checks take it
  std::string host_header;  // the Host field: brackets around IPv6, port when not the default
  std::string path;         // the request target
  std::uint16_t port = 0;
  bool secure = false;
};

// Throws SoapTransportError for an address that is not http:// or https://, or that holds
// spaces or control characters (they would end up in the request head).
ClientTarget ParseClientTarget(const std::string& url);

// How far a TLS peer's certificate is checked.
enum class PeerCheck {
  kNone,     // anything is accepted (trying things out)
  kRelaxed,  // the chain always; the name unless the peer is on a loopback address
  kStrict,   // the chain and the name
};

// One connection: plain or TLS over a TCP stream whose timer carries the time-outs, and the
// buffer its answers are read through (kept from call to call).
class ClientConnection {
 public:
  using Plain = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  // Opens a connection to target on the loop of executor: the name resolved (IPv4 addresses
  // first), each address tried within the one connect time-out (0: none), Nagle's delay off;
  // for https the TLS handshake within the same time-out and the peer checked as check says.
  // SoapTimeoutError / SoapTransportError; LoopWorkStopped when cancelled.
  static Awaitable<std::unique_ptr<ClientConnection>> Open(
      const boost::asio::any_io_executor& executor, const ClientTarget& target,
      const std::string& url, boost::asio::ssl::context* tls, PeerCheck check,
      std::chrono::milliseconds connect_timeout);

  boost::beast::tcp_stream& Lowest();
  // Calls f with the stream, whichever kind it is.
  template <class F>
  decltype(auto) Visit(F&& f) {
    return std::visit(std::forward<F>(f), stream_);
  }
  boost::beast::flat_buffer& Buffer() { return buffer_; }
  std::string& Head() { return head_; }
  // Nothing is waiting on an idle connection: no bytes left over, and neither data nor the
  // end of the stream has come since (a peer that closed it reads as ready).
  bool Quiet();

  explicit ClientConnection(std::variant<Plain, Tls> stream);

 private:
  std::variant<Plain, Tls> stream_;
  boost::beast::flat_buffer buffer_;
  std::string head_;
};

using ClientConnectionPtr = std::unique_ptr<ClientConnection>;

// The idle connections of one event loop by key, whichever client kept them: a service of
// the loop's io_context, so it is touched only on the loop's thread and its sockets go before
// the loop does. A connection left idle past its idle time is closed by the loop's timer.
class KeptConnections;
KeptConnections& KeptConnectionsOf(const boost::asio::any_io_executor& executor);

// A connection kept for key that is still quiet, or null.
ClientConnectionPtr TakeKept(KeptConnections& kept, const std::string& key);
void Keep(KeptConnections& kept, const std::string& key, ClientConnectionPtr connection,
          std::chrono::milliseconds idle_timeout);
// Drops the kept connections of key: they are as old as the one that failed.
void DropKept(KeptConnections& kept, const std::string& key);
// Idle connections kept for key now.
std::size_t KeptCount(KeptConnections& kept, const std::string& key);
// Drops the idle connections kept for key on every loop (each loop drops its own, soon).
void DropKeptEverywhere(const std::string& key);

// A call waiting for the first byte of its answer on a connection it has just opened, seen
// by every loop that calls the same peer. A peer that serves one connection at a time (as
// many small servers do) leaves such a connection unserved while it serves another, or
// waits on an idle one we keep: a connection must then not be kept, or the waiting call
// starves until its time-out. Made once the request is sent; it ends when the answer begins
// or the call does.
class UnansweredCall {
 public:
  // patience: how long the call may go without a byte of answer (kUnansweredPatience by
  // default) before its peer is taken for one that serves one connection at a time.
  UnansweredCall(const boost::asio::any_io_executor& executor, std::string key,
                 std::chrono::milliseconds patience);
  ~UnansweredCall();
  UnansweredCall(const UnansweredCall&) = delete;
  UnansweredCall& operator=(const UnansweredCall&) = delete;
  // The first byte of the answer came.
  void Answered();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// After a call to key, whether its connection should be closed rather than kept: another
// call to key has waited on a new connection past its patience without a byte of its answer,
// and the peer may be waiting for this connection to go before it takes that one.
bool ServeWaitingFirst(const std::string& key);
// How long, by default, a call on a new connection may go without a byte of answer before
// the peer is taken for one that serves a connection at a time: its idle connections are then
// dropped on every loop, and no connection to it is kept, while the call waits. A peer slower than
// this loses little by it: a connection opened per call is cheap next to such a call.
inline constexpr std::chrono::milliseconds kUnansweredPatience{250};

}  // namespace px
