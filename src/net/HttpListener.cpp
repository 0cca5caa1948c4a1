#include "net/HttpListener.h"

#include <linux/filter.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <future>
#include <limits>
#include <list>
#include <memory_resource>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "net/ChunkedBody.h"
#include "net/ContentCoding.h"
#include "net/MessageWrite.h"
#include "net/RequestHead.h"
#include "net/WorkerPool.h"
#include "util/LoopShared.h"
#include "util/Text.h"

namespace px {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SslStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// A request's body as a string, grown by appending what arrives. Beast's string_body makes
// room for each piece by resizing, which clears the room before the piece is copied into it:
// a second pass over every byte of a large body.
struct AppendedBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      // Room for a declared length once; the limits on it are judged before any is read.
      if (length)
        body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.max_size())));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t added = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        added += b.size();
      }
      ec = {};
      return added;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// After refusing a body we still take (and drop) a bounded amount of it, so that a client
// that is still writing can finish and read our answer instead of a connection reset.
constexpr std::size_t kMaxDrainBytes = 16u << 20;
constexpr auto kMaxDrainTime = std::chrono::seconds(2);
// After the stop's grace time and the running handlers, how long the loops get to wind up
// the connections that were closed under them.
constexpr auto kWindUpTime = std::chrono::seconds(1);
constexpr const char* kRetryAfterSeconds = "2";
// How long a stopping listener lets handshakes under way complete before it closes.
constexpr auto kHandshakesUnderWay = std::chrono::milliseconds(20);
// What one read of a chunked body asks the socket for.
constexpr std::size_t kChunkedReadBytes = 65536;
// The room an answer's head keeps on its connection between answers.
constexpr std::size_t kKeptHeadBytes = 1024;
// Connections closed at most each time an accept finds no descriptor left.
constexpr std::size_t kShedAtOnce = 32;

const auto kAwait = asio::use_awaitable;

// An answer as the loop writes it: the handler's, plus header fields of the listener's own.
struct Answer {
  HttpResponse response;
  std::vector<std::pair<std::string, std::string>> fields;
};

Answer Plain(int status, std::string text) {
  return {{status, "text/plain; charset=utf-8", std::move(text)}, {}};
}

Answer Busy() {
  Answer busy = Plain(503, "The server is busy; try again later\n");
  busy.fields.emplace_back("Retry-After", kRetryAfterSeconds);
  busy.response.close = true;
  return busy;
}

}  // namespace

class ConnectionBase;

// Everything one activation owns. Members are destroyed bottom up: the loops (and with them
// any connection still parked in one) before the connection list they unregister from.
struct HttpListener::Activation {
  Activation(HttpHandler h, std::size_t body, const HttpListenerLimits& l,
             std::atomic<std::size_t>& counter, TlsServerContext context, int threads)
      : handler(std::move(h)),
        max_body(body),
        limits(l),
        open(counter),
        tls(std::move(context)),
        pool(threads) {}

  void Stop();
  // Closes up to most of the oldest connections that wait for a request or have not finished
  // their TLS handshake.
  void ShedIdle(std::size_t most);

  const HttpHandler handler;
  const std::size_t max_body;
  const HttpListenerLimits limits;
  std::atomic<std::size_t>& open;
  const TlsServerContext tls;
  std::atomic<std::uint64_t> body_bytes{0};
  WorkerPool pool;
  // Hands loop-side handlers' blocking work to the pool.
  Offload offload;

  std::mutex conns_mutex;
  std::condition_variable conns_changed;
  std::list<std::weak_ptr<ConnectionBase>> conns;
  bool stopping = false;  // under conns_mutex

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
};

using Activation = HttpListener::Activation;

// One accepted connection. Its state is touched only on its own loop's thread.
class ConnectionBase {
 public:
  // Handshake: TLS, before any request. Waiting: for a request's first byte.
  enum class Phase { Handshake, Waiting, Reading, Running, Writing };

