#include "soap/ClientConnections.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <vector>

#include "net/MessageWrite.h"
#include "soap/SoapErrors.h"

namespace px {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Idle connections kept per peer. A connection only goes idle after a call used it, so a
// loop never holds more than the calls that ran at once on it; this bound only caps
// descriptors.
constexpr std::size_t kMaxIdlePerKey = 1024;
// The first read asks the socket for this much: an answer of a few kilobytes is one recv(2).
constexpr std::size_t kReadBufferBytes = 16 * 1024;

std::string Millis(std::chrono::milliseconds t) {
  return std::to_string(t.count()) + " ms";
}

bool IsLoopback(const net::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
}

bool SocketQuiet(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// Why a TLS handshake failed, in words: OpenSSL's reason, and the certificate check's verdict
// when that is what failed.
std::string HandshakeFailure(const error_code& ec, SSL* ssl) {
  std::string why = ec.message();
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    why += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
  }
  return why;
}

}  // namespace

ClientTarget ParseClientTarget(const std::string& url) {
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
  ClientTarget t;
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

ClientConnection::ClientConnection(std::variant<Plain, Tls> stream) : stream_(std::move(stream)) {
  buffer_.reserve(kReadBufferBytes);
}

boost::beast::tcp_stream& ClientConnection::Lowest() {
  return Visit(
      [](auto& s) -> boost::beast::tcp_stream& { return boost::beast::get_lowest_layer(s); });
}

bool ClientConnection::Quiet() {
  if (buffer_.size() != 0) return false;
  if (auto* tls = std::get_if<Tls>(&stream_); tls && SSL_pending(tls->native_handle()) > 0) {
    return false;
  }
  return SocketQuiet(Lowest().socket().native_handle());
}

Awaitable<std::unique_ptr<ClientConnection>> ClientConnection::Open(
    const net::any_io_executor& executor, const ClientTarget& target, const std::string& url,
    net::ssl::context* tls, PeerCheck check, std::chrono::milliseconds connect_timeout) {
  std::vector<net::ip::tcp::endpoint> endpoints;
  error_code ec;
  const net::ip::address literal = net::ip::make_address(target.host, ec);
  const bool host_is_address = !ec;
  if (host_is_address) {
    endpoints.emplace_back(literal, target.port);
  } else {
    net::ip::tcp::resolver resolver(executor);
    const auto found = co_await resolver.async_resolve(target.host, std::to_string(target.port),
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
  // The connect time-out covers the TCP connect and the TLS handshake together.
  boost::beast::tcp_stream tcp(executor);
  SetDeadline(tcp, connect_timeout);
  const net::ip::tcp::endpoint peer =
      co_await tcp.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
  if (ec == net::error::operation_aborted) throw LoopWorkStopped();
  if (ec == boost::beast::error::timeout) {
    throw SoapTimeoutError("Time-out connecting to " + url + ": no connection within " +
                           Millis(connect_timeout));
  }
  if (ec) throw SoapTransportError("Call to " + url + " failed: " + ec.message());
  tcp.socket().set_option(net::ip::tcp::no_delay(true), ec);
  if (!target.secure) {
    tcp.expires_never();
    co_return std::make_unique<ClientConnection>(std::move(tcp));
  }

  Tls stream(std::move(tcp), *tls);
  SSL* ssl = stream.native_handle();
  if (!host_is_address) SSL_set_tlsext_host_name(ssl, target.host.c_str());
  const bool check_name =
      check == PeerCheck::kStrict || (check == PeerCheck::kRelaxed && !IsLoopback(peer.address()));
  if (check == PeerCheck::kNone) {
    stream.set_verify_mode(net::ssl::verify_none);
  } else {
    stream.set_verify_mode(net::ssl::verify_peer);
    if (check_name) {
      // The name is checked during the handshake, against the certificate's names.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (host_is_address) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
      }
    }
  }
  co_await stream.async_handshake(net::ssl::stream_base::client,
                                  net::redirect_error(net::use_awaitable, ec));
  if (ec == net::error::operation_aborted) throw LoopWorkStopped();
  if (ec == boost::beast::error::timeout) {
    throw SoapTimeoutError("Time-out in the TLS handshake with " + url);
  }
  if (ec) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      throw SoapTransportError("Unacceptable certificate from " + target.host +
                               ": none of its names is " + target.host);
    }
    throw SoapTransportError("TLS handshake with " + url + " failed: " + HandshakeFailure(ec, ssl));
  }
  boost::beast::get_lowest_layer(stream).expires_never();
  co_return std::make_unique<ClientConnection>(std::move(stream));
}

