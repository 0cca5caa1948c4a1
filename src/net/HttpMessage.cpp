/*
 * Reads request headers, derives the base address and SOAP action from them, and turns a blocking
 * function into a coroutine handler that answers 500 or 503 itself.
 */
#include "net/HttpMessage.h"

#include <memory>

#include "util/Text.h"

namespace px {

// The view points into headers, so copy the value before changing them.
std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCaseAscii(key, name)) return value;
  }
  return {};
}

HttpHandler OnWorkers(std::function<HttpResponse(HttpRequest&)> blocking) {
  auto shared =
      std::make_shared<const std::function<HttpResponse(HttpRequest&)>>(std::move(blocking));
  return [shared](HttpRequest& request, const Offload& offload) -> Awaitable<HttpResponse> {
    HttpResponse response;
    // Capturing by reference works because the coroutine frame stays suspended until the offloaded
    // work has finished or been dropped.
    std::function<void()> work = [&] {
      // The listener's offload swallows exceptions; uncaught here, a failure would go out as the
      // default empty 200.
      try {
        response = (*shared)(request);
      } catch (const std::exception& e) {
        response = {500, "text/plain; charset=utf-8",
                    std::string("Internal Server Error\n") + e.what() + "\n"};
      } catch (...) {
        response = {500, "text/plain; charset=utf-8", "Internal Server Error\n"};
      }
    };
    if (!co_await offload(std::move(work))) {
      co_return HttpResponse{503, "text/plain; charset=utf-8", "The service is stopping\n"};
    }
    co_return response;
  };
}

std::string BaseAddress(const HttpRequest& request) {
  std::string host(request.Header("Host"));
  if (host.empty()) {
    host = request.local_host;
    // Without brackets, the last colon of "::1" would pass for a port separator.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
  }
  // "[::1]" names no port, "[::1]:8080" and "name:8080" do.
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  // In "[::1]" the last colon (2) precedes the bracket (4); in "[::1]:8080" it follows (5).
  const bool has_port =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  const int default_port = request.secure ? 443 : 80;
  if (!has_port && request.local_port != 0 && request.local_port != default_port) {
    host += ":" + std::to_string(request.local_port);
  }
  return (request.secure ? "https://" : "http://") + host;
}

std::string SoapActionOf(const HttpRequest& request) {
  std::string action(request.Header("SOAPAction"));
  // A lone quote is both front and back; the size check leaves it unchanged.
  if (action.size() >= 2 && action.front() == '"' && action.back() == '"') {
    action = action.substr(1, action.size() - 2);
  }
  return action;
}

}  // namespace px
