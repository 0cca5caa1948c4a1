/*
 * Carries one SOAP call over HTTP: the request body is read under a size limit, passed with the
 * SOAPAction value to a handler, and the handler's SoapResponse is written back. ServeSoapRequest
 * drives the other steps and holds no state between calls. A body over the limit comes back as
 * nullopt and never reaches the handler; the 413 answer goes out first and the unread remainder is
 * drained afterwards.
 */
#include "soap/SoapHttp.h"

#include <chrono>
#include <istream>

namespace px {

namespace {

constexpr std::size_t kMaxDrainBytes = 16u << 20;
constexpr auto kMaxDrainTime = std::chrono::seconds(2);

// Stops at whichever comes first: maxBytes, maxTime or the end of the stream. Exceptions are
// swallowed because the answer has already been sent by then.
void DrainRequestBody(Poco::Net::HTTPServerRequest& request, std::size_t maxBytes,
                      std::chrono::steady_clock::duration maxTime) {
  const auto until = std::chrono::steady_clock::now() + maxTime;
  std::istream& in = request.stream();
  char buf[65536];
  std::size_t dropped = 0;
  try {
    while (in && dropped < maxBytes && std::chrono::steady_clock::now() < until) {
      in.read(buf, sizeof buf);
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      dropped += n;
    }
  } catch (...) {
    // The client gave up; nothing more to do.
  }
}

}  // namespace

std::optional<std::string> ReadSoapRequestBody(Poco::Net::HTTPServerRequest& request,
                                               std::size_t limit) {
  std::string body;
  if (request.hasContentLength()) {
    const auto length = request.getContentLength64();
    // A length equal to the limit passes. The test stands before reserve, so a declared length
    // cannot make us allocate more than the limit. A chunked body declares none and relies on the
    // check in the loop.
    if (length < 0 || static_cast<std::uint64_t>(length) > limit) return std::nullopt;
    body.reserve(static_cast<std::size_t>(length));
  }
  std::istream& in = request.stream();
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // A short last read puts the stream in a failed state yet still delivers bytes, so the count
    // decides, not the stream.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    // Checked before appending, so body never outgrows the limit. With a limit of 100000, reads of
    // 65536 and 34464 bytes are accepted; one byte more gives nullopt.
    if (body.size() + n > limit) return std::nullopt;
    body.append(buf, n);
  }
  return body;
}

SoapResponse RequestTooLargeResponse(std::size_t limit) {
  return SoapFaultResponse("SOAP-ENV:Client",
                           "Request body exceeds the limit of " + std::to_string(limit) + " bytes",
                           413);
}

void SendSoapResponse(Poco::Net::HTTPServerResponse& response, const SoapResponse& answer) {
  response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.Status));
  response.setContentType(answer.ContentType);
  response.setContentLength64(static_cast<Poco::Int64>(answer.Body.size()));
  // Must come before send(), which writes the headers.
  if (answer.Status == 413) response.setKeepAlive(false);
  response.send().write(answer.Body.data(), static_cast<std::streamsize>(answer.Body.size()));
}

std::string SoapActionOf(const Poco::Net::HTTPServerRequest& request) {
  std::string action = request.get("SOAPAction", "");
  // A lone quote is both front and back; the size test leaves it as it stands. Two quotes with
  // nothing between give an empty action.
  if (action.size() >= 2 && action.front() == '"' && action.back() == '"') {
    action = action.substr(1, action.size() - 2);
  }
  return action;
}

std::string BaseAddressOf(const Poco::Net::HTTPServerRequest& request, bool secure) {
  std::string host = request.get("Host", "");
  if (host.empty()) host = request.serverAddress().toString();
  return (secure ? "https://" : "http://") + host;
}

void ServeSoapRequest(Poco::Net::HTTPServerRequest& request,
                      Poco::Net::HTTPServerResponse& response, const SoapHandler& handler) {
  const std::size_t limit = MaxSoapRequestSize();
  auto body = ReadSoapRequestBody(request, limit);
  if (!body) {
    SendSoapResponse(response, RequestTooLargeResponse(limit));
    // A client still writing its body would get a reset instead of our answer if we closed
    // at once; take (and drop) a bounded amount more so it can finish and read the 413.
    DrainRequestBody(request, kMaxDrainBytes, kMaxDrainTime);
    return;
  }
  // The action is a view of a temporary string that lives until this statement ends; a handler
  // that needs it longer must copy it.
  SendSoapResponse(response, handler(std::move(*body), SoapActionOf(request)));
}

}  // namespace px
