// Helpers for the web front's tests: a broker started in this process on free loopback
// ports, direct writes into its registry file, and an HTTP/HTTPS client.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "broker/Broker.h"

namespace px::test {

// ca.cer, test.cer and test.key made once per process with the real openssl tool.
const std::filesystem::path& TestCertificates();

// A started Broker with its INI, registry and certificates in a temporary folder.
// withHttps: also the TLS listener (certificates copied from TestCertificates()).
// pxSettings: extra "key=value" lines for the INI's [PX] section.
class TestBroker {
 public:
  explicit TestBroker(bool withHttps, const std::vector<std::string>& pxSettings = {});
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  int HttpPort() const { return server_->HttpPort(); }
  int HttpsPort() const { return server_->HttpsPort(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(HttpPort()); }
  std::filesystem::path DbPath() const { return dir_.Path() / "registry.pxdb"; }
  Broker& Server() { return *server_; }

 private:
  TempDir dir_;
  TestLog log_{"web"};
  std::unique_ptr<Broker> server_;
};

// Runs SQL statements on a registry file from outside the server, as another program would.
void RunSql(const std::filesystem::path& db, const std::string& sql);

struct Reply {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

struct Call {
  std::string Method = "GET";
  std::string Target = "/";
  std::string Body;  // sent when not empty
  std::string Host;  // Host header; "" leaves Poco's own
  std::map<std::string, std::string> Headers;
};

// One request to 127.0.0.1:port, over TLS when https (peer checked against the test CA).
Reply Fetch(int port, bool https, const Call& call);
inline Reply Get(int port, const std::string& target, bool https = false) {
  Call c;
  c.Target = target;
  return Fetch(port, https, c);
}

}  // namespace px::test
