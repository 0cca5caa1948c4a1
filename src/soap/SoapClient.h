// SoapHttpClient: how our SOAP calls reach their peers, over http or https, from a coroutine
// on an event loop. One object holds what calls to the same peers share: which servers are
// trusted, the largest answer read, the WSDL endpoints already resolved; the connections kept
// alive between calls belong to the loop that opened them. Its owner (the server object for
// feature servers, a tool for the broker) hands it to the clients it makes; it is safe to use
// from many loops at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "soap/ClientConnections.h"
#include "soap/Contract.h"
#include "soap/SoapErrors.h"
#include "soap/SoapWire.h"
#include "util/LoopWork.h"

namespace px {

class SoapMessage;

// The time-outs of one call; zero or less: none. connect covers the TCP connect and the TLS
// handshake; send the whole request; receive the whole answer, from the moment the request
// is sent (interim 1xx answers included).
struct CallTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds send{60000};
  std::chrono::milliseconds receive{60000};
};

// How a SoapHttpClient treats its peers.
struct SoapClientOptions {
  // PEM file of CAs trusted besides the system's; empty: the system's only.
  std::string ca_file;
  PeerCheck peer_check = PeerCheck::kRelaxed;
  std::size_t max_answer_bytes = std::size_t{64} << 20;
  // Off: one connection per call, closed after the answer.
  bool keep_alive = true;
  // A kept connection unused this long is closed, whether or not another call comes: a peer
  // that serves one connection at a time waits on it until then.
  std::chrono::milliseconds idle_timeout{2000};
  // A call on a new connection that gets no byte of answer this long takes its peer for one
  // that serves one connection at a time (see UnansweredCall); zero or less: never.
  std::chrono::milliseconds unanswered_patience = kUnansweredPatience;
};

// Where and how one operation of a WSDL port is called, as the port's binding declares it.
struct WsdlEndpoint {
  std::string location;  // soap:address@location
  SoapStyle style = SoapStyle::Encoded;
  // The request's operation element: for document/literal the element the input message's
  // part names (the wrapper), for RPC the operation itself in soap:body@namespace. Empty
  // when the WSDL does not say: the caller's own then.
  std::string element_name;
  std::string element_namespace;
  // soap:operation@soapAction, when the binding gives one.
  std::optional<std::string> soap_action;
};

struct HttpReply {
  int Status = 0;
  std::string Reason;
  std::string ContentType;
  std::string Body;
};

class SoapHttpClient {
 public:
  // Throws std::runtime_error when the CA file cannot be read.
  explicit SoapHttpClient(SoapClientOptions options = {});
  ~SoapHttpClient();
  SoapHttpClient(const SoapHttpClient&) = delete;
  SoapHttpClient& operator=(const SoapHttpClient&) = delete;

  const SoapClientOptions& Options() const { return options_; }

  // One HTTP exchange over the loop's kept connections: a POST with a SOAP action, or a GET
  // when method says so. Every transport failure is a SoapTransportError (SoapTimeoutError
  // for a time-out); a call cancelled while it waits (its listener stops) ends with
  // LoopWorkStopped. A kept connection that turns out dead before any answer came (closed or
  // reset by the peer meanwhile) is not the peer's failure: the call is made once more on a
  // new connection.
  Awaitable<HttpReply> Exchange(const std::string& url, std::string_view method,
                                std::string_view body, std::string_view soap_action,
                                const CallTimeouts& timeouts);

  // Posts a request envelope and reads the answer: the parsed response, or SoapFault for a
  // fault answer, SoapTransportError / SoapReadError as above.
  Awaitable<std::unique_ptr<SoapMessage>> Call(const std::string& endpoint, std::string_view body,
                                               std::string_view soap_action,
                                               const CallTimeouts& timeouts);

  // The address of service/port in the WSDL document at wsdl and how its binding calls
  // operation: RPC/encoded, or literal (document/literal wrapped, or RPC/literal). A binding
  // the document does not hold, or one that declares nothing, is called RPC/encoded. The
  // document is fetched, then kept for a few seconds so that busy feature servers are not
  // asked on every call.
  Awaitable<WsdlEndpoint> ResolveWsdl(const std::string& wsdl, const std::string& service,
                                      const std::string& port, std::string_view operation,
                                      const CallTimeouts& timeouts);

  // Forgets resolved WSDL endpoints.
  void ForgetEndpoints();

 private:
  struct CachedEndpoint {
    WsdlEndpoint endpoint;
    std::chrono::steady_clock::time_point expires;
  };

  // The key a target's connections are kept under: this client's (its trust may differ from
  // another's) and the target's.
  std::string KeyOf(const ClientTarget& target) const;

  SoapClientOptions options_;                       // set once, never changed
  std::shared_ptr<boost::asio::ssl::context> tls_;  // shared by clients trusting the same
  std::string key_prefix_;
  std::mutex wsdl_mutex_;  // guards wsdl_cache_
  std::map<std::string, CachedEndpoint> wsdl_cache_;
};

// What a WSDL document says of service/port and its binding's operation (see ResolveWsdl);
// charset: its HTTP Content-Type's, for a document that declares no encoding. Throws
// SoapReadError for a document that cannot be read or has no such port.
WsdlEndpoint ReadWsdlEndpoint(const std::string& wsdl_text, const std::string& wsdl,
                              const std::string& service, const std::string& port,
                              std::string_view operation, std::string_view charset = {});

// The answer of a SOAP exchange: the parsed response, or the error it stands for.
std::unique_ptr<SoapMessage> SoapAnswerOf(HttpReply reply, const std::string& endpoint);
// The same, as the record of its result (null for a nil one); the message is freed before
// this returns.
std::unique_ptr<TServerAnswer> SoapAnswerRecordOf(HttpReply reply, const std::string& endpoint);

// For programs and tests without an event loop of their own: runs awaitables to their end,
// one at a time, on a private loop. The loop lives as long as the object, and with it the
// connections its calls keep alive.
class BlockingLoop {
 public:
  BlockingLoop();
  ~BlockingLoop();
  BlockingLoop(const BlockingLoop&) = delete;
  BlockingLoop& operator=(const BlockingLoop&) = delete;

  // Runs work to its end and hands back its result or its exception.
  template <class T>
  T Run(Awaitable<T> work);

  boost::asio::io_context& Context() { return io_; }

 private:
  boost::asio::io_context io_{1};
};

}  // namespace px

#include "soap/BlockingLoop.inl"
