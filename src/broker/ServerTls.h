// The TLS side of both server programs' HTTPS listeners: the server certificate files they
// read, their generation on first start, and the TLS context made from them.
#pragma once

#include <string>

#include "logging/Log.h"
#include "net/TlsServerContext.h"

namespace px {

// "ca.cer", "test.cer" and "test.key" in cert_dir (which ends in '/').
struct ServerCertificateFiles {
  explicit ServerCertificateFiles(const std::string& cert_dir);
  std::string ca, cert, key;
  // All three exist.
  bool Complete() const;
};

// Runs the certificate generator (work folder "PX_SSL" in the home folder), which writes the
// files into cert_dir, unless "ca.cer" and "test.cer" are there already. Returns why they
// could not be made, or "" (the listener looks for the files afterwards all the same). The
// generator reports to log.
std::string EnsureServerCertificates(const std::string& cert_dir, const std::string& password,
                                     Log& log);

// The context of an HTTPS listener: the server certificate and key, the CA as root
// certificate, no client certificates asked for, TLS 1.2 at the lowest with forward-secret
// AEAD suites only (see net/TlsServerContext.h). Throws when a file cannot be used.
TlsServerContext MakeServerTlsContext(const ServerCertificateFiles& files);

}  // namespace px
