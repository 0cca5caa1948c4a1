// Client network lists: parsing and membership over IPv4, IPv6 and IPv4-mapped addresses.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "util/ClientNetworks.h"

namespace px {
namespace {

struct MembershipCase {
  const char* List;
  const char* Address;
  bool Inside;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MembershipCase.
void PrintTo(const MembershipCase& c, std::ostream* os) {
  *os << c.Address << " in " << c.List;
}

class Membership : public testing::TestWithParam<MembershipCase> {};

TEST_P(Membership, FollowsThePrefix) {
  const MembershipCase& c = GetParam();
  EXPECT_EQ(ClientNetworks::Parse(c.List).Contains(c.Address), c.Inside)
      << c.List << " / " << c.Address;
}

// Most pairs sit on either side of a prefix boundary. With /25 the first bit of the last byte
// decides: 127 has it clear and is inside, 128 has it set and is outside. With /33 it is the top
// bit of the third group, so 7fff is inside and 8000 outside. The others fix that an entry without
// a prefix matches only itself, a mapped address counts as IPv4, a zone suffix is ignored, and
// unreadable addresses are outside instead of an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Membership,
    testing::Values(
        MembershipCase{"127.0.0.0/8", "127.1.2.3", true},
        MembershipCase{"127.0.0.0/8", "128.0.0.1", false},
        MembershipCase{"192.168.1.0/25", "192.168.1.127", true},
        MembershipCase{"192.168.1.0/25", "192.168.1.128", false},
        MembershipCase{"10.1.2.3", "10.1.2.3", true}, MembershipCase{"10.1.2.3", "10.1.2.4", false},
        MembershipCase{"0.0.0.0/0", "203.0.113.9", true}, MembershipCase{"0.0.0.0/0", "::1", false},
        MembershipCase{"127.0.0.0/8", "::ffff:127.0.0.1", true}, MembershipCase{"::1", "::1", true},
        MembershipCase{"::1", "127.0.0.1", false}, MembershipCase{"fd00::/8", "fd12:3456::1", true},
        MembershipCase{"fd00::/8", "fe80::1", false},
        MembershipCase{"fe80::/10", "fe80::1%eth0", true},
        MembershipCase{"2001:db8::/33", "2001:db8:7fff::1", true},
        MembershipCase{"2001:db8::/33", "2001:db8:8000::1", false},
        MembershipCase{"10.0.0.0/8, ::1; 127.0.0.1", "127.0.0.1", true},
        MembershipCase{"10.0.0.0/8", "not an address", false},
        MembershipCase{"10.0.0.0/8", "", false}));

// Separators alone add no entry, while a zero-length prefix is a real entry although it fixes no
// bits.
TEST(ClientNetworks, EmptyTextIsAnEmptyList) {
  EXPECT_TRUE(ClientNetworks::Parse("").Empty());
  EXPECT_TRUE(ClientNetworks::Parse(" , ;").Empty());
  EXPECT_FALSE(ClientNetworks::Parse("::/0").Empty());
}

TEST(ClientNetworks, UnreadableEntriesAreRefusedByName) {
  // The first two are one past the widest prefix, 32 bits for IPv4 and 128 for IPv6.
  for (const std::string bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "300.1.1.1",
                                "10.0.0.0/-1", "host.example", "10.0.0.0/8/8"}) {
    try {
      // The valid entry in front shows that one bad entry refuses the whole list.
      ClientNetworks::Parse("127.0.0.1, " + bad);
      // ADD_FAILURE does not leave the loop, so the remaining entries are still tried.
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace px
