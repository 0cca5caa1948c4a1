// Exceptions of the SOAP layer. Callers that only care that a call failed catch SoapError.
#pragma once

#include <stdexcept>
#include <string>

namespace px {

class SoapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A message that cannot be read: malformed XML, no envelope, an unknown enumeration name.
// The server answers it with a SOAP-ENV:Client fault.
class SoapReadError : public SoapError {
 public:
  using SoapError::SoapError;
};

// An envelope of another SOAP version (its Envelope element in another namespace). The
// server answers it with a SOAP-ENV:VersionMismatch fault.
class SoapVersionMismatchError : public SoapReadError {
 public:
  using SoapReadError::SoapReadError;
};

// Text that XML 1.0 cannot carry (control characters, invalid UTF-8) met while writing.
class SoapEncodingError : public SoapError {
 public:
  using SoapError::SoapError;
};

// The peer answered with a SOAP fault; what() is the faultstring.
class SoapFault : public SoapError {
 public:
  SoapFault(std::string faultcode, std::string faultstring)
      : SoapError(faultstring),
        FaultCode(std::move(faultcode)),
        FaultString(std::move(faultstring)) {}
  std::string FaultCode;
  std::string FaultString;
};

// The peer could not be reached or did not answer with SOAP: connect, TLS, send or receive
// failed, the connection closed early, or the HTTP status was an error without a fault.
class SoapTransportError : public SoapError {
 public:
  using SoapError::SoapError;
  // No byte of the request reached the peer: its name was not found, the connection was
  // refused or not made in time, or the TLS handshake failed. Such a call can go elsewhere;
  // one whose request went out cannot (the peer may have acted on it).
  bool RequestUnsent() const { return request_unsent_; }
  void MarkRequestUnsent() { request_unsent_ = true; }

 private:
  bool request_unsent_ = false;
};

// No answer (or no connection) within the configured time-out.
class SoapTimeoutError : public SoapTransportError {
 public:
  using SoapTransportError::SoapTransportError;
};

// A request refused for who sent it (registration or removal from a network that may not
// administer the registry). The server answers it with a SOAP-ENV:Client fault.
class SoapRefusedError : public SoapError {
 public:
  using SoapError::SoapError;
};

// An operation called while its service is stopped (or not yet started). The dispatch
// answers it with a Server fault and status 503.
class ServiceUnavailableError : public SoapError {
 public:
  using SoapError::SoapError;
};

}  // namespace px
