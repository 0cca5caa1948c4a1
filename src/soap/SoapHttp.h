// Glue between Poco's HTTP server and the SOAP dispatch, for the web front and the sample
// feature server.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "soap/SoapDispatch.h"

namespace px {

// Reads a request body of at most limit bytes. A declared Content-Length over the limit is
// refused before anything is read, a longer chunked body as soon as it passes the limit;
// nullopt then (answer with RequestTooLargeResponse and close the connection).
std::optional<std::string> ReadSoapRequestBody(Poco::Net::HTTPServerRequest& request,
                                               std::size_t limit = MaxSoapRequestSize());

// 413 with a Client fault naming the limit.
SoapResponse RequestTooLargeResponse(std::size_t limit = MaxSoapRequestSize());

// Writes status, content type and body. A 413 also closes the connection, since the rest of
// the refused body was never read.
void SendSoapResponse(Poco::Net::HTTPServerResponse& response, const SoapResponse& answer);

// The SOAPAction header without its quotes ("" when absent).
std::string SoapActionOf(const Poco::Net::HTTPServerRequest& request);

// "http://" or "https://" + the request's Host header (the server's own address when the
// header is missing).
std::string BaseAddressOf(const Poco::Net::HTTPServerRequest& request, bool secure);

// Reads the body with the limit, calls handler(body, soapAction), sends what it returns.
// The handler gets the body to keep (it may free it early).
using SoapHandler = std::function<SoapResponse(std::string&& body, std::string_view action)>;
void ServeSoapRequest(Poco::Net::HTTPServerRequest& request,
                      Poco::Net::HTTPServerResponse& response, const SoapHandler& handler);

}  // namespace px
