// One HTTP or HTTPS listener. The object lives across stops and starts; each activation
// binds a fresh socket and serves it with the handler it was given. Requests reach the
// handler as our own HttpRequest values with the body already read (up to the limit).
//
// A few event-loop threads do all socket work (accept, TLS, reading requests, writing
// answers, keep-alive). Every request goes to the one handler, a coroutine on the
// connection's loop that never blocks it and may wait there on other sockets (the broker's
// forwarded calls wait on their feature servers this way, without a thread); what it must
// do blocking it hands to the worker pool of at most max_threads threads (Offload) and
// resumes on its loop afterwards. A compressed body is undone on that pool too. A connection
// holds a worker only while blocking work of its request runs: idle and slow connections,
// and requests waiting on the loop, cost a little memory, and each connection is closed when
// its deadline passes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/HttpMessage.h"
#include "net/TlsServerContext.h"

namespace px {

// Deadlines and bounds of one listener.
struct HttpListenerLimits {
  // From a connection's start (its TLS handshake included) or a request's first byte until
  // the request's head is in.
  std::chrono::milliseconds header_timeout{10'000};
  // For a whole request body.
  std::chrono::milliseconds body_timeout{30'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{15'000};
  // For writing one answer.
  std::chrono::milliseconds send_timeout{30'000};
  // Deactivate waits this long for requests in progress to be answered, then closes them.
  std::chrono::milliseconds stop_grace{3'000};
  // Request line and header fields together; more is answered with 431.
  std::size_t max_head_bytes = 64 * 1024;
  // Request bodies held at once by requests in progress; a request that would pass it is
  // answered 503 (with Retry-After) without its body being read. A compressed body counts
  // what it decodes to, learnt before the decoded body is kept, and is answered 503 too.
  std::uint64_t max_body_bytes_in_flight = std::uint64_t{256} << 20;
  // Event-loop threads; 0: one per processor the process may run on, at least 2.
  int event_loops = 0;
};

class HttpListener {
 public:
  // max_threads: blocking work of requests run at once (a database call of pxdesk holds a
  // worker while it runs); more waits without a thread.
  explicit HttpListener(int max_threads, HttpListenerLimits limits = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // A TLS context makes this an HTTPS listener; null keeps it plain. Set before Activate.
  void SetTlsContext(TlsServerContext context);

  // Binds host (an address, "[::1]" too, or a name; empty: every local address, IPv6 and IPv4
  // on one dual-stack socket, or IPv4 alone where the machine has no IPv6) at the port
  // (address reuse, never port sharing; 0 picks a free port, see Port()) and serves every
  // request with handler. IPv4 clients of a dual-stack socket are named by their IPv4
  // address (HttpRequest::peer_host). A body
  // longer than max_body is not read: the handler gets body_too_large and answers the
  // refusal. Throws std::exception (boost::system::system_error) when the port cannot be
  // bound or the host is not an address of this machine.
  void Activate(int port, HttpHandler handler, std::size_t max_body, const std::string& host = "");
  // Stops accepting, closes idle connections, lets the requests in progress be answered for
  // up to limits.stop_grace (queued ones get 503), closes the rest and joins every thread.
  // Requests waiting on their loop (on a feature server, say) are cancelled when their
  // connections close. Returns after about stop_grace at most, plus the time blocking work
  // already running on workers takes.
  void Deactivate();
  bool Active() const;
  int Port() const;
  // Connections open now (accepted and not yet closed and freed).
  std::size_t OpenConnections() const { return open_connections_.load(std::memory_order_relaxed); }

  struct Activation;

 private:
  int max_threads_;
  HttpListenerLimits limits_;
  // Guards context_, active_ and port_ against a Deactivate racing an Activate; the event
  // loops and workers never take it.
  mutable std::mutex mutex_;
  TlsServerContext context_;
  std::unique_ptr<Activation> active_;
  int port_ = 0;
  std::atomic<std::size_t> open_connections_{0};
};

}  // namespace px
