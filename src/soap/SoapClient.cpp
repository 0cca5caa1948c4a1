#include "soap/SoapClient.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "soap/SoapEnvelope.h"

namespace px {

namespace {

using Clock = std::chrono::steady_clock;

// Resolved WSDL endpoints are kept this long; a feature server that moves is found again
// soon, and one whose WSDL disappears fails its calls soon after.
constexpr auto kWsdlCacheTime = std::chrono::seconds(10);
constexpr size_t kMaxIdlePerEndpoint = 32;

std::once_flag ssl_init;

// Whether an idle connection has something to read (bytes, end of stream or an error).
// Poco's poll builds and closes an epoll set on each call; for a plain socket one poll(2)
// answers the same question. TLS sockets keep Poco's, which also looks at buffered records.
bool HasInput(Poco::Net::HTTPClientSession& session) {
  Poco::Net::StreamSocket& socket = session.socket();
  if (socket.secure()) return socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ);
  pollfd p{socket.impl()->sockfd(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc != 0;
}

}  // namespace

// Keep-alive connections by endpoint: the broker forwards many calls per second to the same
// few feature servers, and a new TCP (and TLS) connection per call would cost time and pile up
// sockets in TIME_WAIT. A connection left idle is closed by a thread of the pool after the
// idle time: some feature servers serve one connection at a time and would otherwise wait on
// ours while other calls, or other brokers, queue behind it.
class SoapSessionPool {
 public:
  using SessionPtr = std::unique_ptr<Poco::Net::HTTPClientSession>;

  explicit SoapSessionPool(std::chrono::milliseconds idle_timeout)
      : idle_timeout_(idle_timeout), closer_([this] { CloseIdle(); }) {}

  ~SoapSessionPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    closer_.join();
  }

  SessionPtr Take(const std::string& key) {
    std::vector<SessionPtr> stale;  // closed after the lock is released
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      Idle entry = std::move(list.back());
      list.pop_back();
      --count_;
      // A connection the server has closed (or that holds unexpected bytes) reads as ready.
      if (Clock::now() - entry.Since < idle_timeout_ && !HasInput(*entry.Session)) {
        return std::move(entry.Session);
      }
      stale.push_back(std::move(entry.Session));
    }
    return nullptr;
  }

  void Give(const std::string& key, SessionPtr session) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      auto& list = idle_[key];
      if (list.size() >= kMaxIdlePerEndpoint) return;
      list.push_back({std::move(session), Clock::now()});
      was_empty = count_++ == 0;
    }
    // Later connections expire after earlier ones; only an empty pool's closer needs waking.
    if (was_empty) wake_.notify_one();
  }

  // Drops the idle connections to one endpoint (key empty: to all).
  void Clear(const std::string& key = {}) {
    std::map<std::string, std::vector<Idle>> dropped;
    std::lock_guard lock(mutex_);
    if (key.empty()) {
      dropped.swap(idle_);
      count_ = 0;
    } else if (auto it = idle_.find(key); it != idle_.end()) {
      count_ -= it->second.size();
      dropped.emplace(key, std::move(it->second));
      idle_.erase(it);
    }
  }

 private:
  struct Idle {
    SessionPtr Session;
    Clock::time_point Since;
  };

  void CloseIdle() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      std::vector<SessionPtr> expired;
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        std::erase_if(list, [&](Idle& e) {
          if (now - e.Since < idle_timeout_) {
            next = std::min(next, e.Since + idle_timeout_);
            return false;
          }
          expired.push_back(std::move(e.Session));
          return true;
        });
        it = list.empty() ? idle_.erase(it) : std::next(it);
      }
      count_ -= expired.size();
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();  // closing a TLS connection writes to it: not under the lock
        lock.lock();
        continue;
      }
      if (next == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  const std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;  // guards idle_, count_ and stopping_
  std::condition_variable wake_;
  std::map<std::string, std::vector<Idle>> idle_;
  std::size_t count_ = 0;
  bool stopping_ = false;
  std::thread closer_;  // last: starts once everything above exists
};

namespace {

std::string ReadAll(std::istream& in, std::streamsize declared, const std::string& url,
                    size_t limit) {
  if (declared > 0 && static_cast<std::uint64_t>(declared) > limit) {
    throw SoapTransportError("Answer from " + url + " exceeds the limit of " +
                             std::to_string(limit) + " bytes");
  }
  std::string body;
  if (declared > 0) body.reserve(static_cast<size_t>(declared));
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    if (body.size() + n > limit) {
      throw SoapTransportError("Answer from " + url + " exceeds the limit of " +
                               std::to_string(limit) + " bytes");
    }
    body.append(buf, n);
  }
  if (declared >= 0 && body.size() != static_cast<size_t>(declared)) {
    throw SoapTransportError("Answer from " + url + " was cut short");
  }
  return body;
}

}  // namespace