// ---------------------------------------------------------------------------------------
// Kept connections

class KeptConnections;

namespace {

// Every loop's kept connections, so that a peer's idle connections can be dropped on all of
// them. A service is listed from its first kept connection (it then knows its loop's
// executor) until its loop goes.
struct AllKept {
  std::mutex mutex;
  std::map<KeptConnections*, net::any_io_executor> loops;
};

AllKept& AllKeptConnections() {
  static AllKept* all = new AllKept;  // never destroyed: loops may outlive static objects
  return *all;
}

}  // namespace

class KeptConnections final : public net::execution_context::service {
 public:
  static net::execution_context::id id;

  explicit KeptConnections(net::execution_context& context) : service(context) {}
  ~KeptConnections() override { Unlist(); }

  ClientConnectionPtr Take(const std::string& key) {
    const auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    while (!list.empty()) {
      Idle entry = std::move(list.back());
      list.pop_back();
      if (now < entry.expires && entry.connection->Quiet()) return std::move(entry.connection);
    }
    return nullptr;
  }

  void Give(const std::string& key, ClientConnectionPtr connection,
            std::chrono::milliseconds idle_timeout) {
    auto& list = idle_[key];
    if (list.size() >= kMaxIdlePerKey) return;
    const auto expires = Clock::now() + idle_timeout;
    const net::any_io_executor executor = connection->Lowest().get_executor();
    list.push_back({std::move(connection), expires});
    if (!listed_) {
      AllKept& all = AllKeptConnections();
      std::lock_guard lock(all.mutex);
      all.loops.emplace(this, executor);
      listed_ = true;
    }
    Arm(executor, expires);
  }

  void Clear(const std::string& key) { idle_.erase(key); }

  std::size_t Count(const std::string& key) const {
    const auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
  }

 private:
  struct Idle {
    ClientConnectionPtr connection;
    Clock::time_point expires;
  };

  void shutdown() override {
    Unlist();
    idle_.clear();
    timer_.reset();
  }

  void Unlist() {
    if (!listed_) return;
    AllKept& all = AllKeptConnections();
    std::lock_guard lock(all.mutex);
    all.loops.erase(this);
    listed_ = false;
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
  bool listed_ = false;  // in AllKeptConnections(); touched on the loop's thread only
};

net::execution_context::id KeptConnections::id;

KeptConnections& KeptConnectionsOf(const net::any_io_executor& executor) {
  return net::use_service<KeptConnections>(net::query(executor, net::execution::context));
}

ClientConnectionPtr TakeKept(KeptConnections& kept, const std::string& key) {
  return kept.Take(key);
}

void Keep(KeptConnections& kept, const std::string& key, ClientConnectionPtr connection,
          std::chrono::milliseconds idle_timeout) {
  kept.Give(key, std::move(connection), idle_timeout);
}

void DropKept(KeptConnections& kept, const std::string& key) {
  kept.Clear(key);
}

std::size_t KeptCount(KeptConnections& kept, const std::string& key) {
  return kept.Count(key);
}

void DropKeptEverywhere(const std::string& key) {
  AllKept& all = AllKeptConnections();
  std::lock_guard lock(all.mutex);
  // Listed services belong to loops that still run: posting to them is safe, and a loop
  // that stops meanwhile destroys the handler unrun.
  for (const auto& [kept, executor] : all.loops) {
    net::post(executor, [kept = kept, key] { kept->Clear(key); });
  }
}

// ---------------------------------------------------------------------------------------
// Calls waiting on new connections

struct UnansweredCall::Entry {
  std::string key;
  bool patience_over = false;  // guarded by the table's mutex
  bool listed = true;          // guarded by the table's mutex
  net::steady_timer timer;     // used on the call's loop only

