#include "soap/SoapClient.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/MessageWrite.h"
#include "net/TlsServerContext.h"
#include "soap/ShapedRecord.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWire.h"
#include "xml/XmlDocument.h"
#include "xml/XmlErrors.h"

namespace px {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Resolved WSDL endpoints are kept this long; a feature server that moves is found again
// soon, and one whose WSDL disappears fails its calls soon after.
constexpr auto kWsdlCacheTime = std::chrono::seconds(10);
// The answer's status line and header fields together.
constexpr std::uint32_t kMaxAnswerHeadBytes = 256 * 1024;

std::string Millis(std::chrono::milliseconds t) {
  return std::to_string(t.count()) + " ms";
}

// A request's head into head (its old content replaced).
void BuildRequestHead(std::string& head, std::string_view method, const ClientTarget& target,
                      std::size_t body_size, std::string_view soap_action, bool keep_alive) {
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
void CheckRequest(const std::string& url, std::string_view method, std::string_view action) {
  // A loop over the characters: find_first_of looks each one up in the set with memchr.
  const auto breaks_head = [](std::string_view text, bool space) {
    return std::any_of(text.begin(), text.end(), [space](char c) {
      return c == '\r' || c == '\n' || (space ? c == ' ' : c == '\0');
    });
  };
  if (breaks_head(action, false) || method.empty() || breaks_head(method, true)) {
    throw SoapTransportError("Call to " + url + " refused: invalid method or SOAP action");
  }
}

// A failed exchange as its caller learns of it: sent says whether the request went out.
[[noreturn]] void ThrowExchangeFailure(const error_code& ec, const std::string& url, bool sent,
                                       const CallTimeouts& t, std::size_t max_answer_bytes) {
  if (ec == boost::beast::error::timeout) {
    // Not retried: the peer may be working on the call.
    throw SoapTimeoutError("Time-out talking to " + url + ": " +
                           (sent ? "no answer within " + Millis(t.receive)
                                 : "the request was not taken within " + Millis(t.send)));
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

// The answer's status, reason, content type and body straight into the reply; other header
// fields are not kept (the parser itself follows Content-Length, Transfer-Encoding and
// Connection).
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
  void on_field_impl(http::field field, boost::beast::string_view, boost::beast::string_view value,
                     error_code&) override {
    if (field == http::field::content_type) reply_.ContentType.assign(value.data(), value.size());
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The parser has already refused a declared length over the limit.
    if (length) reply_.Body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    reply_.Body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    reply_.Body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpReply& reply_;
};

std::string AttrOf(pugi::xml_node node, const char* name) {
  return node.attribute(name).value();
}

constexpr std::string_view kWsdlNamespace = "http://schemas.xmlsoap.org/wsdl/";
constexpr std::string_view kWsdlSoapNamespace = "http://schemas.xmlsoap.org/wsdl/soap/";

// A child element of a WSDL document by its namespace, local name and, when given, its name
// attribute.
pugi::xml_node WsdlChild(pugi::xml_node parent, std::string_view ns, std::string_view local,
                         std::string_view name = {}) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || SoapMessage::LocalName(c) != local ||
        SoapMessage::NamespaceOf(c) != ns) {
      continue;
    }
    if (name.empty() || c.attribute("name").value() == name) return c;
  }
  return {};
}

// A qualified name in an attribute value, resolved where it stands.
struct QualifiedName {
  std::string ns;
  std::string local;
};
QualifiedName QualifiedNameAt(pugi::xml_node node, std::string_view qname) {
  const size_t colon = qname.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? "" : qname.substr(0, colon);
  QualifiedName q;
  q.local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (; node && node.type() == pugi::node_element; node = node.parent()) {
    if (const pugi::xml_attribute a = node.attribute(attr.c_str())) {
      q.ns = a.value();
      break;
    }
  }
  return q;
}

// The element that the input message of a document-style operation carries (the wrapper):
// binding@type names the port type, its operation the message, the message's part (the one
// soap:body@parts names, else the first) the element. Empty when any step is missing.
QualifiedName InputElement(pugi::xml_node definitions, pugi::xml_node binding,
                           std::string_view operation, std::string_view body_parts) {
  const QualifiedName type = QualifiedNameAt(binding, AttrOf(binding, "type"));
  const pugi::xml_node port_type = WsdlChild(definitions, kWsdlNamespace, "portType", type.local);
  const pugi::xml_node input = WsdlChild(
      WsdlChild(port_type, kWsdlNamespace, "operation", operation), kWsdlNamespace, "input");
  if (!input) return {};
  const QualifiedName message_name = QualifiedNameAt(input, AttrOf(input, "message"));
  const pugi::xml_node message =
      WsdlChild(definitions, kWsdlNamespace, "message", message_name.local);
  const std::string first_part(body_parts.substr(0, body_parts.find(' ')));
  const pugi::xml_node part = WsdlChild(message, kWsdlNamespace, "part", first_part);
  if (!part || !part.attribute("element")) return {};
  return QualifiedNameAt(part, AttrOf(part, "element"));
}

std::atomic<unsigned> next_client_number{0};

// The address parsed, for the addresses this thread called last: a loop calls the same few
// feature servers again and again, and parsing an address costs more than the rest of a
// call's preparation together.
std::shared_ptr<const ClientTarget> TargetOf(const std::string& url) {
  constexpr std::size_t kRemembered = 8;
  thread_local std::vector<std::pair<std::string, std::shared_ptr<const ClientTarget>>> recent;
  for (const auto& [known, target] : recent) {
    if (known == url) return target;
  }
  auto target = std::make_shared<const ClientTarget>(ParseClientTarget(url));
  if (recent.size() == kRemembered) recent.erase(recent.begin());
  recent.emplace_back(url, target);
  return target;
}

// The TLS context of clients that trust ca_file besides the system's CAs. Reading the
// system's CAs costs milliseconds of CPU under OpenSSL's global locks, so clients made at
// the same time (a tool's threads, each with a client of its own) share one context while
// any of them lives. Throws std::runtime_error when the CA file cannot be used.
std::shared_ptr<net::ssl::context> ClientTlsContext(const std::string& ca_file) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<net::ssl::context>> contexts;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto shared = contexts[ca_file].lock()) return shared;
  auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                   net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                   net::ssl::context::no_tlsv1_1);
  tls->set_default_verify_paths();
  if (!ca_file.empty()) {
    error_code ec;
    tls->load_verify_file(ca_file, ec);
    if (ec) {
      contexts.erase(ca_file);
      throw std::runtime_error("The CA file " + ca_file + " cannot be used: " + ec.message());
    }
  }
  contexts[ca_file] = tls;
  return tls;
}

}  // namespace

