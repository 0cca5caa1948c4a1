// The listener over loopback: compressed request bodies, and the base address handed out
// in WSDL documents and pages.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpListener.h"

namespace px {
namespace {

// Checks what a listener hands to its handler and what it sends back, mostly by posting over
// loopback and comparing status, body and headers. The compression cases go through Post to a
// handler that reports the request as it reached it, so decoding done earlier shows in the answer.
// Base addresses are checked on requests filled in by hand and again on ones the listener filled
// in. The last part compares thread ids to tell where a handler and its offloaded work ran. Each
// listener is activated on port 0, so its real port has to be asked for afterwards.
constexpr std::size_t kLimit = 64 * 1024;

// window_bits as zlib takes them: 15 zlib, -15 raw deflate, 31 gzip.
std::string Compress(const std::string& data, int window_bits) {
  // zlib reads the allocator fields during deflateInit2; zeroed, they select its default
  // allocator.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // The bound depends on the wrapper and level set above, so it is asked for after deflateInit2. A
  // buffer of that size lets a single Z_FINISH call complete the stream, which is why there is no
  // loop.
  std::string out(deflateBound(&z, data.size()), '\0');
  // zlib declares next_in without const by default, but deflate does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the bound to the bytes really produced. Zero bytes left at the end would
  // be sent as data after the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Gzip(const std::string& data) {
  return Compress(data, 31);
}

struct Reply {
  int Status = 0;
  std::string Body;
  // Empty when the answer has no such header.
  std::string AcceptEncoding;
};

// One POST over a new connection; headers as given.
Reply Post(int port, const std::vector<std::pair<std::string, std::string>>& headers,
           const std::string& body) {
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/soap/OrvexPlexaWS",
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  // The session adds a Host of its own only when the request has none, so a Host passed in here
  // reaches the listener unchanged. The base address test over loopback depends on that.
  for (const auto& [name, value] : headers) request.set(name, value);
  // Counts the bytes as sent, so the compressed size for an encoded body. It has to be set before
  // sendRequest, which writes the head.
  request.setContentLength64(static_cast<Poco::Int64>(body.size()));
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  // The stream belongs to the session, so the body is copied out in full before the session goes
  // out of scope.
  Reply r{response.getStatus(), std::string(std::istreambuf_iterator<char>(in), {}),
          response.get("Accept-Encoding", "")};
  return r;
}

// Answers with the Content-Encoding header it saw in brackets, then the body; refuses a body
// the listener found too large as the web front does.
class EchoListener {
 public:
  // "[]" in a 200 answer means the handler found no Content-Encoding, either because none was sent
  // or because the listener took it away after decoding. The 413 is made here from the flag; the
  // listener still calls the handler for such a body.
  EchoListener() {
    listener_.Activate(0, OnWorkers([](HttpRequest& req) -> HttpResponse {
                         if (req.body_too_large) return {413, "text/plain", "too large"};
                         return {
                             200, "text/plain",
                             "[" + std::string(req.Header("Content-Encoding")) + "]" + req.body};
                       }),
                       kLimit, "127.0.0.1");
  }
  int Port() const { return listener_.Port(); }

