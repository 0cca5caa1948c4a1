// ClientNetworks: a list of IPv4 and IPv6 networks ("10.0.0.0/8, ::1, fd00::/8") and the test
// whether a client's address lies in one of them. IPv4 addresses and IPv4-mapped IPv6
// addresses ("::ffff:10.1.2.3") are the same address to it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace px {

class ClientNetworks {
 public:
  // Entries separated by commas, semicolons or blanks; each an address, or an address with
  // "/" and a prefix length. Throws std::invalid_argument naming the first entry it cannot
  // read. Empty text gives an empty list.
  static ClientNetworks Parse(std::string_view text);

  bool Empty() const { return networks_.empty(); }
  // False for text that is no address (a zone such as "%eth0" is ignored).
  bool Contains(std::string_view address) const;

 private:
  struct Network {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 128;
  };
  std::vector<Network> networks_;
};

}  // namespace px