  Entry(const net::any_io_executor& executor, std::string k) : key(std::move(k)), timer(executor) {}
};

namespace {

// After its patience, a waiting call looks again this often.
constexpr std::chrono::milliseconds kUnansweredRecheck{20};

// The calls waiting now, by peer key. Only calls on new connections are listed, which a
// steady load opens rarely: the count of those past their patience spares every other call
// the lock.
struct UnansweredTable {
  struct Peer {
    std::vector<std::shared_ptr<UnansweredCall::Entry>> calls;
    Clock::time_point last_drop;
  };
  std::mutex mutex;
  std::map<std::string, Peer, std::less<>> peers;
  std::atomic<int> past_patience{0};
};

UnansweredTable& Unanswered() {
  static UnansweredTable* table = new UnansweredTable;  // never destroyed, as AllKept
  return *table;
}

// Past its patience a waiting call marks itself, and the peer's idle connections go on every
// loop: one of them may be what the peer waits on. Again while it waits, as soon as a
// connection the peer has just answered on could have gone idle; the peers' drops are spaced
// out however many calls wait.
void ArmPatience(const std::shared_ptr<UnansweredCall::Entry>& entry,
                 std::chrono::milliseconds after) {
  entry->timer.expires_after(after);
  entry->timer.async_wait([entry](const error_code& ec) {
    if (ec) return;
    bool drop = false;
    {
      UnansweredTable& table = Unanswered();
      std::lock_guard lock(table.mutex);
      if (!entry->listed) return;
      if (!entry->patience_over) {
        entry->patience_over = true;
        table.past_patience.fetch_add(1, std::memory_order_relaxed);
      }
      auto& peer = table.peers[entry->key];
      const auto now = Clock::now();
      if (now - peer.last_drop >= kUnansweredRecheck) {
        peer.last_drop = now;
        drop = true;
      }
    }
    if (drop) DropKeptEverywhere(entry->key);
    ArmPatience(entry, kUnansweredRecheck);
  });
}

}  // namespace

UnansweredCall::UnansweredCall(const net::any_io_executor& executor, std::string key,
                               std::chrono::milliseconds patience)
    : entry_(std::make_shared<Entry>(executor, std::move(key))) {
  UnansweredTable& table = Unanswered();
  {
    std::lock_guard lock(table.mutex);
    table.peers[entry_->key].calls.push_back(entry_);
  }
  ArmPatience(entry_, patience);
}

UnansweredCall::~UnansweredCall() {
  Answered();
}

void UnansweredCall::Answered() {
  if (!entry_) return;
  entry_->timer.cancel();
  UnansweredTable& table = Unanswered();
  std::lock_guard lock(table.mutex);
  entry_->listed = false;
  if (entry_->patience_over) table.past_patience.fetch_sub(1, std::memory_order_relaxed);
  const auto it = table.peers.find(entry_->key);
  if (it != table.peers.end()) {
    std::erase(it->second.calls, entry_);
    if (it->second.calls.empty()) table.peers.erase(it);
  }
  entry_.reset();
}

bool ServeWaitingFirst(const std::string& key) {
  UnansweredTable& table = Unanswered();
  if (table.past_patience.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(table.mutex);
  const auto it = table.peers.find(key);
  if (it == table.peers.end()) return false;
  return std::any_of(it->second.calls.begin(), it->second.calls.end(),
                     [](const auto& waiting) { return waiting->patience_over; });
}

}  // namespace px
