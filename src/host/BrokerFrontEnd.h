// The web front of pxserver's listeners: the router over the broker's own operations, its
// registry for the information page and its listing-page settings.
#pragma once

#include "broker/Broker.h"
#include "net/HttpMessage.h"

namespace px {

// Pass to Broker's constructor; called at each start, after the settings are read. SOAP
// calls are read, and SetClientRequest made, on the listeners' event loops.
HttpFront BrokerFrontEnd(Broker& broker);

}  // namespace px