  explicit ConnectionBase(Activation& a) : a_(a) { a_.open.fetch_add(1); }
  virtual ~ConnectionBase() {
    std::lock_guard<std::mutex> lock(a_.conns_mutex);
    if (registered_) a_.conns.erase(self_);
    a_.open.fetch_sub(1);
    a_.conns_changed.notify_all();
  }
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  // Closes the connection; a request whose handler waits on its loop is cancelled (it ends
  // with LoopWorkStopped).
  void Close() {
    if (phase == Phase::Running) cancel.emit(asio::cancellation_type::terminal);
    CloseSocket();
  }
  virtual void CloseSocket() = 0;
  virtual asio::any_io_executor Executor() = 0;

  // The listener stops: a kept-alive connection between requests goes at once; one whose
  // request is being read, runs or is being answered closes after the answer (within the
  // grace time), and so does a new one that has not sent its first request yet. A request a
  // load balancer has begun to send, or sends on a connection it has just opened, is thus
  // answered, never cut off: it could not send it to another server again.
  void Stop() {
    stop_requested = true;
    if (phase == Phase::Waiting && served) Close();
  }

  // Closes the connection if it still waits for a request (or its handshake): descriptors
  // run short.
  void Shed() {
    if (phase == Phase::Handshake || phase == Phase::Waiting) Close();
  }
  bool Idle() const { return phase == Phase::Handshake || phase == Phase::Waiting; }

  // Joins the activation's list. A connection accepted while the listener stops still has
  // its client's first request answered (the client may have sent it already), then closes.
  static void Register(const std::shared_ptr<ConnectionBase>& c) {
    std::lock_guard<std::mutex> lock(c->a_.conns_mutex);
    if (c->a_.stopping) c->stop_requested = true;
    c->a_.conns.push_back(c);
    c->self_ = std::prev(c->a_.conns.end());
    c->registered_ = true;
  }

  Activation& a_;
  // Set on the connection's loop; read from the accepting loop to pick connections to shed.
  std::atomic<Phase> phase = Phase::Reading;
  bool stop_requested = false;
  bool served = false;  // an answer went out on it
  // Bound to the connection's coroutine: cancels what it waits for.
  asio::cancellation_signal cancel;

 private:
  std::list<std::weak_ptr<ConnectionBase>>::iterator self_;
  bool registered_ = false;
};

namespace {

template <class Stream>
class Connection final : public ConnectionBase {
 public:
  template <class... Args>
  explicit Connection(Activation& a, Args&&... args)
      : ConnectionBase(a), stream(std::forward<Args>(args)...) {}

  void CloseSocket() override { beast::get_lowest_layer(stream).close(); }
  asio::any_io_executor Executor() override { return stream.get_executor(); }

  Stream stream;
  // The head of the answer being written, in room kept from one answer to the next.
  std::string head;
};

// Body bytes a request holds, counted against the activation's bound while it lives.
class BodyCharge {
 public:
  explicit BodyCharge(Activation& a) : a_(a) {}
  ~BodyCharge() { Release(); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Takes n bytes unless that would pass the bound.
  bool Claim(std::uint64_t n) {
    std::uint64_t now = a_.body_bytes.load();
    do {
      if (now + n > a_.limits.max_body_bytes_in_flight) return false;
    } while (!a_.body_bytes.compare_exchange_weak(now, now + n));
    held_ += n;
    return true;
  }
  // Raises the charge to n bytes (a body that arrives in chunks, a decoded body) unless that
  // would pass the bound; a refused raise takes nothing, so that it never crowds out others.
  bool GrowTo(std::uint64_t n) { return n <= held_ || Claim(n - held_); }
  void Release() {
    a_.body_bytes.fetch_sub(held_);
    held_ = 0;
  }

 private:
  Activation& a_;
  std::uint64_t held_ = 0;
};

// An address as text; an IPv4 client of a dual-stack socket as its IPv4 address
// (::ffff:10.1.2.3 is 10.1.2.3), so that logs, pages and the administrators' networks see
// one address whichever socket it came through.
std::string AddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Parses what buffer holds of the message parser reads (its head, or after it the body),
// without waiting for more: the bytes taken. ec holds the parser's refusal; a message still
// incomplete is none.
template <bool isRequest>
std::size_t PutBuffered(http::basic_parser<isRequest>& parser, beast::flat_buffer& buffer,
                        beast::error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return 0;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) ec = {};
  return used;
}

bool IsHttpParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream;
}

