// The operator's pages of the real pxserver: "/metrics" counts exactly the requests sent
// and parses with Prometheus' own parser; "/healthz" turns to 503 once the registry's file
// is no database any more.
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "Registrations.h"
#include "SampleFeatureServer.h"
#include "TestSupport.h"
#include "soap/OrvexPlexaWSClient.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;
using C = TCompression;

// A Page exists only after a complete answer: Get lets connection and timeout exceptions through,
// so a status of 0 never comes back from it.
struct Page {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Each call opens its own session and drops it on return, so a scrape shares no connection with
// other calls or with the clients running beside it.
Page Get(int port, const std::string& path, bool secure = false) {
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  if (secure) {
    // Certificate checks are off, so the TLS handshake succeeds whoever signed the server's
    // certificate and the test needs no CA file.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "",
                                                             Poco::Net::Context::VERIFY_NONE);
    session = std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", port, context);
  } else {
    session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port);
  }
  session->setTimeout(Poco::Timespan(20, 0));
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  session->sendRequest(request);
  Poco::Net::HTTPResponse response;
  // The stream belongs to the session, so the body has to be copied out before the session ends
  // with this function.
  std::istream& in = session->receiveResponse(response);
  Page page;
  page.status = response.getStatus();
  page.content_type = response.getContentType();
  Poco::StreamCopier::copyToString(in, page.body);
  return page;
}

// Every sample line of a page: "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and the HELP and TYPE lines, which start with '#', hold no sample.
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, because a label value may itself contain spaces:
    // "px_registered_structures 1" gives that name and 1. This relies on lines without a trailing
    // timestamp, which would be taken for the value.
    const size_t space = line.rfind(' ');
    // std::stod throws on text that is no number, which fails the test; a series printed twice
    // keeps its last value.
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// A series not on the page reads as 0, so a difference also works for a counter that first appears
// after the earlier scrape. A 0 from here therefore means either a zero or an absent series.
double Value(const std::map<std::string, double>& samples, const std::string& series) {
  auto it = samples.find(series);
  return it == samples.end() ? 0 : it->second;
}

// pxserver with "/svc" in a folder of its own, on ports the system picks.
struct Server {
  Server() {
    exe = dir.Path() / "pxserver";
    // Running a copy keeps the server's files in this temporary folder; the health test finds
    // Orvex.pxdb there.
    fs::copy_file(PX_SERVER_EXE, exe);
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{exe.string(), "--any-port", "/svc"});
    // The ports are known only from this line, so it must be read before any request. The
    // constructor doesn't judge it; each test asserts on it first.
    running = proc->ReadLine(30000);
    const RunningPorts ports = PortsOfRunningLine(running);
    http = ports.http;
    https = ports.https;
  }
  // A new client for every call, so threads calling this at the same time share no client object.
  OrvexPlexaWSClient Client() const {
    return OrvexPlexaWSClient("http://127.0.0.1:" + std::to_string(http) + "/soap/OrvexPlexaWS",
                              20000);
  }
  // Declared before proc, because members are destroyed in reverse order: the process object goes
  // before the folder it runs in.
  TempDir dir;
  fs::path exe;
  int http = 0, https = 0;
  std::unique_ptr<ChildProcess> proc;
  std::string running;
};

using FeatureServer = SampleFeatureServer;

void Register(Server& s, const std::string& instance, const std::string& url,
              const std::string& structure) {
  // ASSERT_TRUE returns from this helper only; the test is marked failed but its body runs on. It
  // checks that an answer came, not which code it carries. The structure name goes into the XML
  // unescaped.
  ASSERT_TRUE(s.Client().SetFSAvailableStructures(
      test::EncodedRegistration({.id_request = "reg",
                                 .instance = instance,
                                 .type_guid = "{22222222-2222-2222-2222-222222222222}",
                                 .type_name = "",
                                 .url = url,
                                 .structures = "<L><STRUCTURE name=\"" + structure + "\"/></L>"})));
}

TClientRequest Request(const std::string& structure) {
  TClientRequest r;
  // Set before the payloads, since both are encoded with it.
  r.Compression = C::c_Base64;
  r.IDRequest = "m";
  r.StructureName = EncodePayload(structure, r.Compression);
  r.XMLDataPacket = EncodePayload("<order/>", r.Compression);
  return r;
}

// An open prefix: callers append the quoted result and the closing brace, as in result="3"}.
// Series are matched as plain text, so label order and spacing count.
constexpr const char* kRequests = "px_requests_total{operation=\"SetClientRequest\",result=";

