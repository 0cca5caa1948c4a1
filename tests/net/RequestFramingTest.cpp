// How the listener frames a request body over raw sockets: every pairing of Transfer-Encoding
// and Content-Length, transfer codings before chunked, and chunk lines that end in a bare LF.
// Each body carries a second request a reader framing it the other way would find; the
// handler must never see that one.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Compressed.h"
#include "RawHttpClient.h"
#include "net/ChunkedBody.h"
#include "net/HttpListener.h"

namespace px {
namespace {

using namespace std::chrono_literals;
using test::RawHttpClient;

constexpr std::size_t kMaxBody = 1 << 20;

// A request a CL-framed reader finds after a chunked body, and a chunked reader after a
// CL-framed one.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";

using test::Gzipped;

// data as one chunk and the last chunk, with the smuggled request after them.
std::string Chunked(const std::string& data) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n0\r\n\r\n" + kSmuggled;
}

struct FramingCase {
  const char* Name;
  std::string Fields;  // header lines after Host, each ending in CRLF
  std::string Body;
  bool WithLength;  // a Content-Length of the whole body is added
  int Status;
  std::string Seen;  // the body the handler got, for 200
};

void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.Name;
}

std::vector<FramingCase> FramingCases() {
  const std::string data = "<hello/>";
  const std::string chunked = Chunked(data);
  // Framed by Content-Length the body holds the chunks and the smuggled request.
  const std::string plain = data + kSmuggled;
  return {
      {"NoFraming", "", "", false, 200, ""},
      {"LengthAlone", "", data, true, 200, data},
      {"ChunkedAlone", "Transfer-Encoding: chunked\r\n", chunked, false, 200, data},
      {"ChunkedInCapitals", "Transfer-Encoding: CHUNKED\r\n", chunked, false, 200, data},
      {"ChunkedWithLength", "Transfer-Encoding: chunked\r\n", chunked, true, 400, ""},
      {"LengthBeforeChunked", "Content-Length: 8\r\nTransfer-Encoding: chunked\r\n", chunked, false,
       400, ""},
      {"ChunkedThenIdentity", "Transfer-Encoding: chunked, identity\r\n", chunked, false, 400, ""},
      {"ChunkedThenIdentityWithLength", "Transfer-Encoding: chunked, identity\r\n", plain, true,
       400, ""},
      {"XChunked", "Transfer-Encoding: xchunked\r\n", chunked, false, 400, ""},
      {"XChunkedWithLength", "Transfer-Encoding: xchunked\r\n", plain, true, 400, ""},
      {"Identity", "Transfer-Encoding: identity\r\n", plain, false, 400, ""},
      {"IdentityWithLength", "Transfer-Encoding: identity\r\n", plain, true, 400, ""},
      {"GzipAlone", "Transfer-Encoding: gzip\r\n", Gzipped(data), false, 400, ""},
      {"ChunkedTwice", "Transfer-Encoding: chunked, chunked\r\n", Chunked(Chunked(data)), false,
       400, ""},
      {"ChunkedInTwoFields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       chunked, false, 400, ""},
      {"EmptyTransferEncoding", "Transfer-Encoding: \r\n", plain, true, 400, ""},
      {"GzipThenChunked", "Transfer-Encoding: gzip, chunked\r\n", Chunked(Gzipped(data)), false,
       200, data},
      {"GzipThenChunkedInTwoFields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       Chunked(Gzipped(data)), false, 200, data},
      {"GzipThenChunkedOverContentEncoding",
       "Content-Encoding: gzip\r\nTransfer-Encoding: gzip, chunked\r\n",
       Chunked(Gzipped(Gzipped(data))), false, 200, data},
      {"GzipThenChunkedWithLength", "Transfer-Encoding: gzip, chunked\r\n", Chunked(Gzipped(data)),
       true, 400, ""},
      {"UnknownThenChunked", "Transfer-Encoding: zstd, chunked\r\n", chunked, false, 501, ""},
      {"IdentityThenChunked", "Transfer-Encoding: identity, chunked\r\n", chunked, false, 501, ""},
      {"TwoDifferentLengths", "Content-Length: 3\r\n", data, true, 400, ""},
  };
}

// Answers "[<body>]"; counts the requests for /smuggled.
class FramingListener {
 public:
  FramingListener() {
    HttpListenerLimits limits;
    // Far past any wait of these tests: a request that waited for it would fail them.
    limits.body_timeout = 5min;
    limits.header_timeout = 5min;
    listener_ = std::make_unique<HttpListener>(4, limits);
    listener_->Activate(0, OnWorkers([this](HttpRequest& r) -> HttpResponse {
                          if (r.path == "/smuggled") ++smuggled;
                          if (r.body_too_large) return {413, "text/plain", "too large"};
                          return {200, "text/plain", "[" + r.body + "]"};
                        }),
                        kMaxBody, "127.0.0.1");
  }
  int Port() const { return listener_->Port(); }
  std::atomic<int> smuggled{0};

 private:
  std::unique_ptr<HttpListener> listener_;
};

// One listener for each table.
class FramingServer : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FramingListener; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static FramingListener* server_;
};
FramingListener* FramingServer::server_ = nullptr;

class Framing : public FramingServer, public testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, OneReadingOrARefusal) {
  const FramingCase& c = GetParam();
  server_->smuggled = 0;
  std::string request = "POST /soap HTTP/1.1\r\nHost: t\r\n" + c.Fields;
  if (c.WithLength) request += "Content-Length: " + std::to_string(c.Body.size()) + "\r\n";
  request += "\r\n" + c.Body;
  RawHttpClient client(server_->Port());
  ASSERT_TRUE(client.Send(request));
  const auto answer = client.ReadAnswer(10s);
  ASSERT_EQ(answer.status, c.Status) << answer.head << answer.body;
  if (c.Status == 200) {
    EXPECT_EQ(answer.body, "[" + c.Seen + "]");
    // A chunked body ends where its last chunk says; the request after it is a request.
    std::string fields = c.Fields;
    for (char& ch : fields) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (fields.find("chunked") != std::string::npos) {
      EXPECT_EQ(client.ReadAnswer(10s).status, 200);
      EXPECT_EQ(server_->smuggled.load(), 1);
    }
  } else {
    EXPECT_EQ(test::FieldOf(answer.head, "Connection"), "close") << answer.head;
    EXPECT_TRUE(client.ClosedWithin(10s));
    EXPECT_EQ(server_->smuggled.load(), 0) << "a refused body was read as requests";
  }
}