// Runs on a worker: undoes the body's codings, Content-Encoding and those Transfer-Encoding
// named before chunked (a large or hostile body costs real work). The decoded bytes are held
// in charge as bytes read are. The answer that refuses the body, or nothing when the handler
// may have it.
std::optional<Answer> UndoCodings(const Activation& a, HttpRequest& request,
                                  const std::string& codings, BodyCharge& charge) {
  std::string unsupported;
  const auto hold = [&charge](std::size_t n) { return charge.GrowTo(n); };
  switch (DecodeBody(codings, request.body, a.max_body, unsupported, hold)) {
    case Decoded::Ok:
      break;
    case Decoded::OverBound:
      // As for a body that arrives past the bound: the client may try again.
      std::string().swap(request.body);
      return Busy();
    case Decoded::TooLarge:
      request.body_too_large = true;
      std::string().swap(request.body);
      break;
    case Decoded::Unsupported: {
      Answer answer = Plain(415, "Content-Encoding \"" + unsupported + "\" is not supported\n");
      answer.fields.emplace_back("Accept-Encoding", "gzip, deflate");
      return answer;
    }
    case Decoded::Corrupt:
      return Plain(400, "The request body does not match its codings\n");
  }
  // The handler sees the body as it was before it was compressed.
  std::erase_if(request.headers, [](const auto& h) {
    return EqualsNoCaseAscii(h.first, "Content-Encoding") ||
           EqualsNoCaseAscii(h.first, "Transfer-Encoding");
  });
  return std::nullopt;
}

