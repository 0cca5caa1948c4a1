// Writes the literal WSDL of IStructuresInfo, as the broker publishes it, to a file: the
// description gSOAP's generators make the test's literal feature server from.
#include <cstdio>
#include <fstream>

#include "soap/WsdlDocuments.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT-FILE\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << *px::GetLiteralWSDLForPortType("IStructuresInfo", "http://127.0.0.1");
  return out ? 0 : 1;
}
