// One HTTP or HTTPS listener. The object lives across stops and starts; each activation
// binds a fresh socket and serves it with the handler it was given. Requests reach the
// handler as our own HttpRequest values with the body already read (up to the limit).
#pragma once

#include <Poco/Net/Context.h>
#include <Poco/ThreadPool.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "net/HttpMessage.h"

namespace Poco::Net {
class HTTPServer;
}

namespace px {

class HttpListener {
 public:
  // max_threads: request threads of this listener; calls that wait on feature servers hold
  // one each, so this is sized in hundreds.
  explicit HttpListener(int max_threads);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // A TLS context makes this an HTTPS listener; null keeps it plain.
  void SetTlsContext(Poco::Net::Context::Ptr context);

  // Binds host (empty: all local IPv4 addresses) at the port (address reuse, never port
  // sharing; 0 picks a free port, see Port()) and serves every request with handler. A body
  // longer than max_body is not read: the handler gets body_too_large and answers the
  // refusal. Throws Poco::Exception when the port cannot be bound.
  void Activate(int port, HttpHandler handler, std::size_t max_body, const std::string& host = "");
  // Stops accepting, lets the requests in progress finish and waits for their threads.
  void Deactivate();
  bool Active() const;
  int Port() const;

 private:
  int max_threads_;
  // Guards context_, pool_, server_ and port_ against a Deactivate racing an Activate; the
  // request threads never take it.
  mutable std::mutex mutex_;
  Poco::Net::Context::Ptr context_;
  std::unique_ptr<Poco::ThreadPool> pool_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  int port_ = 0;
};

}  // namespace px