// Runs work on the pool and resumes the calling coroutine on its own loop with the result;
// nothing when the pool stopped before the work began.
template <class Result, class Work>
asio::awaitable<std::optional<Result>> OnPool(WorkerPool& pool, Work work) {
  auto initiate = [&pool](auto handler, Work w) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    pool.Post([shared, w = std::move(w)](bool run) mutable {
      std::optional<Result> result;
      if (run) result = w();
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor,
                 [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::optional<Result>)>(initiate, kAwait,
                                                                       std::move(work));
}

// The handler's answer; nothing when the listener stops and the request's work was dropped
// or cancelled.
asio::awaitable<std::optional<Answer>> RunHandler(const Activation& a, HttpRequest& request) {
  std::optional<Answer> answer;
  try {
    HttpResponse response = co_await a.handler(request, a.offload);
    answer = Answer{std::move(response), {}};
  } catch (const LoopWorkStopped&) {
  } catch (const std::exception& e) {
    answer = Plain(500, std::string("Internal Server Error\n") + e.what() + "\n");
  } catch (...) {
    answer = Plain(500, "Internal Server Error\n");
  }
  co_return answer;
}

// The answer's head into head (its old content replaced; its room kept from answer to answer).
void HeadOf(std::string& head, unsigned version, const Answer& answer, bool close) {
  const HttpResponse& r = answer.response;
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(r.status));
  char length[24];
  const auto length_end = std::to_chars(length, length + sizeof length, r.body.size()).ptr;
  // One string, its room reserved at once: this runs for every answer.
  std::size_t room = 64 + reason.size() + r.content_type.size();
  for (const auto& [name, value] : r.fields) room += name.size() + value.size() + 4;
  for (const auto& [name, value] : answer.fields) room += name.size() + value.size() + 4;
  head.clear();
  head.reserve(room);
  head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char status[8];
  head.append(status, std::to_chars(status, status + sizeof status, r.status).ptr);
  head.append(1, ' ').append(reason).append("\r\n");
  if (!r.content_type.empty()) head.append("Content-Type: ").append(r.content_type).append("\r\n");
  head.append("Content-Length: ").append(length, length_end).append("\r\n");
  for (const auto& [name, value] : r.fields) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  for (const auto& [name, value] : answer.fields) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (close) {
    head.append("Connection: close\r\n");
  } else if (version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
}

// Writes one answer within the send deadline; false when the connection failed.
template <class Stream>
asio::awaitable<bool> Write(Connection<Stream>& c, unsigned version, const Answer& answer,
                            bool close, bool head_only) {
  HeadOf(c.head, version, answer, close);
  const beast::error_code ec = co_await WriteMessage(
      c.stream, c.head, head_only ? std::string_view() : std::string_view(answer.response.body),
      c.a_.limits.send_timeout);
  // A TLS answer's first record was written from the head: an idle connection keeps no more.
  if (c.head.capacity() > kKeptHeadBytes) std::string().swap(c.head);
  co_return !ec;
}

// Ends our side and drops what the client still sends for a short while, so that it can
// read an answer given before its request was read to the end.
template <class Stream>
asio::awaitable<void> Linger(Connection<Stream>& c) {
  c.phase = ConnectionBase::Phase::Waiting;  // answered already: a stop closes it at once
  auto& lowest = beast::get_lowest_layer(c.stream);
  beast::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.expires_after(kMaxDrainTime);
  std::vector<char> scratch(65536);
  for (std::size_t dropped = 0; !ec && dropped < kMaxDrainBytes;) {
    dropped +=
        co_await lowest.async_read_some(asio::buffer(scratch), asio::redirect_error(kAwait, ec));
  }
}

template <class Stream>
asio::awaitable<void> Serve(std::shared_ptr<Connection<Stream>> connection) {
  constexpr bool kSecure = std::is_same_v<Stream, SslStream>;
  using Phase = ConnectionBase::Phase;
  Connection<Stream>& c = *connection;
  const Activation& a = c.a_;
  const HttpListenerLimits& limits = a.limits;
  auto& lowest = beast::get_lowest_layer(c.stream);
  beast::error_code ec;
  const tcp::endpoint local = lowest.socket().local_endpoint(ec);
  if (ec) co_return;
  const tcp::endpoint peer = lowest.socket().remote_endpoint(ec);
  if (ec) co_return;
  // The same for every request of the connection.
  const std::string local_host = AddressText(local.address());
  const std::string peer_host = AddressText(peer.address());
  // A cancelled wait (Close) ends with an error code; nothing after it throws for it.
  co_await asio::this_coro::throw_if_cancelled(false);
  if constexpr (kSecure) {
    // Silent until its handshake is done: as idle as a connection between requests.
    c.phase = Phase::Handshake;
    lowest.expires_after(limits.header_timeout);
    co_await c.stream.async_handshake(asio::ssl::stream_base::server,
                                      asio::redirect_error(kAwait, ec));
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  // A request head's fields come from an arena of the connection's, emptied before each
  // request: a head of ordinary size costs no allocation.
  alignas(std::max_align_t) std::array<std::byte, 2048> head_storage;
  std::pmr::monotonic_buffer_resource head_arena(head_storage.data(), head_storage.size());
  bool first = true;
  // A stop ends the connection after an answer; a new one still gets its first.
  while (!c.stop_requested || !c.served) {
    // Wait for the next request's first byte (unless it came with the last one).
    c.phase = Phase::Waiting;
    if (buffer.size() == 0) {
      lowest.expires_after(first ? limits.header_timeout : limits.idle_timeout);
      const std::size_t n = co_await c.stream.async_read_some(buffer.prepare(16384),
                                                              asio::redirect_error(kAwait, ec));
      if (ec) break;
      buffer.commit(n);
    }
    first = false;

    c.phase = Phase::Reading;
    head_arena.release();
    http::request_parser<AppendedBody, std::pmr::polymorphic_allocator<char>> parser(
        std::piecewise_construct, std::make_tuple(),
        std::make_tuple(std::pmr::polymorphic_allocator<char>(&head_arena)));
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.max_head_bytes, std::numeric_limits<std::uint32_t>::max())));
    // The body's length is judged below, where the handler can still answer the refusal.
    parser.body_limit(boost::none);
    // Mostly the whole head came with the first read: it is parsed where it stands, and only a
    // head still incomplete is waited for.
    PutBuffered(parser, buffer, ec);
    if (!ec && !parser.is_header_done()) {
      lowest.expires_after(limits.header_timeout);
      co_await http::async_read_header(c.stream, buffer, parser, asio::redirect_error(kAwait, ec));
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await Write(c, 11, Plain(431, "The request head is too large\n"), true, false);
      } else if (IsHttpParseError(ec)) {
        co_await Write(c, 11, Plain(400, "Malformed request\n"), true, false);
      }
      break;
    }

    auto& message = parser.get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.headers.reserve(
        static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const unsigned version = message.version() == 10 ? 10 : 11;
    const bool keep_alive = message.keep_alive();
    const bool head_only = message.method() == http::verb::head;
    RequestHead checked =
        CheckRequestHead(request.method, message.target(), version, request.headers);
    if (checked.refusal) {
      // The body cannot be told from what follows it: nothing more is read as a request.
      if (co_await Write(c, version, Plain(checked.refusal, checked.reason + "\n"), true,
                         head_only)) {
        co_await Linger(c);
      }
      break;
    }
    request.path = std::move(checked.path);
    request.query = std::move(checked.query);
    if (!checked.authority.empty()) {
      // An absolute target names the host; a Host field beside it does not count.
      std::erase_if(request.headers,
                    [](const auto& h) { return EqualsNoCaseAscii(h.first, "Host"); });
      request.headers.emplace_back("Host", checked.authority);
    }
    request.secure = kSecure;
    request.local_host = local_host;
    request.local_port = local.port();
    request.peer_host = peer_host;
    request.body_limit = a.max_body;

    // A request without Content-Length or chunked coding has no body.
    BodyCharge charge(c.a_);
    const auto length = parser.content_length();
    bool body_left = checked.chunked || !parser.is_done();
    bool refused = false;
    if (length && *length > a.max_body) {
      request.body_too_large = true;
    } else if (!charge.Claim(length.value_or(0))) {
      refused = true;
    } else if (body_left) {
      if (version == 11 && beast::iequals(message[http::field::expect], "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        lowest.expires_after(limits.send_timeout);
        co_await asio::async_write(c.stream, asio::buffer(kContinue),
                                   asio::redirect_error(kAwait, ec));
        if (ec) break;
      }
      if (checked.chunked) {
        lowest.expires_after(limits.body_timeout);
        // Our own reading of the chunks: a bare LF is refused at once rather than waited on.
        ChunkedBody chunks;
        std::string body;
        for (;;) {
          const auto data = buffer.cdata();
          buffer.consume(chunks.Feed(
              std::string_view(static_cast<const char*>(data.data()), data.size()), body));
          if (body.size() > a.max_body) {
            request.body_too_large = true;
            break;
          }
          if (!charge.GrowTo(body.size())) {
            refused = true;
            break;
          }
          if (chunks.Current() != ChunkedBody::Status::NeedMore) break;
          const std::size_t n = co_await c.stream.async_read_some(buffer.prepare(kChunkedReadBytes),
                                                                  asio::redirect_error(kAwait, ec));
          if (ec) break;
          buffer.commit(n);
        }
        if (chunks.Current() == ChunkedBody::Status::Malformed) {
          if (co_await Write(
                  c, version,
                  Plain(400, std::string("Malformed request body: ") + chunks.Problem() + "\n"),
                  true, head_only)) {
            co_await Linger(c);
          }
          break;
        }
        if (ec) break;
        body_left = chunks.Current() != ChunkedBody::Status::Done;
        if (!request.body_too_large && !refused) request.body = std::move(body);
      } else {
        parser.body_limit(a.max_body);
        // What came with the head is taken at once; the deadline is set for the rest.
        bool waiting = false;
        while (!parser.is_done()) {
          if (PutBuffered(parser, buffer, ec) == 0 && !ec) {
            if (!waiting) lowest.expires_after(limits.body_timeout);
            waiting = true;
            co_await http::async_read_some(c.stream, buffer, parser,
                                           asio::redirect_error(kAwait, ec));
          }
          if (ec) break;
          if (!charge.GrowTo(message.body().size())) {
            refused = true;
            break;
          }
        }
        if (ec == http::error::body_limit) {
          request.body_too_large = true;
        } else if (ec) {
          if (IsHttpParseError(ec) && ec != http::error::partial_message) {
            co_await Write(c, version, Plain(400, "Malformed request body\n"), true, false);
          }
          break;
        }
        body_left = !parser.is_done();
        if (!request.body_too_large && !refused) request.body = std::move(message.body());
      }
    }
    if (refused) {
      // Too many request bodies are held already: this one is not read.
      if (co_await Write(c, version, Busy(), true, head_only) && body_left) co_await Linger(c);
      break;
    }

    c.phase = Phase::Running;
    std::optional<Answer> answer;
    bool stopped = false;
    std::string codings(request.Header("Content-Encoding"));
    if (!checked.codings.empty()) {
      // Applied after the content codings, so undone before them.
      codings += (codings.empty() ? "" : ", ") + checked.codings;
    }
    if (!request.body_too_large && !request.body.empty() && !codings.empty()) {
      const auto decoded = co_await OnPool<std::optional<Answer>>(
          c.a_.pool,
          [&a, &request, &codings, &charge] { return UndoCodings(a, request, codings, charge); });
      if (!decoded) {
        stopped = true;  // the pool stopped before the work began
      } else {
        answer = *decoded;
      }
    }
    if (!answer && !stopped) answer = co_await RunHandler(a, request);
    std::string().swap(request.body);
    charge.Release();
    c.phase = Phase::Writing;
    bool close = !keep_alive || c.stop_requested || request.body_too_large;
    if (!answer) {
      answer = Plain(503, "The service is stopping\n");
      close = true;
    }
    if (answer->response.hang_up) break;
    close = close || answer->response.close;
    if (!co_await Write(c, version, *answer, close, head_only)) break;
    c.served = true;
    if (close) {
      // The rest of a refused body was never read.
      if (body_left || buffer.size() > 0) co_await Linger(c);
      break;
    }
  }
  c.Close();
}

template <class Stream>
void Start(const std::shared_ptr<Connection<Stream>>& c) {
  ConnectionBase::Register(c);
  // The completion holds the connection too: its cancellation signal must outlive the
  // coroutine's last step.
  asio::co_spawn(c->Executor(), Serve(c),
                 asio::bind_cancellation_slot(c->cancel.slot(), [c](std::exception_ptr) {}));
}

void StartConnection(Activation& a, tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (a.tls) {
    Start(std::make_shared<Connection<SslStream>>(a, std::move(socket), *a.tls));
  } else {
    Start(std::make_shared<Connection<beast::tcp_stream>>(a, std::move(socket)));
  }
}

asio::awaitable<void> Accept(Activation& a) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::size_t next = 0;
  for (;;) {
    asio::io_context& loop = *a.loops[next++ % a.loops.size()];
    beast::error_code ec;
    tcp::socket socket = co_await a.acceptor->async_accept(
        asio::any_io_executor(loop.get_executor()), asio::redirect_error(kAwait, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !a.acceptor->is_open()) co_return;
      // Out of descriptors: connections that wait for a request make room, as they would at
      // their deadlines, rather than leave the newcomer waiting for those.
      if (ec == boost::system::errc::too_many_files_open ||
          ec == boost::system::errc::too_many_files_open_in_system) {
        a.ShedIdle(kShedAtOnce);
      }
      // Out of descriptors or memory: let connections end before the next try.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(kAwait, ec));
      continue;
    }
    StartConnection(a, std::move(socket));
  }
}

