/*
 * Serves HTTP, or HTTPS once a TLS context is set, on one port through Poco and hands the requests
 * to a web module shared by the whole process. Activate copies the current module into the
 * server's factory, so SetWebModule has to come first; a later change reaches a listener only when
 * it is activated again. FMutex guards each listener's own state, gWebModuleMutex the shared
 * module.
 */
#include "core/HttpListener.h"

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

// Stands in when no module was set at activation, so that clients get a 503 answer instead of a
// null handler.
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

// The thread pool is created with a minimum of 2 threads, and Poco requires the maximum not to be
// below the minimum.
THttpListener::THttpListener(int maxThreads) : FMaxThreads(maxThreads < 2 ? 2 : maxThreads) {}

THttpListener::~THttpListener() { Deactivate(); }

// Takes effect at the next Activate; a server already running keeps the socket it was started
// with.
void THttpListener::SetTlsContext(Poco::Net::Context::Ptr context) {
  std::lock_guard<std::mutex> lock(FMutex);
  FContext = std::move(context);
}

// The members are assigned last, so a bind or start that throws leaves the listener inactive and
// free to be activated again.
void THttpListener::Activate(int port) {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FServer) throw Poco::IllegalStateException("listener is already active");
  Poco::Net::SocketAddress address(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port));
  // Poco's port constructors also set SO_REUSEPORT, which would let a second server share
  // the port silently; bind by hand with address reuse only.
  std::unique_ptr<Poco::Net::ServerSocket> socket;
  if (FContext) {
    auto s = std::make_unique<Poco::Net::SecureServerSocket>(FContext);
    s->bind(address, true, false);
    s->listen(256);
    socket = std::move(s);
  } else {
    socket = std::make_unique<Poco::Net::ServerSocket>();
    socket->bind(address, true, false);
    socket->listen(256);
  }
  auto params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(FMaxThreads);
  params->setMaxQueued(4096);
  params->setKeepAlive(true);
  // 0 sets no limit on the requests served over one connection.
  params->setMaxKeepAliveRequests(0);
  params->setKeepAliveTimeout(Poco::Timespan(15, 0));
  params->setTimeout(Poco::Timespan(60, 0));
  auto pool = std::make_unique<Poco::ThreadPool>(2, FMaxThreads, 60);
  // The server shares ownership of the factory and the params through reference-counted pointers,
  // so neither is deleted here. The pool is only referred to and must outlive the server.
  auto server = std::make_unique<Poco::Net::HTTPServer>(new ModuleFactory(GetWebModule()), *pool,
                                                       *socket, params);
  server->start();
  // Read back from the socket because port 0 lets the system choose one.
  FPort = socket->address().port();
  FPool = std::move(pool);
  FServer = std::move(server);
}

// The server is taken out under the lock but stopped outside it, so Active and Port do not block
// while requests finish. A second call finds nothing to stop and returns.
void THttpListener::Deactivate() {
  std::unique_ptr<Poco::Net::HTTPServer> server;
  std::unique_ptr<Poco::ThreadPool> pool;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    server = std::move(FServer);
    pool = std::move(FPool);
    FPort = 0;
  }
  if (server) {
    // Closes idle keep-alive connections and lets requests in progress end.
    server->stopAll(false);
    pool->joinAll();
    // Locals are destroyed in reverse order, which would end the pool first; the server refers to
    // the pool and so goes before it.
    server.reset();
  }
}

bool THttpListener::Active() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FServer != nullptr;
}

int THttpListener::Port() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FPort;
}

}  // namespace px
