/*
 * Reads a text list of networks and tests addresses against it by comparing leading bits. List
 * entries and tested addresses both go through ParseAddress, which gives them the same 16-byte
 * form, so SamePrefix needs no separate case for IPv4. Prefix lengths are stored as counts over
 * those 128 bits.
 */
#include "util/ClientNetworks.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace px {

namespace {

// The address as 16 bytes, IPv4 mapped into IPv6; whether it was written as IPv4.
std::optional<std::array<std::uint8_t, 16>> ParseAddress(std::string_view text, bool& v4) {
  // "fe80::1%eth0" becomes "fe80::1", since inet_pton takes no zone.
  const size_t zone = text.find('%');
  if (zone != std::string_view::npos) text = text.substr(0, zone);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 16> bytes{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    v4 = true;
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &a4, 4);
    return bytes;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    v4 = false;
    std::memcpy(bytes.data(), &a6, 16);
    return bytes;
  }
  return std::nullopt;
}

bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int prefix) {
  int i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // With prefix 128, i is 16 by now, so returning here also keeps the read below inside the array.
  if (prefix == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - prefix));
  return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

ClientNetworks ClientNetworks::Parse(std::string_view text) {
  ClientNetworks list;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(",; \t", at);
    const std::string_view entry =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    // A comma followed by a blank leaves an empty entry between the two.
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    bool v4 = false;
    const auto bytes = ParseAddress(entry.substr(0, slash), v4);
    if (!bytes) throw std::invalid_argument("not a network: \"" + std::string(entry) + "\"");
    Network n;
    n.bytes = *bytes;
    const int width = v4 ? 32 : 128;
    n.prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view length = entry.substr(slash + 1);
      int value = -1;
      const auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
      if (length.empty() || ec != std::errc() || ptr != length.data() + length.size() ||
          value < 0 || value > width) {
        throw std::invalid_argument("not a network: \"" + std::string(entry) + "\"");
      }
      n.prefix = value;
    }
    if (v4) n.prefix += 96;
    list.networks_.push_back(n);
  }
  return list;
}

bool ClientNetworks::Contains(std::string_view address) const {
  bool v4 = false;
  const auto bytes = ParseAddress(address, v4);
  if (!bytes) return false;
  for (const Network& n : networks_) {
    if (SamePrefix(*bytes, n.bytes, n.prefix)) return true;
  }
  return false;
}

}  // namespace px
