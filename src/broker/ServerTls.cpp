#include "broker/ServerTls.h"

#include <filesystem>

#include "certs/CertificateGenerator.h"
#include "util/ProcessPaths.h"

namespace px {

namespace {

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

ServerCertificateFiles::ServerCertificateFiles(const std::string& cert_dir)
    : ca(cert_dir + "ca.cer"), cert(cert_dir + "test.cer"), key(cert_dir + "test.key") {}

bool ServerCertificateFiles::Complete() const {
  return FileExists(ca) && FileExists(cert) && FileExists(key);
}

void EnsureServerCertificates(const std::string& cert_dir, const std::string& password, Log& log) {
  const ServerCertificateFiles files(cert_dir);
  if (FileExists(files.ca) && FileExists(files.cert)) return;
  CertificateGenerator gen(log);
  gen.SetSSLPath(ExeDir() + "PX_SSL");
  gen.SetCompany("Компания Orvex (ОРВЕКС)");
  gen.SetAuthority("Orvex PX Authority");
  gen.SetTarget("Orvex Microservers");
  gen.SetPassword(password);
  gen.Generate();
}

TlsServerContext MakeServerTlsContext(const ServerCertificateFiles& files) {
  return MakeTlsServerContext(files.cert, files.key, files.ca);
}

}  // namespace px