 private:
  HttpListener listener_{4};
};

const std::string kText =
    "<?xml version=\"1.0\"?><E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<E:Body><GetStructuresList/></E:Body></E:Envelope>";

struct CodingCase {
  const char* Name;
  std::string Coding;  // Content-Encoding; "" sends none
  std::string Body;
  int Status;
  // Refusals leave it empty, and the test does not look at it for them.
  std::string Seen;  // what the handler answered, for 200
};

// googletest finds this by argument-dependent lookup. It keeps compressed bytes and bodies of many
// kilobytes out of the test output.
void PrintTo(const CodingCase& c, std::ostream* os) {
  *os << c.Name;
}

// Three kinds of refusal are told apart: 415 for a coding the listener does not take, 400 for data
// that does not decode under a coding it does take, 413 for size. Codings are listed in the order
// they were applied, so "deflate, gzip" is built by gzipping a zlib stream and has to be undone
// from the right. Both the zlib and the raw form pass as "deflate".
std::vector<CodingCase> CodingCases() {
  // 262144 bytes against a limit of 65536. Sent gzipped it is far below the limit and is refused
  // only for its decoded size; sent plain it is refused for its size on the wire.
  const std::string big(4 * kLimit, 'x');  // compresses to a few hundred bytes
  std::string truncated = Gzip(kText);
  // Half a gzip stream still starts with a valid header, so the error shows only when the input
  // runs out before the end of the stream.
  truncated.resize(truncated.size() / 2);
  // The stream itself is complete and correct; the four bytes after it must cause the refusal. Two
  // gzip members in a row, in contrast, are joined into one body.
  std::string trailing = Compress(kText, 15) + "junk";
  return {
      {"None", "", kText, 200, "[]" + kText},
      {"Identity", "identity", kText, 200, "[]" + kText},
      {"Gzip", "gzip", Gzip(kText), 200, "[]" + kText},
      {"GzipInCapitals", "GZIP", Gzip(kText), 200, "[]" + kText},
      {"XGzip", "x-gzip", Gzip(kText), 200, "[]" + kText},
      {"TwoGzipMembers", "gzip", Gzip("first ") + Gzip("second"), 200, "[]first second"},
      {"DeflateZlibStream", "deflate", Compress(kText, 15), 200, "[]" + kText},
      {"DeflateRawStream", "deflate", Compress(kText, -15), 200, "[]" + kText},
      {"DeflateThenGzip", "deflate, gzip", Gzip(Compress(kText, 15)), 200, "[]" + kText},
      {"Brotli", "br", kText, 415, ""},
      {"Compress", "compress", kText, 415, ""},
      {"GzipThenUnknown", "gzip, zstd", Gzip(kText), 415, ""},
      {"TruncatedGzip", "gzip", truncated, 400, ""},
      {"NotGzipAtAll", "gzip", kText, 400, ""},
      {"DataAfterTheStream", "deflate", trailing, 400, ""},
      {"LargerThanTheLimitOnceDecoded", "gzip", Gzip(big), 413, ""},
      {"ExactlyTheLimitOnceDecoded", "gzip", Gzip(std::string(kLimit - 2, 'y')), 200,
       "[]" + std::string(kLimit - 2, 'y')},
      {"LargerThanTheLimitAsSent", "", big, 413, ""},
  };
}

class ContentEncoding : public testing::TestWithParam<CodingCase> {
 protected:
  // One listener serves the whole suite: googletest creates it before the first case and deletes
  // it after the last. Cases stay apart because each Post opens its own connection.
  static EchoListener* server_;
  static void SetUpTestSuite() { server_ = new EchoListener; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
};
EchoListener* ContentEncoding::server_ = nullptr;

TEST_P(ContentEncoding, IsUndoneBeforeTheHandlerOrRefused) {
  const CodingCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/xml"}};
  if (!c.Coding.empty()) headers.emplace_back("Content-Encoding", c.Coding);
  const Reply r = Post(server_->Port(), headers, c.Body);
  EXPECT_EQ(r.Status, c.Status) << r.Body;
  if (c.Status == 200) {
    EXPECT_EQ(r.Body, c.Seen);
  }
  // Besides the status, a refused coding must come with the list of codings the client may use
  // instead.
  if (c.Status == 415) {
    EXPECT_EQ(r.AcceptEncoding, "gzip, deflate");
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, ContentEncoding, testing::ValuesIn(CodingCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The base address every document and page points clients back to.
struct AddressCase {
  const char* Name;
  std::string Host;  // the Host header; "" for none
  bool Secure;
  std::uint16_t LocalPort;
  std::string LocalHost;
  std::string Expected;
};

void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.Name;
}

std::vector<AddressCase> AddressCases() {
  return {
      {"HostWithPort", "broker.example:7007", false, 7007, "10.0.0.1",
       "http://broker.example:7007"},
      {"HostWithoutPortTakesTheLocalPort", "broker.example", false, 7007, "10.0.0.1",
       "http://broker.example:7007"},
      {"HostWithoutPortOnTheDefaultPort", "broker.example", false, 80, "10.0.0.1",
       "http://broker.example"},
      {"HostWithAnotherPortKeepsIt", "proxy.example:8080", false, 7007, "10.0.0.1",
       "http://proxy.example:8080"},
      {"HttpsWithoutPortOnItsDefaultPort", "broker.example", true, 443, "10.0.0.1",
       "https://broker.example"},
      {"HttpsWithoutPortElsewhere", "broker.example", true, 7008, "10.0.0.1",
       "https://broker.example:7008"},
      {"HttpsPort80IsNotItsDefault", "broker.example", true, 80, "10.0.0.1",
       "https://broker.example:80"},
      {"Ipv6WithoutPort", "[::1]", false, 7007, "::1", "http://[::1]:7007"},
      {"Ipv6WithPort", "[fe80::1]:9000", false, 7007, "fe80::1", "http://[fe80::1]:9000"},
      {"Ipv6OnTheDefaultPort", "[2001:db8::5]", true, 443, "2001:db8::5", "https://[2001:db8::5]"},
      {"NoHostHeader", "", false, 7007, "192.168.1.9", "http://192.168.1.9:7007"},
      {"NoHostHeaderIpv6", "", false, 7007, "::1", "http://[::1]:7007"},
      {"NoHostHeaderDefaultPort", "", true, 443, "192.168.1.9", "https://192.168.1.9"},
  };
}

// Needs no listener, as BaseAddress works from the fields of the request alone.
class BaseAddressOf : public testing::TestWithParam<AddressCase> {};

TEST_P(BaseAddressOf, Request) {
  const AddressCase& c = GetParam();
  HttpRequest request;
  // An empty Host stands for a missing header, not for a header with an empty value.
  if (!c.Host.empty()) request.headers.emplace_back("Host", c.Host);
  request.secure = c.Secure;
  request.local_port = c.LocalPort;
  request.local_host = c.LocalHost;
  EXPECT_EQ(BaseAddress(request), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Hosts, BaseAddressOf, testing::ValuesIn(AddressCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The same over a real connection, where the listener fills in the local address and port.
TEST(BaseAddressOverLoopback, FollowsTheHostHeader) {
  HttpListener listener(4);
  listener.Activate(0, OnWorkers([](HttpRequest& req) -> HttpResponse {
                      return {200, "text/plain", BaseAddress(req)};
                    }),
                    kLimit, "127.0.0.1");
  const std::string port = std::to_string(listener.Port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port},
      {"localhost", "http://localhost:" + port},
      {"[::1]", "http://[::1]:" + port},
      {"broker.example:80", "http://broker.example:80"},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(Post(listener.Port(), {{"Host", host}}, "").Body, expected) << host;
  }
}

// ---- Where a handler runs ----

// X-Route picks what the handler does: "loop" answers on the loop, "offload" answers with what
// a worker computed, "blocking" goes to a handler made with OnWorkers. Each answer names the
// thread kind it was made on.
class RoutingListener {
 public:
  RoutingListener() {
    // Takes the address of loop_thread_, not its value, because the id is not known until the
    // first request arrives.
    auto blocking = OnWorkers([loop = &loop_thread_](HttpRequest& req) -> HttpResponse {
      return {200, "text/plain",
              std::string(std::this_thread::get_id() == *loop ? "loop:" : "worker:") + req.body};
    });
    listener_.Activate(
        0,
        [this, blocking](HttpRequest& req, const Offload& offload) -> Awaitable<HttpResponse> {
          // Set before any branch compares against it, including the blocking handler, which reads
          // it from a worker.
          loop_thread_ = std::this_thread::get_id();  // one loop: always the same thread
          const std::string route(req.Header("X-Route"));
          // OnWorkers gives a handler of the same shape as this one, so it can be awaited with the
          // same request and offload.
          if (route == "blocking") co_return co_await blocking(req, offload);
          if (route != "offload") co_return HttpResponse{200, "text/plain", "loop:" + req.body};
          std::string made;
          // The lambda may refer to locals: they live in the coroutine frame, which stays
          // suspended here until the worker's part is done.
          co_await OffloadOrThrow(offload, [&] {
            made = std::this_thread::get_id() == loop_thread_ ? "on the loop" : "on a worker";
          });
          const bool back = std::this_thread::get_id() == loop_thread_;
          co_return HttpResponse{200, "text/plain",
                                 made + (back ? ", back on the loop" : ", elsewhere")};
        },
        kLimit, "127.0.0.1");
  }
  int Port() const { return listener_.Port(); }

 private:
  // Declared before listener_, so it is destroyed after it; the handlers refer to it as long as
  // the listener can run them.
  std::thread::id loop_thread_;
  HttpListener listener_{2, [] {
                           HttpListenerLimits l;
                           l.event_loops = 1;
                           return l;
                         }()};
};

TEST(HandlerThreads, AnswersOnTheLoopAndHandsBlockingWorkToTheWorkers) {
  RoutingListener server;
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string answer;
  } cases[] = {
      {{{"X-Route", "loop"}}, "a", "loop:a"},
      {{{"X-Route", "offload"}}, "b", "on a worker, back on the loop"},
      {{{"X-Route", "blocking"}}, "c", "worker:c"},
      // A body that must be decoded first is decoded on a worker; the handler still runs on
      // the loop.
      {{{"X-Route", "loop"}, {"Content-Encoding", "gzip"}}, Gzip("d"), "loop:d"},
  };
  // Each row uses a new connection, and the answer must still come from the one loop thread or a
  // worker, as its prefix says.
  for (const auto& c : cases) {
    const Reply r = Post(server.Port(), c.headers, c.body);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, c.answer);
  }
}

}  // namespace
}  // namespace px