// A stopping listener first lets no new connection in: a socket filter drops every SYN that
// is not also an ACK, so a client that tries to connect now hears nothing, sends its SYN again
// about a second later, finds the port closed and goes to another server. Handshakes already
// under way still complete. Without it, a connection whose handshake completes just before the
// listening socket closes is reset with its request in it, and a balancer cannot send that
// request elsewhere (behind nginx with a worker per processor, one SIGTERM in about fifteen
// cost a request that way). The filter sees a TCP segment from its header on: flags at byte
// 13.
void RefuseNewHandshakes(Activation& a) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),        // SYN and ACK
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),  // SYN alone?
      BPF_STMT(BPF_RET | BPF_K, 0),                     // dropped
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),            // kept whole
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  (void)::setsockopt(a.acceptor->native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &filter,
                     sizeof filter);
}

// The connections the kernel has accepted and the listener not yet taken: closing the
// listening socket would reset them, although their clients may have sent a request on
// them already. The stop takes them and answers their first request.
void TakeQueuedConnections(Activation& a) {
  beast::error_code ec;
  a.acceptor->non_blocking(true, ec);
  for (std::size_t next = 0; !ec;) {
    asio::io_context& loop = *a.loops[next++ % a.loops.size()];
    tcp::socket socket(loop);
    a.acceptor->accept(socket, ec);
    if (!ec) StartConnection(a, std::move(socket));
  }
}

