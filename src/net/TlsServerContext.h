// The TLS settings every HTTPS listener of ours uses: TLS 1.2 at the lowest, and on TLS 1.2
// only forward-secret AEAD suites (ECDHE or DHE key exchange with AES-GCM or
// ChaCha20-Poly1305); TLS 1.3 keeps OpenSSL's suites, which are all of that kind.
#pragma once

#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace px {

using TlsServerContext = std::shared_ptr<boost::asio::ssl::context>;

// The TLS 1.2 cipher list (OpenSSL's syntax) of every server context.
extern const char* const kServerTls12Ciphers;

// A server context with the certificate chain (PEM) and its private key (PEM, not encrypted);
// ca_file (PEM, may be empty) is loaded as trusted root. No client certificate is asked for.
// Throws std::exception (boost::system::system_error) when a file cannot be used or the key
// does not match the certificate.
TlsServerContext MakeTlsServerContext(const std::string& cert_file, const std::string& key_file,
                                      const std::string& ca_file = "");

}  // namespace px
