// Server side of SOAP calls, independent of any HTTP server: a request body in, a status,
// content type and body out. Bad input is answered with a fault, never with a crash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "soap/Contract.h"
#include "soap/SoapWire.h"
#include "util/LoopWork.h"
#include "xml/XmlDocument.h"

namespace px {

// What the transport knows of a call besides its body.
struct SoapCallContext {
  std::string peer_host;  // the client's address; empty when unknown
  // Items of markup a request may hold (see kDefaultMaxXmlNodes).
  std::size_t max_xml_nodes = kDefaultMaxXmlNodes;
  // The charset of the request's Content-Type: its encoding when it declares none.
  std::string charset;
  // Runs blocking work on a worker (handed to the operations).
  Offload offload;
};

// A call of OrvexPlexaWS on service, or of IWSDLPublish, told apart by the operation
// element; the SOAP action is not needed. Runs as a coroutine on a listener's event loop: the
// request is read there, and the operation called there (it hands what blocks to
// context.offload). 200 with the response; 500 with a SOAP-ENV:Client fault for a request that
// cannot be read, a SOAP-ENV:Server fault with the message of an error an operation raised
// (503 when it raised ServiceUnavailableError, or the listener stops meanwhile). baseAddress
// ("http://host:port") is where WSDL documents handed out by IWSDLPublish point; edition:
// whose contract they describe. The body is taken over so that it is freed before the
// operation runs. SetFSAvailableStructures and RemoveFS from a peer the service does not
// accept (AcceptsAdministration) are refused with a SOAP-ENV:Client fault before they run;
// so is a payload field that decodes past the service's limit (PayloadTooLargeError).
Awaitable<SoapResponse> DispatchSoap(OrvexPlexaWS& service, std::string body,
                                     std::string baseAddress,
                                     ContractEdition edition = ContractEdition::kBroker,
                                     SoapCallContext context = {});

// The feature-server side: a call of IStructuresInfo.Structures on impl; charset as in
// SoapCallContext.
SoapResponse DispatchStructuresInfo(IStructuresInfo& impl, std::string body,
                                    std::string_view charset = {});

// A fault answer; status 500 unless given.
SoapResponse SoapFaultResponse(std::string_view faultcode, std::string_view faultstring,
                               int status = 500);

// 413 with a Client fault naming the limit, for a body the listener refused to read.
SoapResponse RequestTooLargeResponse(std::size_t limit);

}  // namespace px