// The processors this process may run on (a CPU set given by taskset, a container or
// systemd's CPUAffinity), not all the machine has: loops beyond those only take turns.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// host: an address ("::1" or "[::1]") or a name; empty: every address, on one dual-stack
// IPv6 socket.
tcp::endpoint EndpointOf(asio::io_context& io, std::string host, int port) {
  const auto p = static_cast<std::uint16_t>(port);
  if (host.empty()) return {asio::ip::address_v6::any(), p};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) return {address, p};
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, std::to_string(p));
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

void Activation::Stop() {
  std::vector<std::shared_ptr<ConnectionBase>> live;
  const auto collect = [this, &live] {
    for (auto& weak : conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  };
  {
    std::lock_guard<std::mutex> lock(conns_mutex);
    stopping = true;
    collect();
  }
  // The listening socket is closed before anything waits for connections to end: until then
  // new ones may still come, and a loop stopped under them would reset them.
  std::promise<void> refused;
  asio::post(*loops.front(), [this, &refused] {
    RefuseNewHandshakes(*this);
    refused.set_value();
  });
  refused.get_future().wait();
  // Handshakes under way (a SYN answered, its ACK still on the wire) complete meanwhile.
  std::this_thread::sleep_for(kHandshakesUnderWay);
  std::promise<void> closed;
  asio::post(*loops.front(), [this, &closed] {
    TakeQueuedConnections(*this);
    beast::error_code ec;
    acceptor->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& c : live) asio::post(c->Executor(), [c] { c->Stop(); });
  live.clear();
  // Requests still waiting for a worker are answered 503 by their loops.
  pool.DropQueued();
  {
    std::unique_lock<std::mutex> lock(conns_mutex);
    if (!conns_changed.wait_for(lock, limits.stop_grace, [this] { return conns.empty(); })) {
      collect();
    }
  }
  for (auto& c : live) asio::post(c->Executor(), [c] { c->Close(); });
  live.clear();
  // Handlers already running cannot be interrupted; their connections are closed already.
  pool.Stop();
  {
    std::unique_lock<std::mutex> lock(conns_mutex);
    conns_changed.wait_for(lock, kWindUpTime, [this] { return conns.empty(); });
  }
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  acceptor.reset();
  // Connections still parked in a loop are freed with it.
  loops.clear();
}

void Activation::ShedIdle(std::size_t most) {
  std::vector<std::shared_ptr<ConnectionBase>> idle, busy;
  {
    std::lock_guard<std::mutex> lock(conns_mutex);
    for (auto& weak : conns) {
      if (idle.size() >= most) break;
      auto c = weak.lock();
      if (!c) continue;
      // A connection whose last reference goes here unregisters under this lock: it is let
      // go after the lock is released.
      (c->Idle() ? idle : busy).push_back(std::move(c));
    }
  }
  // Its phase may have moved on meanwhile: the connection's own loop decides.
  for (auto& c : idle) asio::post(c->Executor(), [c] { c->Shed(); });
}

HttpListener::HttpListener(int max_threads, HttpListenerLimits limits)
    : max_threads_(max_threads < 2 ? 2 : max_threads), limits_(limits) {}

HttpListener::~HttpListener() {
  Deactivate();
}

void HttpListener::SetTlsContext(TlsServerContext context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = std::move(context);
}

void HttpListener::Activate(int port, HttpHandler handler, std::size_t max_body,
                            const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_) throw std::logic_error("listener is already active");
  auto a = std::make_unique<Activation>(std::move(handler), max_body, limits_, open_connections_,
                                        context_, max_threads_);
  a->offload = [pool = &a->pool](std::function<void()> work) -> asio::awaitable<bool> {
    auto run = [w = std::move(work)] {
      try {
        w();
      } catch (...) {
        // The work hands its own failures back (OffloadOrThrow); nothing may end a worker.
      }
      return true;
    };
    const std::optional<bool> ran = co_await OnPool<bool>(*pool, std::move(run));
    co_return ran.has_value();
  };
  const int loops = limits_.event_loops > 0 ? limits_.event_loops : std::max(2, UsableCores());
  for (int i = 0; i < loops; ++i) a->loops.push_back(std::make_unique<asio::io_context>(1));
  // A number past 65535 would wrap to another port.
  if (port < 0 || port > 65535)
    throw std::invalid_argument("cannot listen on port " + std::to_string(port) +
                                ": a port number is 1..65535");
  tcp::endpoint endpoint = EndpointOf(*a->loops.front(), host, port);
  // Address reuse only: a second server on the same port must fail to bind. The system's
  // reason goes into the message, without the library's source location.
  beast::error_code ec;
  const char* step = "open a socket";
  a->acceptor.emplace(*a->loops.front());
  a->acceptor->open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // A machine without IPv6: every IPv4 address.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    ec.clear();
    a->acceptor->open(endpoint.protocol(), ec);
  }
  if (!ec && host.empty() && endpoint.address().is_v6()) {
    // IPv4 clients too, on the same socket and port.
    a->acceptor->set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) {
    step = "set its options";
    a->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    a->acceptor->bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    a->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    throw std::runtime_error("cannot listen on port " + std::to_string(port) + " (" + step +
                             "): " + ec.message());
  }
  const int bound = a->acceptor->local_endpoint().port();
  asio::co_spawn(*a->loops.front(), Accept(*a), asio::detached);
  for (auto& loop : a->loops) {
    a->threads.emplace_back([io = loop.get()] {
      const LoopThreadMark mark;
      auto guard = asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A connection failed in a way its own code did not catch; the loop goes on.
        }
      }
    });
  }
  port_ = bound;
  active_ = std::move(a);
}

void HttpListener::Deactivate() {
  std::unique_ptr<Activation> a;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    a = std::move(active_);
    port_ = 0;
  }
  if (a) a->Stop();
}

bool HttpListener::Active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_ != nullptr;
}

int HttpListener::Port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

}  // namespace px
