// The names of the SOAP 1.1 wire both directions share: the envelope's namespaces, the
// content type, the two styles a message is written in, and what a SOAP call is answered
// with.
#pragma once

#include <string>
#include <string_view>

namespace px {

inline constexpr std::string_view kSoapEnvNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSoapEncNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr std::string_view kXsdNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kSoapContentType = "text/xml; charset=\"utf-8\"";

// What an HTTP front sends back for a SOAP call or a WSDL request.
struct SoapResponse {
  int Status = 200;
  std::string ContentType{kSoapContentType};
  std::string Body;
};

// How a message is written: RPC/encoded (typed accessors, records as multi-reference
// values), the shape of our published contract, or document/literal (wrapped: the same
// elements, plain, records inline), for stacks that only speak that.
enum class SoapStyle { Encoded, Literal };

}  // namespace px
