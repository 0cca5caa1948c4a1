// SoapHttpClient: the HTTP side of our SOAP calls. One object holds what calls to the same
// peers share: the keep-alive connections, the WSDL endpoints already resolved, the TLS
// context that decides which servers are trusted, and the largest answer read. Its owner
// (the server object for feature servers, a tool for the broker) hands it to the clients
// it makes; it is safe to use from many threads at once.
//
// Plain http:// calls can also be made from an event loop (ExchangeOnLoop): then the call
// never blocks its thread, and the connections it keeps belong to that loop alone (a pool
// per loop, freed with the loop).
#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "soap/SoapErrors.h"
#include "util/LoopWork.h"

namespace px {

class SoapMessage;
class SoapTransport;

struct Timeouts {
  Poco::Timespan Connect, Receive, Send;
};

// How a SoapHttpClient treats its peers.
struct SoapClientOptions {
  // Null: a client context that verifies the peer against the system's CA store (Poco's
  // relaxed mode: the chain is checked; the host name is not checked for loopback addresses).
  Poco::Net::Context::Ptr tls_context;
  std::size_t max_answer_bytes = std::size_t{64} << 20;
  // Off: one connection per call, closed after the answer.
  bool keep_alive = true;
  // A kept connection unused this long is closed, whether or not another call comes: a peer
  // that serves one connection at a time waits on it until then.
  std::chrono::milliseconds idle_timeout{2000};
};

struct HttpReply {
  int Status = 0;
  std::string Reason;
  std::string Body;
};

class SoapHttpClient {
 public:
  explicit SoapHttpClient(SoapClientOptions options);
  // The default options with these two set.
  explicit SoapHttpClient(Poco::Net::Context::Ptr tls_context = nullptr,
                          std::size_t max_answer_bytes = std::size_t{64} << 20);
  ~SoapHttpClient();
  SoapHttpClient(const SoapHttpClient&) = delete;
  SoapHttpClient& operator=(const SoapHttpClient&) = delete;

  // One HTTP exchange over the kept connections: a POST with a SOAP action, or a GET when
  // method says so. Every transport failure is a SoapTransportError (SoapTimeoutError for a
  // time-out). A kept connection that turns out dead before any answer came (closed or reset
  // by the peer meanwhile) is not the peer's failure: the call is made once more on a new
  // connection.
  HttpReply Exchange(const std::string& url, const std::string& method, std::string_view body,
                     std::string_view soapAction, const Timeouts& t);

  // True when url can be called with ExchangeOnLoop: a plain http:// address.
  static bool RunsOnLoop(std::string_view url);

  // Exchange's POST for a plain http:// url, run by a coroutine on an event loop
  // (boost::asio::io_context with one thread): the same time-outs, answer limit, retry of a
  // dead kept connection, refusals and errors; the kept connections are the loop's own. A
  // call cancelled while it waits (its listener stops) ends with LoopWorkStopped.
  Awaitable<HttpReply> ExchangeOnLoop(const std::string& url, std::string_view body,
                                      std::string_view soapAction, const Timeouts& t);

  // Posts a request envelope and reads the answer: the parsed response, or SoapFault for a
  // fault answer, SoapTransportError / SoapReadError as above.
  std::unique_ptr<SoapMessage> Call(const std::string& endpoint, std::string_view body,
                                    std::string_view soapAction, const Timeouts& t);
  // The same on an event loop, for a plain http:// endpoint (see ExchangeOnLoop).
  Awaitable<std::unique_ptr<SoapMessage>> CallOnLoop(const std::string& endpoint,
                                                     std::string_view body,
                                                     std::string_view soapAction,
                                                     const Timeouts& t);

  // soap:address@location of service/port in the WSDL document at wsdl: fetched, then kept
  // for a few seconds so that busy feature servers are not asked on every call.
  std::string ResolveWsdl(const std::string& wsdl, const std::string& service,
                          const std::string& port, const Timeouts& t);

  // Forgets resolved WSDL endpoints and idle connections (those of the blocking calls; a
  // loop's connections go with the loop).
  void Reset();

 private:
  struct CachedEndpoint {
    std::string location;
    std::chrono::steady_clock::time_point expires;
  };

  // The answer of a Call: the parsed response, or the error it stands for.
  static std::unique_ptr<SoapMessage> MessageOf(HttpReply reply, const std::string& endpoint);

  SoapClientOptions options_;                 // set once, never changed
  std::unique_ptr<SoapTransport> transport_;  // connections and their pool; has its own lock
  std::mutex wsdl_mutex_;                     // guards wsdl_cache_
  std::map<std::string, CachedEndpoint> wsdl_cache_;
};

}  // namespace px