SoapHttpClient::SoapHttpClient(SoapClientOptions options) : options_(std::move(options)) {
  if (options_.idle_timeout.count() <= 0) options_.keep_alive = false;
  tls_ = ClientTlsContext(options_.ca_file);
  key_prefix_ = std::to_string(next_client_number.fetch_add(1)) + " ";
}

SoapHttpClient::~SoapHttpClient() = default;

std::string SoapHttpClient::KeyOf(const ClientTarget& target) const {
  // Plain connections carry no trust and are shared by every client of the loop.
  return target.secure ? key_prefix_ + target.key : target.key;
}

Awaitable<HttpReply> SoapHttpClient::Exchange(const std::string& url, std::string_view method,
                                              std::string_view body, std::string_view soap_action,
                                              const CallTimeouts& t) {
  CheckRequest(url, method, soap_action);
  const std::shared_ptr<const ClientTarget> parsed = TargetOf(url);
  const ClientTarget& target = *parsed;
  // Plain connections are kept under the target's own key (see KeyOf).
  const std::string secure_key = target.secure ? KeyOf(target) : std::string();
  const std::string& key = target.secure ? secure_key : target.key;
  const bool keep_alive = options_.keep_alive;
  const bool head_request = method == "HEAD";
  const net::any_io_executor executor = co_await net::this_coro::executor;
  KeptConnections& kept = KeptConnectionsOf(executor);

  // Set once a request went out on a kept connection that then died without an answer: the
  // peer may have acted on it, so a failure of the call made again does not count as one
  // that never reached the peer.
  bool sent_before = false;
  for (bool may_reuse = keep_alive;;) {
    ClientConnectionPtr connection = may_reuse ? TakeKept(kept, key) : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) {
      try {
        connection = co_await ClientConnection::Open(executor, target, url, tls_.get(),
                                                     options_.peer_check, t.connect);
      } catch (SoapTransportError& e) {
        if (!sent_before) e.MarkRequestUnsent();
        throw;
      }
    }
    ClientConnection& c = *connection;
    BuildRequestHead(c.Head(), method, target, body.size(), soap_action, keep_alive);
    error_code ec = co_await c.Visit(
        [&](auto& stream) { return WriteMessage(stream, c.Head(), body, t.send); });
    if (ec == net::error::operation_aborted) throw LoopWorkStopped();
    const bool sent = !ec;

    HttpReply reply;
    bool got_some = false;
    bool peer_keeps = false;
    if (sent) {
      // A peer may leave a new connection unserved while it serves another (see
      // UnansweredCall); a kept connection it was serving a moment ago is being served.
      std::optional<UnansweredCall> unanswered;
      if (!reused && options_.unanswered_patience.count() > 0) {
        unanswered.emplace(executor, key, options_.unanswered_patience);
      }
      // One deadline for the whole answer, interim answers included: a peer that drips
      // bytes or keeps sending "102 Processing" cannot hold the call past it.
      SetDeadline(c.Lowest(), t.receive);
      for (;;) {
        AnswerParser parser(reply);
        parser.body_limit(static_cast<std::uint64_t>(options_.max_answer_bytes));
        parser.header_limit(kMaxAnswerHeadBytes);
        if (head_request) parser.skip(true);
        // The body that came with the head is read with it, not by a read of its own that
        // Asio would complete through the loop.
        parser.eager(true);
        while (!ec && !parser.is_done()) {
          co_await c.Visit([&](auto& stream) {
            return http::async_read_some(stream, c.Buffer(), parser,
                                         net::redirect_error(net::use_awaitable, ec));
          });
          got_some = got_some || parser.got_some();
          if (got_some && unanswered) unanswered.reset();
        }
        if (ec == net::error::operation_aborted) throw LoopWorkStopped();
        if (ec) break;
        if (reply.Status >= 100 && reply.Status < 200 && reply.Status != 101) {
          reply = HttpReply{};
          continue;
        }
        peer_keeps = parser.keep_alive();
        break;
      }
    }
    if (!ec) {
      if (keep_alive && peer_keeps && c.Buffer().size() == 0 && !ServeWaitingFirst(key)) {
        c.Lowest().expires_never();
        Keep(kept, key, std::move(connection), options_.idle_timeout);
      }
      co_return reply;
    }
    if (reused && !got_some && ec != boost::beast::error::timeout) {
      // The peer dropped the connection we kept (it restarted, or timed the connection out
      // just now); its other kept connections are as old. Once more on a new one.
      DropKept(kept, key);
      may_reuse = false;
      sent_before = sent_before || sent;
      continue;
    }
    ThrowExchangeFailure(ec, url, sent, t, options_.max_answer_bytes);
  }
}

