/*
 * Looks wire names up in the tables that EnumName indexes by value, so table order must match the
 * enumerators.
 */
#include "soap/Contract.h"

#include "util/Text.h"

namespace px {

std::optional<TClientAction> ClientActionFromName(std::string_view name) {
  return EnumFromName<TClientAction>(kClientActionNames, name);
}

std::optional<TCompression> CompressionFromName(std::string_view name) {
  return EnumFromName<TCompression>(kCompressionNames, name);
}

}  // namespace px
