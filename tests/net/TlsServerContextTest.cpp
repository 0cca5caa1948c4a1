// HTTPS listeners with our TLS context, checked with the openssl tool: TLS 1.2 at the lowest
// and on TLS 1.2 only forward-secret AEAD suites.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "net/HttpListener.h"
#include "net/TlsServerContext.h"

namespace px {
namespace {

using test::ChildProcess;
using test::RunProgram;
using test::TempDir;

// Starts a live HTTPS listener on a fresh self-signed certificate and lets outside clients try it:
// openssl s_client for which protocols and suites get through a handshake, curl for a whole
// request. The directory and listener are static, made once per suite, so the parameterised suite
// derived from this one builds its own pair. A last test needs no listener and gives mismatched
// files straight to the context factory.
class TlsListener : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string cert = (dir_->Path() / "server.cer").string();
    const std::string key = (dir_->Path() / "server.key").string();
    ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"}),
              0);
    listener_ = new HttpListener(4);
    listener_->SetTlsContext(MakeTlsServerContext(cert, key, cert));
    // Port 0 lets the system pick a free port, so clients must ask Port() after this call.
    listener_->Activate(0, OnWorkers([](HttpRequest& request) -> HttpResponse {
                          return {200, "text/plain", request.secure ? "secure" : "plain"};
                        }),
                        1 << 20, "127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete listener_;
    delete dir_;
  }
  // openssl s_client with these options; true when the handshake succeeded.
  static bool Handshake(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(listener_->Port())};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string command;
    // Single quotes keep the shell from touching an option such as ALL:@SECLEVEL=0; an option must
    // not itself contain one.
    for (const auto& a : argv) command += "'" + a + "' ";
    // With empty input s_client ends after the handshake instead of waiting for typing, and its
    // exit status gives the result.
    return RunProgram({"/bin/sh", "-c", command + "</dev/null >/dev/null 2>&1"}) == 0;
  }
  static TempDir* dir_;
  static HttpListener* listener_;
};
TempDir* TlsListener::dir_ = nullptr;
HttpListener* TlsListener::listener_ = nullptr;

struct SuiteCase {
  // Also becomes part of the gtest name, so letters, digits and underscores only.
  const char* Name;
  std::vector<std::string> Options;
  bool Accepted;
};

void PrintTo(const SuiteCase& c, std::ostream* os) {
  *os << c.Name;
}

class TlsSuites : public TlsListener, public testing::WithParamInterface<SuiteCase> {};

// Whether this machine's OpenSSL can offer the suite at all: a build or a system policy may
// leave some out (DHE, say), and a client that cannot offer a suite proves nothing about it.
bool ClientCanOffer(const std::vector<std::string>& options) {
  // Stopping one short keeps options[i + 1] in range; {"-tls1_3"} has no pair to look at and falls
  // through to true.
  for (std::size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] != "-cipher") continue;
    return RunProgram(
               {"/bin/sh", "-c", "openssl ciphers '" + options[i + 1] + "' >/dev/null 2>&1"}) == 0;
  }
  return true;
}

TEST_P(TlsSuites, OnlyForwardSecretAeadOnTls12) {
  // Without the skip, a refusal by the client itself would pass for the listener's in the cases
  // that expect false.
  if (!ClientCanOffer(GetParam().Options)) {
    GTEST_SKIP() << "this machine's OpenSSL cannot offer " << GetParam().Name;
  }
  EXPECT_EQ(Handshake(GetParam().Options), GetParam().Accepted);
}

// The refused TLS 1.2 suites each lack something: AES256-GCM-SHA384 is AEAD without forward
// secrecy, ECDHE-RSA-AES128-SHA256 the reverse. Security level 0 in Tls11 loosens the client's own
// limits. Tls13 names no suite because -cipher covers only TLS 1.2 and below.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, TlsSuites,
    testing::Values(
        SuiteCase{"StaticRsaCbc", {"-tls1_2", "-cipher", "AES128-SHA"}, false},
        SuiteCase{"StaticRsaGcm", {"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, false},
        SuiteCase{"EcdheCbc", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, false},
        SuiteCase{"DheCbc", {"-tls1_2", "-cipher", "DHE-RSA-AES256-SHA"}, false},
        SuiteCase{"EcdheAesGcm", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
        SuiteCase{"EcdheChaCha", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
        SuiteCase{"DheAesGcm", {"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"}, true},
        SuiteCase{"Tls13", {"-tls1_3"}, true},
        SuiteCase{"Tls11", {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TlsListener, AnswersOverTlsAndMarksTheRequestSecure) {
  // The certificate is self-signed, hence -k.
  ChildProcess curl({"/usr/bin/curl", "-sk", "--max-time", "10",
                     "https://127.0.0.1:" + std::to_string(listener_->Port()) + "/x"});
  EXPECT_EQ(curl.ReadAll(15000), "secure");
}

TEST(TlsServerContext, RefusesAKeyThatDoesNotMatchTheCertificate) {
  TempDir dir;
  const std::string a = (dir.Path() / "a").string(), b = (dir.Path() / "b").string();
  for (const auto& name : {a, b}) {
    ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          name + ".key", "-out", name + ".cer", "-days", "2", "-subj", "/CN=x"}),
              0);
  }
  EXPECT_THROW(MakeTlsServerContext(a + ".cer", b + ".key"), std::exception);
  EXPECT_THROW(MakeTlsServerContext(a + ".cer", (dir.Path() / "missing.key").string()),
               std::exception);
  // The control: the same certificate loads with its own key, so the throws above come from the
  // key argument.
  EXPECT_NO_THROW(MakeTlsServerContext(a + ".cer", a + ".key"));
}

}  // namespace
}  // namespace px