Awaitable<std::unique_ptr<SoapMessage>> SoapHttpClient::Call(const std::string& endpoint,
                                                             std::string_view body,
                                                             std::string_view soap_action,
                                                             const CallTimeouts& timeouts) {
  HttpReply reply = co_await Exchange(endpoint, "POST", body, soap_action, timeouts);
  co_return SoapAnswerOf(std::move(reply), endpoint);
}

Awaitable<WsdlEndpoint> SoapHttpClient::ResolveWsdl(const std::string& wsdl,
                                                    const std::string& service,
                                                    const std::string& port,
                                                    std::string_view operation,
                                                    const CallTimeouts& timeouts) {
  std::string key = wsdl + '\n' + service + '\n' + port + '\n';
  key += operation;
  {
    std::lock_guard lock(wsdl_mutex_);
    const auto it = wsdl_cache_.find(key);
    if (it != wsdl_cache_.end() && Clock::now() < it->second.expires) co_return it->second.endpoint;
  }
  const HttpReply reply = co_await Exchange(wsdl, "GET", {}, {}, timeouts);
  if (reply.Status != 200) {
    throw SoapTransportError("WSDL " + wsdl + ": HTTP " + std::to_string(reply.Status) + " " +
                             reply.Reason);
  }
  WsdlEndpoint endpoint =
      ReadWsdlEndpoint(reply.Body, wsdl, service, port, operation, CharsetOf(reply.ContentType));
  std::lock_guard lock(wsdl_mutex_);
  wsdl_cache_[key] = {endpoint, Clock::now() + kWsdlCacheTime};
  co_return endpoint;
}

void SoapHttpClient::ForgetEndpoints() {
  std::lock_guard lock(wsdl_mutex_);
  wsdl_cache_.clear();
}

