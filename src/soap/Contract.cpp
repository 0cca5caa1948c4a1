#include "soap/Contract.h"

namespace px {

namespace {
template <typename E, size_t N>
std::optional<E> FromName(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

std::optional<TClientAction> ClientActionFromName(std::string_view name) {
  return FromName<TClientAction>(kClientActionNames, name);
}

std::optional<TCompression> CompressionFromName(std::string_view name) {
  return FromName<TCompression>(kCompressionNames, name);
}

}  // namespace px
