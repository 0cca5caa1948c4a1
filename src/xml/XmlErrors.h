// Errors of the XML layer. The SOAP layer turns them into its own (a request that cannot be
// read is answered with a Client fault; text that cannot be written fails the answer).
#pragma once

#include <stdexcept>

namespace px {

// A document that cannot be read: not well-formed, too deep or too large, a DOCTYPE, an
// unknown encoding, text XML 1.0 cannot carry.
class XmlReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that XML 1.0 cannot carry (control characters, invalid UTF-8) met while writing.
class XmlWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace px