WsdlEndpoint ReadWsdlEndpoint(const std::string& wsdl_text, const std::string& wsdl,
                              const std::string& service, const std::string& port,
                              std::string_view operation, std::string_view charset) {
  std::unique_ptr<pugi::xml_document> doc;
  try {
    doc = LoadXmlDocument(wsdl_text, kDefaultMaxXmlNodes, charset);
  } catch (const XmlReadError& e) {
    throw SoapReadError("WSDL " + wsdl + " cannot be read: " + e.what());
  }
  const pugi::xml_node definitions = doc->document_element();
  WsdlEndpoint endpoint;
  pugi::xml_node port_node;
  for (pugi::xml_node s : definitions.children()) {
    if (SoapMessage::LocalName(s) != "service" || AttrOf(s, "name") != service) continue;
    for (pugi::xml_node p : s.children()) {
      if (SoapMessage::LocalName(p) != "port" || AttrOf(p, "name") != port) continue;
      for (pugi::xml_node a : p.children()) {
        if (SoapMessage::LocalName(a) == "address" &&
            SoapMessage::NamespaceOf(a) == kWsdlSoapNamespace) {
          endpoint.location = AttrOf(a, "location");
          port_node = p;
        }
      }
    }
  }
  if (endpoint.location.empty()) {
    throw SoapReadError("WSDL " + wsdl + " has no SOAP address for service \"" + service +
                        "\", port \"" + port + "\"");
  }

  // How the port's binding calls the operation. What the document does not declare is
  // called as it always was: RPC/encoded, with the caller's names.
  const QualifiedName binding_name = QualifiedNameAt(port_node, AttrOf(port_node, "binding"));
  const pugi::xml_node binding =
      WsdlChild(definitions, kWsdlNamespace, "binding", binding_name.local);
  const pugi::xml_node soap_binding = WsdlChild(binding, kWsdlSoapNamespace, "binding");
  const pugi::xml_node op = WsdlChild(binding, kWsdlNamespace, "operation", operation);
  if (!soap_binding || !op) return endpoint;
  // WSDL 1.1: the operation's style wins over the binding's, and "document" is the default.
  std::string style = AttrOf(soap_binding, "style");
  const pugi::xml_node soap_op = WsdlChild(op, kWsdlSoapNamespace, "operation");
  if (soap_op.attribute("style")) style = AttrOf(soap_op, "style");
  if (style.empty()) style = "document";
  if (const pugi::xml_attribute action = soap_op.attribute("soapAction")) {
    endpoint.soap_action = action.value();
  }
  const pugi::xml_node body =
      WsdlChild(WsdlChild(op, kWsdlNamespace, "input"), kWsdlSoapNamespace, "body");
  // Only a body declared literal is written literal: a description that leaves "use" out
  // keeps the encoding every feature server was called with so far.
  if (AttrOf(body, "use") != "literal" || style == "rpc") {
    endpoint.style = AttrOf(body, "use") == "literal" ? SoapStyle::Literal : SoapStyle::Encoded;
    endpoint.element_name = operation;
    endpoint.element_namespace = AttrOf(body, "namespace");
    return endpoint;
  }
  endpoint.style = SoapStyle::Literal;
  const QualifiedName element =
      InputElement(definitions, binding, operation, AttrOf(body, "parts"));
  endpoint.element_name = element.local;
  endpoint.element_namespace = element.ns;
  return endpoint;
}

namespace {

// Reads an answer (read: the answer's checked text to a message the caller holds, on its
// stack or the heap, or to null when it read the answer without one) and raises the error it
// stands for: HTTP statuses other than 200 and 500, a fault, an answer that cannot be read.
template <class Read>
void ReadAnswer(HttpReply& reply, const std::string& endpoint, Read&& read) {
  if (reply.Status != 200 && reply.Status != 500) {
    throw SoapTransportError("HTTP " + std::to_string(reply.Status) + " " + reply.Reason +
                             " from " + endpoint);
  }
  const SoapMessage* msg = nullptr;
  try {
    msg = read(SoapText(std::move(reply.Body), kDefaultMaxXmlNodes, CharsetOf(reply.ContentType)));
  } catch (const SoapReadError& e) {
    if (reply.Status != 200) {
      throw SoapTransportError("HTTP 500 " + reply.Reason + " from " + endpoint);
    }
    throw SoapReadError("Unreadable answer from " + endpoint + ": " + e.what());
  }
  if (!msg) return;
  if (msg->IsFault()) throw SoapFault(msg->FaultCode(), msg->FaultString());
  if (reply.Status != 200) {
    throw SoapTransportError("HTTP 500 " + reply.Reason + " from " + endpoint);
  }
}

}  // namespace

std::unique_ptr<SoapMessage> SoapAnswerOf(HttpReply reply, const std::string& endpoint) {
  std::unique_ptr<SoapMessage> msg;
  ReadAnswer(reply, endpoint, [&msg](SoapText&& text) {
    msg = std::make_unique<SoapMessage>(std::move(text));
    return msg.get();
  });
  return msg;
}

std::unique_ptr<TServerAnswer> SoapAnswerRecordOf(HttpReply reply, const std::string& endpoint) {
  auto record = std::make_unique<TServerAnswer>();
  bool shaped = false;
  // Else the message is read where it stands, on this thread's stack, and freed on return.
  std::optional<SoapMessage> msg;
  const int status = reply.Status;
  ReadAnswer(reply, endpoint, [&](SoapText&& text) -> const SoapMessage* {
    // An answer in our own shape is read straight from its text (a fault or an HTTP 500 never
    // is: the parser tells what they stand for).
    ShapedCall call;
    if (status == 200 && ReadShapedRecord(text.View(), call, *record)) {
      shaped = true;
      return nullptr;
    }
    return &msg.emplace(std::move(text));
  });
  if (shaped) return record;
  return msg->ReadRecord<TServerAnswer>(msg->Result());
}

BlockingLoop::BlockingLoop() = default;
BlockingLoop::~BlockingLoop() = default;

}  // namespace px
