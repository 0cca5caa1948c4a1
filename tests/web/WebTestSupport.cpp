/*
 * Runs a broker inside the test process and talks to it from outside. TestBroker writes an INI
 * into its own temporary folder and starts the server from it; Fetch then sends single requests to
 * the ports it reports, and RunSql changes its database through a separate SQLite connection. One
 * certificate set, made on first need, is shared by the TLS brokers and by the client that checks
 * them.
 */
#include "WebTestSupport.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>
#include <sqlite3.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "certs/CertificateGenerator.h"
#include "host/BrokerHost.h"
#include "net/HttpListener.h"
#include "web/WebRouter.h"

namespace px::test {

namespace fs = std::filesystem;

namespace {

void InitSSLOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Poco::Net::initializeSSL(); });
}

}  // namespace

// If generation throws, call_once stays unfinished, so the next caller tries again. The static
// folder keeps the returned path valid until process exit.
const fs::path& TestCertificates() {
  static TempDir dir;
  static std::once_flag once;
  std::call_once(once, [] {
    Log quiet;
    CertificateGenerator gen(quiet);
    gen.SetCertDir(dir.Path().string() + "/");
    gen.SetSSLPath((dir.Path() / "PX_SSL").string());
    gen.SetCompany("Web Test");
    gen.SetAuthority("Web Test Authority");
    gen.SetTarget("localhost");
    gen.SetPassword("web-test");
    if (gen.Generate() != kCertificatesMade)
      throw std::runtime_error("certificates: " + gen.ToolOutput());
  });
  return dir.Path();
}

TestBroker::TestBroker(bool withHttps, const std::vector<std::string>& pxSettings) {
  InitSSLOnce();
  const fs::path certs = dir_.Path() / "certs";
  fs::create_directories(certs);
  if (withHttps) {
    for (const char* f : {"ca.cer", "test.cer", "test.key"}) {
      fs::copy_file(TestCertificates() / f, certs / f);
    }
  }
  const fs::path ini = dir_.Path() / "broker.ini";
  {
    // The inner scope closes and flushes the stream before MakeBroker reads the file.
    std::ofstream out(ini);
    out << "[PX]\ncertificate_path=" << certs.string() << "/\n";
    // These lines must precede the next section header, or they would land in [PX_CONNECTION].
    for (const std::string& line : pxSettings) out << line << "\n";
    out << "[PX_CONNECTION]\ndb_path=" << DbPath().string() << "\ndef_port=" << ClosedPort()
        << "\nSSL_port=" << ClosedPort() << "\n";
  }
  server_ = MakeBroker(log_, ini.string());
  if (!server_) throw std::runtime_error("settings not read: " + log_.Text());
  // Without certificates the server would make them beside the test program; no TLS instead.
  if (!withHttps) server_->SetHttpsPort(-1);
  if (server_->StartService() != 0) throw std::runtime_error("StartService failed");
  if (withHttps && server_->HttpsPort() == 0) throw std::runtime_error("no TLS listener");
}

TestBroker::~TestBroker() {
  server_->StopService();
  server_.reset();
}

void RunSql(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it still has to be closed.
    sqlite3_close(h);
    throw std::runtime_error("cannot open " + db.string());
  }
  // The running broker may hold a lock on the same file, so wait up to 10 seconds before failing
  // with busy.
  sqlite3_busy_timeout(h, 10000);
  char* error = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error);
  // Copied first because sqlite3_free releases the text.
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(h);
  if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + message);
}

Reply Fetch(int port, bool https, const Call& call) {
  InitSSLOnce();
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  if (https) {
    Poco::Net::Context::Params params;
    params.caLocation = (TestCertificates() / "ca.cer").string();
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    // Leaves ca.cer as the sole trust root.
    params.loadDefaultCAs = false;
    Poco::Net::Context::Ptr ctx =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    session = std::make_unique<Poco::Net::HTTPSClientSession>("localhost", port, ctx);
  } else {
    session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port);
  }
  session->setTimeout(Poco::Timespan(30, 0));
  Poco::Net::HTTPRequest request(call.Method, call.Target, Poco::Net::HTTPMessage::HTTP_1_1);
  if (!call.Host.empty()) request.setHost(call.Host);
  // Since set replaces, a Host entry here overrides call.Host.
  for (const auto& [name, value] : call.Headers) request.set(name, value);
  // Must come before sendRequest, which writes the headers; a body of "abc" gives 3.
  if (!call.Body.empty()) request.setContentLength64(static_cast<Poco::Int64>(call.Body.size()));
  std::ostream& out = session->sendRequest(request);
  out << call.Body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session->receiveResponse(response);
  Reply r;
  r.Status = response.getStatus();
  r.ContentType = response.getContentType();
  // The stream belongs to the session, so the body is read out before returning. Statuses such as
  // 404 arrive here as ordinary replies, not exceptions.
  Poco::StreamCopier::copyToString(in, r.Body);
  return r;
}

}  // namespace px::test