SoapHttpClient::SoapHttpClient(SoapClientOptions options) : options_(std::move(options)) {
  std::call_once(ssl_init, [] { Poco::Net::initializeSSL(); });
  if (!options_.tls_context) {
    options_.tls_context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                  Poco::Net::Context::VERIFY_RELAXED, 9, true);
  }
  if (options_.idle_timeout.count() <= 0) options_.keep_alive = false;
  if (options_.keep_alive) sessions_ = std::make_unique<SoapSessionPool>(options_.idle_timeout);
}

SoapHttpClient::SoapHttpClient(Poco::Net::Context::Ptr tls_context, size_t max_answer_bytes)
    : SoapHttpClient(SoapClientOptions{std::move(tls_context), max_answer_bytes}) {}

SoapHttpClient::~SoapHttpClient() = default;

HttpReply SoapHttpClient::Exchange(const std::string& url, const std::string& method,
                                   std::string_view body, std::string_view soapAction,
                                   const Timeouts& t) {
  Poco::URI uri;
  try {
    uri = Poco::URI(url);
  } catch (const Poco::Exception& e) {
    throw SoapTransportError("Invalid address \"" + url + "\": " + e.displayText());
  }
  const std::string scheme = uri.getScheme();
  if ((scheme != "http" && scheme != "https") || uri.getHost().empty()) {
    throw SoapTransportError("Unsupported address \"" + url + "\" (http or https expected)");
  }
  const bool secure = scheme == "https";
  const Poco::Net::Context::Ptr context = secure ? options_.tls_context : nullptr;
  const std::string key = scheme + "://" + uri.getHost() + ":" + std::to_string(uri.getPort());

  for (bool may_reuse = sessions_ != nullptr;;) {
    std::unique_ptr<Poco::Net::HTTPClientSession> session =
        may_reuse ? sessions_->Take(key) : nullptr;
    const bool reused = session != nullptr;
    bool answered = false;  // the answer's head has arrived
    try {
      if (!session) {
        if (secure) {
          session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                                    context);
        } else {
          session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
        }
        session->setKeepAlive(sessions_ != nullptr);
      }
      session->setTimeout(t.Connect, t.Send, t.Receive);
      if (reused) {
        // Poco hands the time-outs to the socket when it connects; a kept-alive one needs them
        // now, as this call may have other time-outs than the one before.
        session->socket().setReceiveTimeout(t.Receive);
        session->socket().setSendTimeout(t.Send);
      }

      Poco::Net::HTTPRequest request(method, uri.getPathEtc().empty() ? "/" : uri.getPathEtc(),
                                     Poco::Net::HTTPMessage::HTTP_1_1);
      request.setKeepAlive(sessions_ != nullptr);
      if (method == Poco::Net::HTTPRequest::HTTP_POST) {
        request.setContentType(std::string(kSoapContentType));
        std::string quoted;  // built by appends: GCC 12 warns (wrongly) on "\"" + string
        quoted.reserve(soapAction.size() + 2);
        quoted.append(1, '"').append(soapAction).append(1, '"');
        request.set("SOAPAction", quoted);
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
      }
      std::ostream& out = session->sendRequest(request);
      out.exceptions(std::ios::badbit);  // rethrow the socket's own error
      out.write(body.data(), static_cast<std::streamsize>(body.size()));
      out.flush();

      Poco::Net::HTTPResponse response;
      std::istream& in = session->receiveResponse(response);
      answered = true;
      in.exceptions(std::ios::badbit);
      const std::streamsize declared =
          response.hasContentLength() ? response.getContentLength64() : -1;
      HttpReply reply{response.getStatus(), response.getReason(),
                      ReadAll(in, declared, url, options_.max_answer_bytes)};
      if (sessions_ && response.getKeepAlive()) sessions_->Give(key, std::move(session));
      return reply;
    } catch (const SoapError&) {
      throw;
    } catch (const Poco::TimeoutException& e) {
      // Not retried: the peer may be working on the call.
      throw SoapTimeoutError("Time-out talking to " + url + ": " + e.displayText());
    } catch (const std::exception& e) {
      if (reused && !answered) {
        // The peer dropped the connection we kept (it restarted, or timed the connection
        // out just now); its other kept connections are as old. Once more on a new one.
        sessions_->Clear(key);
        may_reuse = false;
        continue;
      }
      if (dynamic_cast<const Poco::Net::NoMessageException*>(&e)) {
        throw SoapTransportError("Connection to " + url + " closed without an answer");
      }
      if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) {
        throw SoapTransportError("Call to " + url + " failed: " + poco->displayText());
      }
      throw SoapTransportError("Call to " + url + " failed: " + e.what());
    }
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
  const HttpReply reply = Exchange(wsdl, Poco::Net::HTTPRequest::HTTP_GET, {}, {}, t);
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
  if (sessions_) sessions_->Clear();
  std::lock_guard lock(wsdl_mutex_);
  wsdl_cache_.clear();
}

std::unique_ptr<SoapMessage> SoapHttpClient::Call(const std::string& endpoint,
                                                  std::string_view body,
                                                  std::string_view soapAction, const Timeouts& t) {
  HttpReply reply = Exchange(endpoint, Poco::Net::HTTPRequest::HTTP_POST, body, soapAction, t);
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
