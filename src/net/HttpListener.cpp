#include "net/HttpListener.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <istream>
#include <string_view>
#include <vector>

#include "util/Text.h"

namespace px {

namespace {

// After refusing a body we still take (and drop) a bounded amount of it, so that a client
// that is still writing can finish and read our answer instead of a connection reset.
constexpr std::size_t kMaxDrainBytes = 16u << 20;
constexpr auto kMaxDrainTime = std::chrono::seconds(2);

void DrainBody(std::istream& in) {
  const auto until = std::chrono::steady_clock::now() + kMaxDrainTime;
  char buf[65536];
  std::size_t dropped = 0;
  try {
    while (in && dropped < kMaxDrainBytes && std::chrono::steady_clock::now() < until) {
      in.read(buf, sizeof buf);
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      dropped += n;
    }
  } catch (...) {
    // The client gave up; nothing more to do.
  }
}

// The body, or false when it is longer than limit: a declared length over the limit is
// refused before anything is read, a chunked body as soon as it passes the limit.
bool ReadBody(Poco::Net::HTTPServerRequest& request, std::size_t limit, std::string& body) {
  if (request.hasContentLength()) {
    const auto length = request.getContentLength64();
    if (length < 0 || static_cast<std::uint64_t>(length) > limit) return false;
    body.reserve(static_cast<std::size_t>(length));
  }
  std::istream& in = request.stream();
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (body.size() + n > limit) return false;
    body.append(buf, n);
  }
  return true;
}

enum class Decoded { Ok, TooLarge, Unsupported, Corrupt };

// Inflates one zlib, raw deflate or gzip stream (window_bits as zlib takes them) into out,
// never past limit. Concatenated gzip members are read one after the other.
Decoded Inflate(std::string_view in, int window_bits, std::size_t limit, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return Decoded::Corrupt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  Decoded result = Decoded::Ok;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t n = sizeof buf - z.avail_out;
    if (out.size() + n > limit) {
      result = Decoded::TooLarge;
      break;
    }
    out.append(buf, n);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another gzip member may follow; anything else after the stream is damage.
      if (window_bits <= 15 || inflateReset(&z) != Z_OK) {
        result = Decoded::Corrupt;
        break;
      }
      continue;
    }
    // Z_BUF_ERROR with fresh output room: the data ends before the stream's end mark.
    if (rc != Z_OK) {
      result = Decoded::Corrupt;
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

// Undoes the request's content codings (listed in the order they were applied), so that the
// handler always sees the body itself. The limit holds for the decoded body as well: a small
// compressed body must not become a huge one. unsupported gets the coding we cannot undo.
Decoded DecodeBody(std::string_view header, std::string& body, std::size_t limit,
                   std::string& unsupported) {
  std::vector<std::string> codings;
  for (std::size_t start = 0; start <= header.size();) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string c(header.substr(start, end - start));
    c.erase(0, c.find_first_not_of(" \t"));
    c.erase(c.find_last_not_of(" \t") + 1);
    std::transform(c.begin(), c.end(), c.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (!c.empty()) codings.push_back(std::move(c));
    start = end + 1;
  }
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    int window_bits = 0;
    if (*it == "identity") continue;
    if (*it == "gzip" || *it == "x-gzip") {
      window_bits = 16 + MAX_WBITS;
    } else if (*it == "deflate") {
      // "deflate" means a zlib stream, but some clients send raw deflate data; a zlib
      // stream is known by its two-byte header.
      const bool zlib_header =
          body.size() >= 2 && (static_cast<unsigned char>(body[0]) & 0x0F) == Z_DEFLATED &&
          ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) % 31 ==
              0;
      window_bits = zlib_header ? MAX_WBITS : -MAX_WBITS;
    } else {
      unsupported = *it;
      return Decoded::Unsupported;
    }
    std::string out;
    const Decoded d = Inflate(body, window_bits, limit, out);
    if (d != Decoded::Ok) return d;
    body = std::move(out);
  }
  return Decoded::Ok;
}

void SendPlain(Poco::Net::HTTPServerResponse& out, Poco::Net::HTTPResponse::HTTPStatus status,
               const std::string& text) {
  out.setStatusAndReason(status);
  out.setContentType("text/plain; charset=utf-8");
  out.setContentLength64(static_cast<Poco::Int64>(text.size()));
  out.send().write(text.data(), static_cast<std::streamsize>(text.size()));
}

class RequestAdapter : public Poco::Net::HTTPRequestHandler {
 public:
  RequestAdapter(const HttpHandler& handler, std::size_t max_body)
      : handler_(handler), max_body_(max_body) {}

