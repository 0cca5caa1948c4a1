// Which of the feature servers serving a structure a client's request goes to.
#pragma once

#include <array>
#include <string_view>

namespace px {

enum class RoutePolicy {
  kFirst,       // the first the registry names, every time
  kRoundRobin,  // each in turn, request by request, per structure
  // The first; when its call fails before any byte of the request reached it, the next,
  // until one answers or none is left. A request that went out is never sent again.
  kFailover,
};

// The values of route_policy (pxserver) and RoutePolicy (pxdesk), in the enum's order.
inline constexpr std::array<std::string_view, 3> kRoutePolicyNames{"first", "round_robin",
                                                                   "failover"};

}  // namespace px
