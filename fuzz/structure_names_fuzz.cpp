// The structure list of a registration (an XML document with one STRUCTURE element per name).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "broker/StructureNames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)px::ParseStructureNames(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
