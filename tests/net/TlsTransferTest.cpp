// Requests and answers of every size over an HTTPS listener: the sizes around one TLS record
// (16 KiB) and far beyond it, a client that reads slowly, and two exchanges on one kept-alive
// connection. The client is OpenSSL through Poco's secure sockets, not our own code.
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <chrono>
#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "net/HttpListener.h"
#include "net/TlsServerContext.h"

namespace px {
namespace {

using test::RunProgram;
using test::TempDir;

// A body of n bytes whose every position is told apart from its neighbours, so that a lost,
// doubled or reordered piece shows.
std::string Pattern(std::size_t n, char salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + salt) % 90);
  return s;
}

// Answers POST /size/N with N bytes of Pattern(N, 'a') and, for any request with a body, the
// body's length and a checksum of it first, so a large request is checked whole.
HttpResponse Answer(HttpRequest& request) {
  if (request.body_too_large) return {413, "text/plain", "too large"};
  std::size_t n = 0;
  if (request.path.rfind("/size/", 0) == 0) n = std::stoul(request.path.substr(6));
  if (!request.body.empty()) {
    const bool same = request.body == Pattern(request.body.size(), 'q');
    return {200, "text/plain",
            std::to_string(request.body.size()) + (same ? " intact" : " damaged")};
  }
  return {200, "application/octet-stream", Pattern(n, 'a')};
}

class TlsTransfer : public testing::Test {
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
    listener_->Activate(0, OnWorkers(Answer), std::size_t{8} << 20, "127.0.0.1");
    context_ = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                      Poco::Net::Context::VERIFY_NONE);
  }
  static void TearDownTestSuite() {
    delete listener_;
    delete dir_;
    context_ = nullptr;
  }

  static std::unique_ptr<Poco::Net::HTTPSClientSession> Session() {
    auto session = std::make_unique<Poco::Net::HTTPSClientSession>(
        "127.0.0.1", static_cast<Poco::UInt16>(listener_->Port()), context_);
    session->setTimeout(Poco::Timespan(20, 0));
    session->setKeepAlive(true);
    return session;
  }

  // One exchange on session; the answer's status and body.
  static std::pair<int, std::string> Exchange(Poco::Net::HTTPSClientSession& session,
                                              const std::string& path, const std::string& body) {
    Poco::Net::HTTPRequest request(
        body.empty() ? Poco::Net::HTTPRequest::HTTP_GET : Poco::Net::HTTPRequest::HTTP_POST, path,
        Poco::Net::HTTPMessage::HTTP_1_1);
    request.setKeepAlive(true);
    if (!body.empty()) request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    std::string got(std::istreambuf_iterator<char>(in), {});
    return {response.getStatus(), std::move(got)};
  }

  static TempDir* dir_;
  static HttpListener* listener_;
  static Poco::Net::Context::Ptr context_;
};
TempDir* TlsTransfer::dir_ = nullptr;
HttpListener* TlsTransfer::listener_ = nullptr;
Poco::Net::Context::Ptr TlsTransfer::context_;

struct SizeCase {
  const char* name;
  std::size_t bytes;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

// One TLS record carries at most 16384 bytes of data; the answer's head comes first.
const SizeCase kSizes[] = {{"OneKiB", 1024},        {"JustUnderOneRecord", 16384 - 300},
                           {"OneRecord", 16384},    {"JustOverOneRecord", 16384 + 300},
                           {"SixtyFourKiB", 65536}, {"TwoMiB", std::size_t{2} << 20}};

class TlsSizes : public TlsTransfer, public testing::WithParamInterface<SizeCase> {};

TEST_P(TlsSizes, AnswerArrivesWholeTwiceOnOneConnection) {
  const std::size_t n = GetParam().bytes;
  auto session = Session();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto [status, body] = Exchange(*session, "/size/" + std::to_string(n), "");
    EXPECT_EQ(status, 200);
    ASSERT_EQ(body.size(), n);
    EXPECT_TRUE(body == Pattern(n, 'a'));
  }
}

TEST_P(TlsSizes, RequestArrivesWholeTwiceOnOneConnection) {
  const std::size_t n = GetParam().bytes;
  auto session = Session();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto [status, body] = Exchange(*session, "/echo", Pattern(n, 'q'));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, std::to_string(n) + " intact");
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, TlsSizes, testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that takes the answer a few kilobytes at a time, with pauses: the listener must
// wait for room in the socket and go on writing, never drop what it could not send at once.
TEST_F(TlsTransfer, SlowReaderGetsTheWholeAnswer) {
  const std::size_t n = std::size_t{2} << 20;
  // A small receive buffer, set before connecting so that the window stays small.
  Poco::Net::StreamSocket plain(Poco::Net::SocketAddress::IPv4);
  plain.setReceiveBufferSize(8192);
  plain.connect(
      Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(listener_->Port())));
  Poco::Net::SecureStreamSocket socket = Poco::Net::SecureStreamSocket::attach(plain, context_);
  socket.setReceiveTimeout(Poco::Timespan(20, 0));
  const std::string request = "GET /size/" + std::to_string(n) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  socket.sendBytes(request.data(), static_cast<int>(request.size()));
  // Read until the head and Content-Length bytes after it are in (or the peer stops).
  std::string got;
  std::vector<char> chunk(4096);
  std::size_t head_end = std::string::npos;
  for (int reads = 0;; ++reads) {
    if (head_end == std::string::npos) head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos && got.size() >= head_end + 4 + n) break;
    const int r = socket.receiveBytes(chunk.data(), static_cast<int>(chunk.size()));
    if (r <= 0) break;
    got.append(chunk.data(), static_cast<std::size_t>(r));
    // Now and then a pause long enough for the socket's buffers to fill up behind us.
    if (reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  const std::string body = got.substr(head_end + 4);
  ASSERT_EQ(body.size(), n);
  EXPECT_TRUE(body == Pattern(n, 'a'));
}

}  // namespace
}  // namespace px
