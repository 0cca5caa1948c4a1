#include "net/HttpListener.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>


namespace px {

namespace {

std::mutex gWebModuleMutex;
Poco::Net::HTTPRequestHandlerFactory::Ptr gWebModule;

class UnavailableHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& resp) override {
    resp.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    resp.setContentType("text/plain; charset=utf-8");
    resp.send() << "No web module is installed.\n";
  }
};

// The web module in force when the listener was activated (the entry sets it before any
// listener starts), so no request takes a lock to find it.
class ModuleFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit ModuleFactory(Poco::Net::HTTPRequestHandlerFactory::Ptr module)
      : module_(std::move(module)) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest& request) override {
    if (!module_) return new UnavailableHandler;
    return module_->createRequestHandler(request);
  }

 private:
  Poco::Net::HTTPRequestHandlerFactory::Ptr module_;
};

}  // namespace

void SetWebModule(Poco::Net::HTTPRequestHandlerFactory::Ptr factory) {
  std::lock_guard<std::mutex> lock(gWebModuleMutex);
  gWebModule = std::move(factory);
}

Poco::Net::HTTPRequestHandlerFactory::Ptr GetWebModule() {
  std::lock_guard<std::mutex> lock(gWebModuleMutex);
  return gWebModule;
}

HttpListener::HttpListener(int maxThreads) : max_threads_(maxThreads < 2 ? 2 : maxThreads) {}

HttpListener::~HttpListener() { Deactivate(); }

void HttpListener::SetTlsContext(Poco::Net::Context::Ptr context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = std::move(context);
}

void HttpListener::Activate(int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (http_listener_) throw Poco::IllegalStateException("listener is already active");
  Poco::Net::SocketAddress address(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port));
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
  auto server = std::make_unique<Poco::Net::HTTPServer>(new ModuleFactory(GetWebModule()), *pool,
                                                       *socket, params);
  server->start();
  port_ = socket->address().port();
  pool_ = std::move(pool);
  http_listener_ = std::move(server);
}

void HttpListener::Deactivate() {
  std::unique_ptr<Poco::Net::HTTPServer> server;
  std::unique_ptr<Poco::ThreadPool> pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    server = std::move(http_listener_);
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
  return http_listener_ != nullptr;
}

int HttpListener::Port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

}  // namespace px
