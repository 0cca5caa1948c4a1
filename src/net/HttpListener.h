// One HTTP or HTTPS listener of the server object. The object lives across stops and
// starts; each activation binds a fresh socket and runs a fresh HTTP server on it.
#pragma once

#include <memory>
#include <mutex>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/ThreadPool.h>

namespace Poco::Net {
class HTTPServer;
}

namespace px {

// The web module every listener hands its requests to. The program entry sets it once,
// before any listener starts; a listener keeps the one in force when it was activated, and
// without one every request answers 503.
void SetWebModule(Poco::Net::HTTPRequestHandlerFactory::Ptr factory);
Poco::Net::HTTPRequestHandlerFactory::Ptr GetWebModule();

class HttpListener {
 public:
  // maxThreads: request threads of this listener; calls that wait on feature servers hold
  // one each, so this is sized in hundreds.
  explicit HttpListener(int maxThreads);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // A TLS context makes this an HTTPS listener; null keeps it plain.
  void SetTlsContext(Poco::Net::Context::Ptr context);

  // Binds all local IPv4 addresses at the port (address reuse, never port sharing) and
  // starts serving. Throws Poco::Exception when the port cannot be bound.
  void Activate(int port);
  // Stops accepting, lets the requests in progress finish and waits for their threads.
  void Deactivate();
  bool Active() const;
  int Port() const;

 private:
  int max_threads_;
  Poco::Net::Context::Ptr context_;
  std::unique_ptr<Poco::ThreadPool> pool_;
  std::unique_ptr<Poco::Net::HTTPServer> http_listener_;
  int port_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace px
