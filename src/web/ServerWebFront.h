// The web front of a server object's listeners: the router over its operations (each counted
// in its metrics), its WSDL documents, its metrics and health pages, and its own pages.
#pragma once

#include "broker/Broker.h"
#include "net/HttpMessage.h"

namespace px {

// Pass to Broker's constructor (it is called at each start). custom_pages: pxserver's
// service listing and information pages; otherwise the publisher's plain listing of the
// published interfaces (pxdesk).
HttpHandler ServerWebFront(Broker& server, bool custom_pages);

}  // namespace px
