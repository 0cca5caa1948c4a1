// The request and answer values the transport hands to the web front and takes back. They
// are plain data of our own, so the HTTP library underneath can change without touching the
// router, the pages or the SOAP dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
  bool close = false;  // close the connection after this answer
  // Hang up without answering at all (test servers play broken peers with it).
  bool hang_up = false;
};

using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

// A handler that runs on the listener's event loop, which it must never block (blocking work
// goes to the worker pool through offload): an answer, or nothing to leave the request to the
// HttpHandler on a worker. It may take the request's body only when it answers.
using LoopHandler =
    std::function<Awaitable<std::optional<HttpResponse>>(HttpRequest&, const Offload&)>;

// What a listener serves its requests with: the handler, and optionally a loop-side handler
// that is asked first.
struct HttpFront {
  HttpFront() = default;
  HttpFront(HttpHandler h) : handler(std::move(h)) {}  // NOLINT: a plain handler is a front
  HttpFront(HttpHandler h, LoopHandler l) : handler(std::move(h)), on_loop(std::move(l)) {}
  HttpHandler handler;
  LoopHandler on_loop;
};

// "http://" or "https://" + the Host header (the local address when the header is missing),
// with ":" + the local port when the host names no port and the port is not the scheme's
// default. Every address we hand out (WSDL soap:address, page links, WS-Inspection) uses it,
// so a client that reached us through one address is sent back to the same one.
std::string BaseAddress(const HttpRequest& request);

// The SOAPAction header without its quotes ("" when absent).
std::string SoapActionOf(const HttpRequest& request);

}  // namespace px
