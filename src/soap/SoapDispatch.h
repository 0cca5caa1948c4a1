// Server side of SOAP calls, independent of any HTTP server: a request body in, a status,
// content type and body out. Bad input is answered with a fault, never with a crash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "soap/Contract.h"
#include "soap/SoapEnvelope.h"

namespace px {

// Largest request body accepted (default 64 MiB); also the largest answer our client reads.
void SetMaxSoapRequestSize(std::size_t bytes);
std::size_t MaxSoapRequestSize();

// A call of OrvexPlexaWS (through TOrvexPlexaWS, hence ActiveServer) or of IWSDLPublish,
// told apart by the operation element; the SOAP action (empty, quoted or not) is not needed.
// 200 with the response; 500 with a SOAP-ENV:Client fault for a request that cannot be read,
// a SOAP-ENV:Server fault with the message of an error an operation raised; 413 with a
// Client fault for a body over the size limit. baseAddress ("http://host:port") is where
// WSDL documents handed out by IWSDLPublish point.
SoapResponse DispatchSoap(std::string_view body, std::string_view soapAction,
                          std::string_view baseAddress);

// The same, taking the body over so that it is freed before the operation runs (the web
// front passes the body it read).
SoapResponse DispatchSoapBody(std::string body, std::string_view soapAction,
                              std::string_view baseAddress);

// The same with a given implementation of OrvexPlexaWS (test hosts, other front ends).
SoapResponse DispatchSoapTo(OrvexPlexaWS& service, std::string_view body,
                            std::string_view soapAction, std::string_view baseAddress);

// The feature-server side: a call of IStructuresInfo.Structures on impl.
SoapResponse DispatchStructuresInfo(IStructuresInfo& impl, std::string_view body,
                                    std::string_view soapAction);

// A fault answer; status 500 unless given.
SoapResponse SoapFaultResponse(std::string_view faultcode, std::string_view faultstring,
                               int status = 500);

}  // namespace px
