// What pxdesk's server does differently from pxserver's (see ServerPolicy).
#pragma once

#include "broker/ServerPolicy.h"

namespace px::desk {

const ServerPolicy& DeskPolicy();

}  // namespace px::desk
