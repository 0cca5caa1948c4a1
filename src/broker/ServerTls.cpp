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

void EnsureServerCertificates(const std::string& cert_dir, const std::string& password) {
  const ServerCertificateFiles files(cert_dir);
  if (FileExists(files.ca) && FileExists(files.cert)) return;
  CertificateGenerator gen;
  gen.SetSSLPath(ExeDir() + "PX_SSL");
  gen.SetCompany("Компания Orvex (ОРВЕКС)");
  gen.SetAuthority("Orvex PX Authority");
  gen.SetTarget("Orvex Microservers");
  gen.SetPassword(password);
  gen.Generate();
}

Poco::Net::Context::Ptr MakeServerTlsContext(const ServerCertificateFiles& files) {
  Poco::Net::Context::Params params;
  params.privateKeyFile = files.key;
  params.certificateFile = files.cert;
  params.caLocation = files.ca;
  params.verificationMode = Poco::Net::Context::VERIFY_NONE;
  params.loadDefaultCAs = false;
  params.cipherList = "HIGH:!aNULL:!MD5:!RC4";
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
  context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
  return context;
}

}  // namespace px
