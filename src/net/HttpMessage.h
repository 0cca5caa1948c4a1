// The request and answer values the transport hands to the web front and takes back. They
// are plain data of our own, so the HTTP library underneath can change without touching the
// router, the pages or the SOAP dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/LoopWork.h"

namespace px {

struct HttpRequest {
  std::string method;
  std::string path;   // the target's path, still percent-encoded
  std::string query;  // the raw query string, without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was longer than the listener accepts; body is then empty and the answer must
  // refuse the request (413).
  bool body_too_large = false;
  std::size_t body_limit = 0;
  bool secure = false;           // came in over TLS
  std::string local_host;        // the address the connection was accepted on
  std::uint16_t local_port = 0;  // and its port
  std::string peer_host;         // the client's address (IPv4 or IPv6 text), as connected

  // The first header of that name (compared without regard to case), "" when absent.
  std::string_view Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // Header fields of the handler's own (Allow, say), written as they stand.
  std::vector<std::pair<std::string, std::string>> fields = {};
  bool close = false;  // close the connection after this answer
  // Hang up without answering at all (test servers play broken peers with it).
  bool hang_up = false;
};

// What a listener serves its requests with: a coroutine on the connection's event loop,
// which it must never block; what blocks goes to the listener's worker pool through offload,
// and the handler resumes on its loop when that is done. It may take the request's body.
using HttpHandler = std::function<Awaitable<HttpResponse>(HttpRequest&, const Offload&)>;

// A handler for a server whose answers block (a sleep, a file, a blocking library): blocking
// runs whole on the listener's worker pool; a request dropped there by a stopping listener
// is answered 503.
HttpHandler OnWorkers(std::function<HttpResponse(HttpRequest&)> blocking);

// "http://" or "https://" + the Host header (the local address when the header is missing),
// with ":" + the local port when the host names no port and the port is not the scheme's
// default. Every address we hand out (WSDL soap:address, page links, WS-Inspection) uses it,
// so a client that reached us through one address is sent back to the same one.
std::string BaseAddress(const HttpRequest& request);

// The SOAPAction header without its quotes ("" when absent).
std::string SoapActionOf(const HttpRequest& request);

}  // namespace px
