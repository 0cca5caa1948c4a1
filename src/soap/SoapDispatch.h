// Server side of SOAP calls, independent of any HTTP server: a request body in, a status,
// content type and body out. Bad input is answered with a fault, never with a crash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "soap/Contract.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "xml/XmlDocument.h"

namespace px {

// A call of OrvexPlexaWS on service, or of IWSDLPublish, told apart by the operation
// element; the SOAP action is not needed. 200 with the response; 500 with a SOAP-ENV:Client
// fault for a request that cannot be read, a SOAP-ENV:Server fault with the message of an
// error an operation raised (503 when it raised ServiceUnavailableError). baseAddress
// ("http://host:port") is where WSDL documents handed out by IWSDLPublish point. The body is
// taken over so that it is freed before the operation runs.
// edition: whose contract the WSDL documents handed out by IWSDLPublish describe.
// What the transport knows of a call besides its body.
struct SoapCallContext {
  std::string peer_host;  // the client's address; empty when unknown
  // Items of markup a request may hold (see kDefaultMaxXmlNodes).
  std::size_t max_xml_nodes = kDefaultMaxXmlNodes;
};

// SetFSAvailableStructures and RemoveFS from a peer the service does not accept
// (AcceptsAdministration) are refused with a SOAP-ENV:Client fault before they run; so is a
// payload field that decodes past the service's limit (PayloadTooLargeError).
SoapResponse DispatchSoap(OrvexPlexaWS& service, std::string body, std::string_view baseAddress,
                          ContractEdition edition = ContractEdition::kBroker,
                          const SoapCallContext& context = {});

// DispatchSoap from a coroutine on a listener's event loop: the request is read there, and
// SetClientRequest made there (OrvexPlexaWS::SetClientRequestOnLoop); every other operation
// runs on a worker through offload. The same answers and faults; 503 when the listener stops
// meanwhile.
Awaitable<SoapResponse> DispatchSoapOnLoop(OrvexPlexaWS& service, std::string body,
                                           std::string baseAddress,
                                           ContractEdition edition = ContractEdition::kBroker,
                                           SoapCallContext context = {}, Offload offload = {});

// The feature-server side: a call of IStructuresInfo.Structures on impl.
SoapResponse DispatchStructuresInfo(IStructuresInfo& impl, std::string body);

// A fault answer; status 500 unless given.
SoapResponse SoapFaultResponse(std::string_view faultcode, std::string_view faultstring,
                               int status = 500);

// 413 with a Client fault naming the limit, for a body the listener refused to read.
SoapResponse RequestTooLargeResponse(std::size_t limit);

}  // namespace px
