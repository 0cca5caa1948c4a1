// Inputs shared by the codec tests: random bytes, low-entropy text and XML-like documents,
// each reproducible from its start value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>

namespace px::testdata {

inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

inline std::string RandomBytes(size_t n, uint32_t start) {
  std::mt19937 rng(start);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Words from a small vocabulary: compresses well, and fills the dictionary with long strings.
inline std::string LowEntropyText(size_t n, uint32_t start) {
  static const char* const kWords[] = {"feature", "server ", "structure", " ", "PX_", "request",
                                       "\r\n",    "answer",  "0",         "1", "<",   ">"};
  std::mt19937 rng(start);
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  out.resize(n);
  return out;
}

inline std::string XmlRows(size_t n, uint32_t start) {
  std::mt19937 rng(start);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DATAPACKET><ROWDATA>";
  while (out.size() < n) {
    out += "<ROW FS_GUID=\"{" + std::to_string(rng()) + "}\" NAME=\"Структура_" +
           std::to_string(rng() % 1000) + "\" PORT=\"" + std::to_string(7000 + rng() % 100) +
           "\"/>";
  }
  out.resize(n);
  return out;
}

}  // namespace px::testdata
