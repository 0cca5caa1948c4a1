#include "net/HttpMessage.h"

#include "util/Text.h"

namespace px {

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCaseAscii(key, name)) return value;
  }
  return {};
}

std::string BaseAddress(const HttpRequest& request) {
  std::string host(request.Header("Host"));
  if (host.empty()) {
    host = request.local_host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
  }
  // "[::1]" names no port, "[::1]:8080" and "name:8080" do.
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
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
  if (action.size() >= 2 && action.front() == '"' && action.back() == '"') {
    action = action.substr(1, action.size() - 2);
  }
  return action;
}

}  // namespace px
