// Limits of the running process that a server needs raised before it starts listening.
#pragma once

#include <cstdint>

namespace px {

// Raises the soft limit of open files to the hard limit, so that each connection held open
// (keep-alive clients, slow clients, calls to feature servers) is not bounded by the common
// default of 1024. Returns the soft limit in force afterwards; 0 when it cannot be read.
std::uint64_t RaiseOpenFileLimit();

}  // namespace px