TEST(MetricsPage, CountersMoveByExactlyTheRequestsSent) {
  Server s;
  ASSERT_NE(s.running.find("running"), std::string::npos) << s.running;
  FeatureServer fs("echo");
  Register(s, "{11111111-1111-1111-1111-111111111111}", fs.Url(), "Orders");

  const auto before = Samples(Get(s.http, "/metrics").body);
  // kForwarded must divide by the four threads: 12 / 4 gives three requests each, whereas 10 would
  // send only 8 and miss the count checked below.
  constexpr int kForwarded = 12, kUnknown = 3;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kForwarded / 4; ++i) {
        if (s.Client().SetClientRequest(Request("Orders"))) ++answered;
      }
    });
  }
  // Scraped while the requests run: the page stays whole and readable.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(s.http, "/metrics").status, 200);
  // Joined before the next ASSERT, which could return early and destroy a joinable thread, ending
  // the whole process. It also puts every forwarded request before the final scrape.
  for (auto& t : clients) t.join();
  for (int i = 0; i < kUnknown; ++i) ASSERT_TRUE(s.Client().SetClientRequest(Request("Nowhere")));
  ASSERT_TRUE(s.Client().GetStructuresList());
  ASSERT_EQ(answered, kForwarded);

  const Page page = Get(s.http, "/metrics");
  ASSERT_EQ(page.status, 200);
  // A prefix test, so parameters such as a charset may follow.
  EXPECT_EQ(page.content_type.rfind("text/plain; version=0.0.4", 0), 0u) << page.content_type;
  const auto after = Samples(page.body);
  auto delta = [&](const std::string& series) {
    return Value(after, series) - Value(before, series);
  };
  EXPECT_EQ(delta(std::string(kRequests) + "\"data\"}"), kForwarded);
  EXPECT_EQ(delta(std::string(kRequests) + "\"3\"}"), kUnknown);  // no feature server
  EXPECT_EQ(delta("px_requests_total{operation=\"GetStructuresList\",result=\"data\"}"), 1);
  EXPECT_EQ(delta("px_forward_duration_seconds_count{structure=\"Orders\"}"), kForwarded);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count.
  EXPECT_EQ(delta("px_forward_duration_seconds_bucket{structure=\"Orders\",le=\"+Inf\"}"),
            kForwarded);
  // Bounds in their shortest form, as Prometheus' clients print them: a query on le="0.005"
  // finds the bucket.
  for (const char* le : {"0.005", "0.025", "0.1", "2.5", "30"}) {
    EXPECT_NE(page.body.find(std::string("structure=\"Orders\",le=\"") + le + "\"}"),
              std::string::npos)
        << le;
  }
  // Structures nobody serves are never forwarded, so they never become a label.
  EXPECT_EQ(page.body.find("structure=\"Nowhere\""), std::string::npos);
  // Absolute values work here because this server is new and has had one registration with one
  // structure.
  EXPECT_EQ(Value(after, "px_registered_feature_servers"), 1);
  EXPECT_EQ(Value(after, "px_registered_structures"), 1);
  EXPECT_EQ(Value(after, "px_feature_server_evictions_total"), 0);

  // The HTTPS listener serves the same counters.
  const Page secure = Get(s.https, "/metrics", true);
  ASSERT_EQ(secure.status, 200);
  // No client request runs between the two scrapes, so the values must be equal.
  EXPECT_EQ(Value(Samples(secure.body), std::string(kRequests) + "\"data\"}"),
            Value(after, std::string(kRequests) + "\"data\"}"));

  // Prometheus' own parser reads the whole page.
  const fs::path file = s.dir.Path() / "metrics.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before Python
  // opens it.
  std::ofstream(file) << page.body;
  // Debian's interpreter, which has Debian's python3-prometheus-client.
  ProcessOptions options;
  const ProcessResult parsed =
      RunProcess("/usr/bin/python3",
                 {"-c",
                  "import sys\n"
                  "from prometheus_client.parser import text_string_to_metric_families\n"
                  "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                  "    print(f.name, f.type, len(f.samples))\n",
                  file.string()},
                 options);
  // A parse error raises in Python and gives a nonzero exit status.
  ASSERT_EQ(parsed.Status, 0) << parsed.Output;
  // The parser names a counter family without its _total suffix.
  EXPECT_NE(parsed.Output.find("px_requests counter"), std::string::npos) << parsed.Output;
  EXPECT_NE(parsed.Output.find("px_forward_duration_seconds histogram"), std::string::npos)
      << parsed.Output;
}

TEST(MetricsPage, AFailingFeatureServerCountsOneEviction) {
  Server s;
  ASSERT_NE(s.running.find("running"), std::string::npos) << s.running;
  FeatureServer fs("close");
  Register(s, "{33333333-3333-3333-3333-333333333333}", fs.Url(), "Broken");
  // The failed forward still reaches the client as an answer, counted below under result 7.
  ASSERT_TRUE(s.Client().SetClientRequest(Request("Broken")));
  const auto after = Samples(Get(s.http, "/metrics").body);
  EXPECT_EQ(Value(after, "px_feature_server_evictions_total"), 1);
  EXPECT_EQ(Value(after, std::string(kRequests) + "\"7\"}"), 1);
  EXPECT_EQ(Value(after, "px_registered_feature_servers"), 0);
}

TEST(HealthPage, AnswersWhileTheRegistryAnswersAnd503OnceItsFileIsGarbage) {
  Server s;
  ASSERT_NE(s.running.find("running"), std::string::npos) << s.running;
  EXPECT_EQ(Get(s.http, "/healthz").status, 200);
  EXPECT_EQ(Get(s.https, "/healthz", true).status, 200);
  {
    // Overwritten in place: the server's open file now holds no database.
    std::fstream db(s.dir.Path() / "Orvex.pxdb", std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both reading and writing without truncation fails if the file doesn't exist, so
    // a wrong path stops the test here.
    ASSERT_TRUE(db);
    const std::string garbage(8192, '\xAB');
    // Replaces the first 8192 bytes; the end of the block closes the stream and flushes them
    // before /healthz is asked again.
    db.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  EXPECT_EQ(Get(s.http, "/healthz").status, 503);
  EXPECT_EQ(Get(s.https, "/healthz", true).status, 503);
}

}  // namespace
}  // namespace px::test