  void handleRequest(Poco::Net::HTTPServerRequest& in,
                     Poco::Net::HTTPServerResponse& out) override {
    HttpRequest request;
    request.method = in.getMethod();
    const std::string& uri = in.getURI();
    const size_t q = uri.find('?');
    request.path = uri.substr(0, q);
    if (q != std::string::npos) request.query = uri.substr(q + 1);
    for (const auto& [name, value] : in) request.headers.emplace_back(name, value);
    request.secure = in.secure();
    request.local_host = in.serverAddress().host().toString();
    request.local_port = in.serverAddress().port();
    request.peer_host = in.clientAddress().host().toString();
    request.body_limit = max_body_;
    request.body_too_large = !ReadBody(in, max_body_, request.body);
    if (!request.body_too_large && !request.body.empty() && in.has("Content-Encoding")) {
      std::string unsupported;
      switch (DecodeBody(in.get("Content-Encoding"), request.body, max_body_, unsupported)) {
        case Decoded::Ok:
          break;
        case Decoded::TooLarge:
          request.body_too_large = true;
          break;
        case Decoded::Unsupported:
          out.set("Accept-Encoding", "gzip, deflate");
          return SendPlain(out, Poco::Net::HTTPResponse::HTTP_UNSUPPORTEDMEDIATYPE,
                           "Content-Encoding \"" + unsupported + "\" is not supported\n");
        case Decoded::Corrupt:
          return SendPlain(out, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
                           "The request body does not match its Content-Encoding\n");
      }
      // The handler sees the body as it was before it was compressed.
      std::erase_if(request.headers,
                    [](const auto& h) { return EqualsNoCaseAscii(h.first, "Content-Encoding"); });
    }
    if (request.body_too_large) request.body.clear();

    HttpResponse response;
    try {
      response = handler_(request);
    } catch (const std::exception& e) {
      response = {500, "text/plain; charset=utf-8",
                  std::string("Internal Server Error\n") + e.what() + "\n"};
    }
    if (response.hang_up) {
      out.setKeepAlive(false);
      static_cast<Poco::Net::HTTPServerRequestImpl&>(in).socket().shutdown();
      return;
    }
    // The rest of a refused body was never read, so the connection cannot be reused.
    if (request.body_too_large) response.close = true;
    out.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(response.status));
    out.setContentType(response.content_type);
    out.setContentLength64(static_cast<Poco::Int64>(response.body.size()));
    if (response.close) out.setKeepAlive(false);
    out.send().write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
    if (request.body_too_large) DrainBody(in.stream());
  }

 private:
  const HttpHandler& handler_;
  std::size_t max_body_;
};

// Lives as long as the HTTP server it serves, and owns the handler of that activation.
class AdapterFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  AdapterFactory(HttpHandler handler, std::size_t max_body)
      : handler_(std::move(handler)), max_body_(max_body) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    return new RequestAdapter(handler_, max_body_);
  }

 private:
  HttpHandler handler_;
  std::size_t max_body_;
};

}  // namespace

HttpListener::HttpListener(int max_threads) : max_threads_(max_threads < 2 ? 2 : max_threads) {}

HttpListener::~HttpListener() {
  Deactivate();
}

void HttpListener::SetTlsContext(Poco::Net::Context::Ptr context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = std::move(context);
}

void HttpListener::Activate(int port, HttpHandler handler, std::size_t max_body,
                            const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (server_) throw Poco::IllegalStateException("listener is already active");
  const Poco::Net::SocketAddress address =
      host.empty()
          ? Poco::Net::SocketAddress(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port))
          : Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port));
  // Poco's port constructors also set SO_REUSEPORT, which would let a second server share
  // the port silently; bind by hand with address reuse only.
  std::unique_ptr<Poco::Net::ServerSocket> socket;
  if (context_) {
    auto s = std::make_unique<Poco::Net::SecureServerSocket>(context_);
    s->bind(address, true, false);
    s->listen(256);
    socket = std::move(s);
  } else {
    socket = std::make_unique<Poco::Net::ServerSocket>();
    socket->bind(address, true, false);
    socket->listen(256);
  }
  auto params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(max_threads_);
  params->setMaxQueued(4096);
  params->setKeepAlive(true);
  params->setMaxKeepAliveRequests(0);
  params->setKeepAliveTimeout(Poco::Timespan(15, 0));
  params->setTimeout(Poco::Timespan(60, 0));
  auto pool = std::make_unique<Poco::ThreadPool>(2, max_threads_, 60);
  auto server = std::make_unique<Poco::Net::HTTPServer>(
      new AdapterFactory(std::move(handler), max_body), *pool, *socket, params);
  server->start();
  port_ = socket->address().port();
  pool_ = std::move(pool);
  server_ = std::move(server);
}

void HttpListener::Deactivate() {
  std::unique_ptr<Poco::Net::HTTPServer> server;
  std::unique_ptr<Poco::ThreadPool> pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    server = std::move(server_);
    pool = std::move(pool_);
    port_ = 0;
  }
  if (server) {
    // Closes idle keep-alive connections and lets requests in progress end.
    server->stopAll(false);
    pool->joinAll();
    server.reset();
  }
}

bool HttpListener::Active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_ != nullptr;
}

int HttpListener::Port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

}  // namespace px
