/*
 * Names the certificate files of the HTTPS listener, has them generated when they are needed, and
 * builds the TLS context from them. Generation comes first and reports its failure as text; the
 * context is made from the same three paths afterwards.
 */
#include "broker/ServerTls.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "certs/CertificateGenerator.h"
#include "util/ProcessPaths.h"

namespace px {

namespace {

bool FileExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as missing.
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// The names are simply appended, so a cert_dir of "/a/b" without the final '/' would give
// "/a/bca.cer".
ServerCertificateFiles::ServerCertificateFiles(const std::string& cert_dir)
    : ca(cert_dir + "ca.cer"), cert(cert_dir + "test.cer"), key(cert_dir + "test.key") {}

bool ServerCertificateFiles::Complete() const {
  return FileExists(ca) && FileExists(cert) && FileExists(key);
}

std::string EnsureServerCertificates(const std::string& cert_dir, const std::string& password,
                                     Log& log) {
  const ServerCertificateFiles files(cert_dir);
  if (FileExists(files.ca) && FileExists(files.cert)) return "";
  // The usual causes, said with the system's words before the tool is tried.
  if (::access(cert_dir.c_str(), W_OK | X_OK) != 0) return cert_dir + ": " + std::strerror(errno);
  CertificateGenerator gen(log);
  gen.SetSSLPath(HomeDir() + "PX_SSL");
  gen.SetCertDir(cert_dir);
  gen.SetCompany("Компания Orvex (ОРВЕКС)");
  gen.SetAuthority("Orvex PX Authority");
  gen.SetTarget("Orvex Microservers");
  // Protects only the PKCS#12 bundles; test.key is written unencrypted.
  gen.SetPassword(password);
  // Generate catches its own exceptions and returns a code for them, so a failure arrives here as
  // a number.
  const int result = gen.Generate();
  if (result == kCertificatesMade) return "";
  return "the openssl tool failed (code " + std::to_string(result) + ", work folder " +
         gen.SSLPath() + ")";
}

TlsServerContext MakeServerTlsContext(const ServerCertificateFiles& files) {
  return MakeTlsServerContext(files.cert, files.key, files.ca);
}

}  // namespace px