INSTANTIATE_TEST_SUITE_P(TransferEncodingAndLength, Framing, testing::ValuesIn(FramingCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Requests written back to back, in one piece or split anywhere (in a head, between head
// and body, in a body, between two requests): each is read where it starts and answered once,
// in order.
TEST_F(FramingServer, RequestsBackToBackAreEachAnsweredOnceWhereverTheyAreSplit) {
  auto post = [](const std::string& body) {
    return "POST /soap HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::vector<std::string> bodies = {"first", std::string(40000, 'x'), "", "last"};
  std::string bytes;
  std::vector<std::size_t> starts;
  for (const auto& body : bodies) {
    starts.push_back(bytes.size());
    bytes += post(body);
  }
  const std::size_t second_body = starts[1] + post(bodies[1]).size() - bodies[1].size();
  const std::vector<std::size_t> splits = {
      std::string::npos,    // all at once
      10,                   // in the first request line
      starts[1] - 3,        // in the first body
      starts[1],            // between the first two requests
      second_body - 2,      // in the second head's last line
      second_body,          // between the second head and its body
      second_body + 20000,  // in the second body
      starts[3] + 5,        // in the last request line
  };
  for (const std::size_t split : splits) {
    SCOPED_TRACE("split at " + std::to_string(split));
    RawHttpClient client(server_->Port());
    if (split == std::string::npos) {
      ASSERT_TRUE(client.Send(bytes));
    } else {
      ASSERT_TRUE(client.Send(bytes.substr(0, split)));
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(client.Send(bytes.substr(split)));
    }
    for (const auto& body : bodies) {
      const auto answer = client.ReadAnswer(10s);
      ASSERT_EQ(answer.status, 200) << answer.head;
      EXPECT_EQ(answer.body, "[" + body + "]");
    }
  }
}

// Chunk lines as clients write them, well or badly. A bare LF is refused the moment it
// arrives: before, such a body waited for the body deadline.
struct ChunkCase {
  const char* Name;
  std::string Body;  // after a head with Transfer-Encoding: chunked
  int Status;
  std::string Seen;  // for 200
};

void PrintTo(const ChunkCase& c, std::ostream* os) {
  *os << c.Name;
}

std::vector<ChunkCase> ChunkCases() {
  std::string many;
  for (char ch : std::string("<many-chunks/>")) many += "1\r\n" + std::string(1, ch) + "\r\n";
  return {
      {"SizeLineEndsInBareLf", "8\n<hello/>\r\n0\r\n\r\n", 400, ""},
      {"DataEndsInBareLf", "8\r\n<hello/>\n0\r\n\r\n", 400, ""},
      {"LastChunkLineEndsInBareLf", "8\r\n<hello/>\r\n0\n\r\n", 400, ""},
      {"BodyEndsInBareLf", "8\r\n<hello/>\r\n0\r\n\n", 400, ""},
      {"TrailerEndsInBareLf", "8\r\n<hello/>\r\n0\r\nX-Check: 1\n\r\n", 400, ""},
      {"EveryLineEndsInBareLf", "8\n<hello/>\n0\n\n", 400, ""},
      {"ExtensionEndsInBareLf", "8;a=b\n<hello/>\r\n0\r\n\r\n", 400, ""},
      {"CrWithoutLf", "8\r<hello/>\r\n0\r\n\r\n", 400, ""},
      {"ChunkLongerThanItsSize", "4\r\n<hello/>\r\n0\r\n\r\n", 400, ""},
      {"NoSize", ";a=b\r\n<hello/>\r\n0\r\n\r\n", 400, ""},
      {"SizeTooLarge", "fffffffffffffffff\r\n<hello/>\r\n", 400, ""},
      {"ChunkLineTooLong", "8;" + std::string(5000, 'e') + "\r\n<hello/>\r\n0\r\n\r\n", 400, ""},
      {"Extensions", "8;name=value;flag\r\n<hello/>\r\n0;last\r\n\r\n", 200, "<hello/>"},
      {"Trailers", "8\r\n<hello/>\r\n0\r\nX-Check: 1\r\nX-More: 2\r\n\r\n", 200, "<hello/>"},
      {"UpperCaseHexAndLeadingZeros", "000A\r\n<hello/>ab\r\n0\r\n\r\n", 200, "<hello/>ab"},
      {"OneByteChunks", many + "0\r\n\r\n", 200, "<many-chunks/>"},
  };
}

class ChunkLines : public FramingServer, public testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkLines, AreReadOrRefusedAtOnce) {
  const ChunkCase& c = GetParam();
  for (const bool byte_by_byte : {false, true}) {
    SCOPED_TRACE(byte_by_byte ? "sent byte by byte" : "sent at once");
    RawHttpClient client(server_->Port());
    ASSERT_TRUE(
        client.Send("POST /soap HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
    if (byte_by_byte) {
      for (char ch : c.Body) ASSERT_TRUE(client.Send(std::string(1, ch)));
    } else {
      ASSERT_TRUE(client.Send(c.Body));
    }
    // Within a fraction of the deadlines (5 minutes).
    const auto answer = client.ReadAnswer(10s);
    ASSERT_EQ(answer.status, c.Status) << answer.head << answer.body;
    if (c.Status == 200) {
      EXPECT_EQ(answer.body, "[" + c.Seen + "]");
    } else {
      EXPECT_TRUE(client.ClosedWithin(10s));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, ChunkLines, testing::ValuesIn(ChunkCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The decoder's state carries across reads that split a body anywhere.
TEST(ChunkedBody, ReadsTheSameBodyInPiecesOfAnySize) {
  const std::string body = "3\r\nabc\r\n10;x=y\r\n0123456789abcdef\r\n0\r\nT: v\r\n\r\nNEXT";
  for (std::size_t piece = 1; piece <= body.size(); ++piece) {
    ChunkedBody chunks;
    std::string out;
    std::size_t at = 0;
    while (at < body.size() && chunks.Current() == ChunkedBody::Status::NeedMore) {
      const std::string_view in = std::string_view(body).substr(at, piece);
      at += chunks.Feed(in, out);
    }
    ASSERT_EQ(chunks.Current(), ChunkedBody::Status::Done) << "pieces of " << piece;
    EXPECT_EQ(out, "abc0123456789abcdef") << "pieces of " << piece;
    EXPECT_EQ(body.substr(at), "NEXT") << "what follows the body is left, pieces of " << piece;
  }
}

}  // namespace
}  // namespace px
