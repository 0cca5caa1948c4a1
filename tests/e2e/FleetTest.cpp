// Several real pxserver processes on one PostgreSQL registry (a cluster of the test
// program's own), with sample feature servers as processes: what one broker is told, every
// broker routes by; a broker killed in a storm leaves the registry whole; the database
// restarted under load; and the sample nginx configuration in front of two brokers.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <thread>

#include "PostgresCluster.h"
#include "Registrations.h"
#include "SampleFeatureServer.h"
#include "TestSupport.h"
#include "codec/PayloadCodec.h"
#include "codec/Utf16.h"
#include "soap/OrvexPlexaWSClient.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using C = TCompression;
using Rows = std::vector<std::vector<std::string>>;

// One broker of the fleet: its home folder, its settings, its process, on ports the system
// picks.
class FleetBroker {
 public:
  // extra: more lines of section PX; with_https: the TLS listener runs too.
  FleetBroker(const std::string& db_url, const std::string& own_guid, const std::string& extra = "",
              bool with_https = false)
      : guid(own_guid) {
    std::ofstream(dir.Path() / "pxserver.ini")
        << "[PX]\ni_guid=" << own_guid << "\n"
        << extra << "[PX_CONNECTION]\nSSL_port=" << (with_https ? "7008" : "-1")
        << "\ndb_url=" << db_url << "\nreceive_timeout(s)=5\n";
    Start();
  }
  void Start() {
    proc = std::make_unique<ChildProcess>(std::vector<std::string>{
        PX_SERVER_EXE, "/svc", "--any-port", "--home", dir.Path().string()});
    running = proc->ReadLine(30000);
    const RunningPorts ports = PortsOfRunningLine(running);
    http = ports.http;
    https = ports.https;
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(http) + "/soap/OrvexPlexaWS";
  }
  OrvexPlexaWSClient Client() const { return OrvexPlexaWSClient(Url(), 10000); }
  std::string Log() const { return LogFilesText(dir.Path() / "Logs"); }

  TempDir dir;
  std::string guid;
  int http = 0, https = 0;
  std::unique_ptr<ChildProcess> proc;
  std::string running;
};

using FeatureServer = SampleFeatureServer;

TFeatureServer Registration(const std::string& instance, const std::string& url,
                            const std::vector<std::string>& structures) {
  return test::EncodedRegistration({.id_request = "reg-" + instance,
                                    .instance = instance,
                                    .type_guid = "{FLEET-TYPE}",
                                    .type_name = "fleet type",
                                    .url = url,
                                    .structures = test::StructureList(structures)});
}

TClientRequest Request(const std::string& structure) {
  TClientRequest r;
  r.Compression = C::c_Base64;
  r.IDRequest = "req";
  r.StructureName = EncodePayload(structure, r.Compression);
  r.XMLDataPacket = EncodePayload("<order id=\"1\"/>", r.Compression);
  return r;
}

// The RESULT code of an answer; -1 for data (or no answer at all: see Data).
int Code(const AnswerPtr& a) {
  pugi::xml_document doc;
  if (!a || !doc.load_string(DecodePayload(a->XMLDataPacket, a->Compression).c_str())) return -1;
  return doc.child("RESULT") ? doc.child("RESULT").attribute("code").as_int() : -1;
}

bool Data(const AnswerPtr& a) {
  return a && Code(a) == -1 &&
         DecodePayload(a->XMLDataPacket, a->Compression) == "<order id=\"1\"/>";
}

// What a broker answers for a structure now: "data", or the RESULT code.
std::string Routed(const FleetBroker& b, const std::string& structure) {
  try {
    const AnswerPtr a = b.Client().SetClientRequest(Request(structure));
    return Data(a) ? "data" : std::to_string(Code(a));
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

std::string Decoded(const AnswerPtr& a) {
  return a ? DecodePayload(a->XMLDataPacket, a->Compression) : "";
}

int HealthStatus(const FleetBroker& b) {
  Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(b.http));
  Poco::Net::HTTPRequest get("GET", "/healthz");
  session.sendRequest(get);
  Poco::Net::HTTPResponse response;
  session.receiveResponse(response).ignore(1 << 20);
  return response.getStatus();
}

class Fleet : public PostgresTest {
 protected:
  std::unique_ptr<FleetBroker> NewBroker(const std::string& guid, const std::string& extra = "",
                                         bool with_https = false) {
    auto b = std::make_unique<FleetBroker>(Uri(), guid, extra, with_https);
    EXPECT_NE(b->running.find("pxserver: running"), std::string::npos) << b->running;
    return b;
  }
};

// Register at A, route through B and C; evict at C, gone at A and B; remove at B, gone at A
// and C. The lists every broker answers are the registry's, and each broker keeps its own
// structure row under its own GUID.
TEST_F(Fleet, WhatOneBrokerIsToldEveryBrokerRoutesBy) {
  auto a = NewBroker("{A0000000-0000-4000-8000-00000000000A}");
  auto b = NewBroker("{B0000000-0000-4000-8000-00000000000B}");
  auto c = NewBroker("{C0000000-0000-4000-8000-00000000000C}");
  auto fs1 = std::make_unique<FeatureServer>();
  FeatureServer fs2;

  ASSERT_EQ(Code(a->Client().SetFSAvailableStructures(
                Registration("{F1}", fs1->Url(), {"Orders", "Stock"}))),
            0);
  EXPECT_EQ(Routed(*a, "orders"), "data") << "at once through the broker that was told";
  EXPECT_TRUE(WaitUntil([&] { return Routed(*b, "ORDERS") == "data"; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return Routed(*c, "Stock") == "data"; }, 5s));
  ASSERT_EQ(
      Code(c->Client().SetFSAvailableStructures(Registration("{F1}", fs2.Url(), {"Elsewhere"}))), 2)
      << "registered through A, known to C";
  for (const FleetBroker* x : {a.get(), b.get(), c.get()}) {
    EXPECT_NE(Decoded(x->Client().GetStructuresList()).find("name=\"Stock\""), std::string::npos);
    // PX_FEATURE_SERVERS_LIST: the shared rows, the same through every broker.
    EXPECT_NE(Decoded(x->Client().SetClientRequest(Request("PX_FEATURE_SERVERS_LIST")))
                  .find("FS_GUID=\"{F1}\""),
              std::string::npos);
  }
  EXPECT_EQ(Query("select GUID from FS_STRUCTURE where NAME = 'PX_FEATURE_SERVERS_LIST' order by "
                  "GUID"),
            (Rows{{a->guid}, {b->guid}, {c->guid}}));
  EXPECT_EQ(Code(b->Client().RemoveFS(b->guid)), 6) << "a broker's own row goes only with it";

  // Evicted at C: its feature server is gone, so C's call fails and C removes it.
  fs1.reset();
  EXPECT_EQ(Routed(*c, "Orders"), "7");
  EXPECT_EQ(Routed(*c, "Orders"), "3");
  EXPECT_TRUE(WaitUntil([&] { return Routed(*a, "Orders") == "3"; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return Routed(*b, "Stock") == "3"; }, 5s));

  // Removed at B.
  ASSERT_EQ(Code(a->Client().SetFSAvailableStructures(Registration("{F2}", fs2.Url(), {"Late"}))),
            0);
  EXPECT_TRUE(WaitUntil([&] { return Routed(*b, "Late") == "data"; }, 5s));
  ASSERT_EQ(Code(b->Client().RemoveFS("{F2}")), 0);
  EXPECT_EQ(Routed(*b, "Late"), "3");
  EXPECT_TRUE(WaitUntil([&] { return Routed(*a, "Late") == "3"; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return Routed(*c, "Late") == "3"; }, 5s));
  EXPECT_EQ(Query("select count(*) from FS_ADRESS"), (Rows{{"0"}}));
  EXPECT_EQ(Query("select count(*) from FS_TYPE"), (Rows{{"0"}}));
}

TEST_F(Fleet, OverlappingRegistrationsAtTwoBrokersAreAcceptedOnce) {
  auto a = NewBroker("{A0000000-0000-4000-8000-00000000000A}");
  auto b = NewBroker("{B0000000-0000-4000-8000-00000000000B}");
  constexpr int kInstances = 30;
  std::map<int, std::vector<int>> codes;
  std::mutex mutex;
  std::barrier both(2);
  auto run = [&](const FleetBroker& broker) {
    auto client = broker.Client();
    for (int i = 0; i < kInstances; ++i) {
      both.arrive_and_wait();
      int code = -2;
      try {
        code = Code(client.SetFSAvailableStructures(Registration(
            "{O" + std::to_string(i) + "}", "http://127.0.0.1:9/soap/IStructuresInfo", {"S"})));
      } catch (const std::exception&) {
      }
      std::lock_guard<std::mutex> lock(mutex);
      codes[i].push_back(code);
    }
  };
  std::thread ta([&] { run(*a); }), tb([&] { run(*b); });
  ta.join();
  tb.join();
  for (auto& [i, got] : codes) {
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 2})) << "instance " << i;
  }
  EXPECT_EQ(Query("select count(*), count(distinct GUID) from FS_ADRESS"),
            (Rows{{std::to_string(kInstances), std::to_string(kInstances)}}));
}

// A broker killed with SIGKILL in a registration and removal storm through two brokers:
// no half-written instance, every acknowledged registration there, every acknowledged
// removal gone; and the broker that lives on routes by the same rows.
TEST_F(Fleet, ABrokerKilledInAStormLeavesTheRegistryWhole) {
  auto a = NewBroker("{A0000000-0000-4000-8000-00000000000A}");
  auto b = NewBroker("{B0000000-0000-4000-8000-00000000000B}");
  std::mutex mutex;
  std::set<std::string> registered, removed, sent;
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      auto client = (t % 2 ? *b : *a).Client();
      for (int i = 0; !stop.load(); ++i) {
        const std::string instance = "{K" + std::to_string(t) + "-" + std::to_string(i) + "}";
        {
          std::lock_guard<std::mutex> lock(mutex);
          sent.insert(instance);
        }
        try {
          if (Code(client.SetFSAvailableStructures(Registration(
                  instance, "http://127.0.0.1:9/soap/IStructuresInfo", {"S1" + instance, "S2"}))) !=
              0)
            continue;
          ++acknowledged;
          if (i % 2 == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            registered.insert(instance);
            continue;
          }
          if (Code(client.RemoveFS(instance)) == 0) {
            ++acknowledged;
            std::lock_guard<std::mutex> lock(mutex);
            removed.insert(instance);
          }
        } catch (const std::exception&) {
          if (t % 2 == 0) return;  // A is gone
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return acknowledged.load() >= 40; }, 20s));
  a->proc->Signal(SIGKILL);
  a->proc->Wait();
  const int at_kill = acknowledged.load();
  EXPECT_TRUE(WaitUntil([&] { return acknowledged.load() >= at_kill + 10; }, 20s)) << "B goes on";
  stop = true;
  for (auto& c : clients) c.join();

  EXPECT_EQ(Query("select GUID from FS_STRUCTURE where GUID not in (select GUID from FS_ADRESS) "
                  "and NAME <> 'PX_FEATURE_SERVERS_LIST'"),
            Rows{});
  EXPECT_EQ(Query("select A.GUID, count(S.NAME) from FS_ADRESS A left join FS_STRUCTURE S on "
                  "S.GUID = A.GUID group by A.GUID having count(S.NAME) <> 2"),
            Rows{});
  EXPECT_EQ(Query("select GUID from FS_ADRESS where TYPE_GUID not in (select GUID from FS_TYPE)"),
            Rows{});
  std::set<std::string> present;
  for (const auto& row : Query("select GUID from FS_ADRESS")) present.insert(row[0]);
  for (const auto& i : registered) EXPECT_TRUE(present.count(i)) << i;
  for (const auto& i : removed) EXPECT_FALSE(present.count(i)) << i;
  for (const auto& i : present) EXPECT_TRUE(sent.count(i)) << i;
  // B's table is the registry's: the one structure every instance has routes nowhere else.
  std::string names;
  for (const auto& row : Query("select distinct NAME from FS_STRUCTURE order by NAME"))
    names += "<Structure name=\"" + row[0] + "\"/>";
  EXPECT_TRUE(WaitUntil([&] {
    const std::string list = Decoded(b->Client().GetStructuresList());
    return list.find(names) != std::string::npos;
  }));
}

// The database stopped while clients keep asking through two brokers: every request is
// still routed, registrations answer code 8 with the error logged and /healthz says 503;
// once it is back, both brokers are healthy and a registration through one routes through
// the other.
TEST_F(Fleet, TheDatabaseRestartedUnderLoad) {
  auto a = NewBroker("{A0000000-0000-4000-8000-00000000000A}");
  auto b = NewBroker("{B0000000-0000-4000-8000-00000000000B}");
  FeatureServer fs;
  ASSERT_EQ(Code(a->Client().SetFSAvailableStructures(Registration("{F1}", fs.Url(), {"Orders"}))),
            0);
  ASSERT_TRUE(WaitUntil([&] { return Routed(*b, "Orders") == "data"; }, 5s));

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> load;
  for (const FleetBroker* x : {a.get(), b.get()}) {
    load.emplace_back([&, x] {
      while (!stop.load()) {
        const std::string got = Routed(*x, "Orders");
        if (got == "data") {
          ++answered;
        } else {
          std::lock_guard<std::mutex> lock(mutex);
          wrong.push_back(got);
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return answered.load() > 20; }));
  Cluster().Stop();
  EXPECT_TRUE(WaitUntil([&] { return HealthStatus(*a) == 503 && HealthStatus(*b) == 503; }));
  const int at_stop = answered.load();
  EXPECT_EQ(Code(a->Client().SetFSAvailableStructures(Registration("{F2}", fs.Url(), {"New"}))), 8);
  EXPECT_TRUE(WaitUntil([&] { return answered.load() > at_stop + 50; }))
      << "routing goes on from memory";
  Cluster().Start();
  EXPECT_TRUE(WaitUntil([&] { return HealthStatus(*a) == 200 && HealthStatus(*b) == 200; }));
  EXPECT_EQ(Code(a->Client().SetFSAvailableStructures(Registration("{F2}", fs.Url(), {"New"}))), 0);
  EXPECT_TRUE(WaitUntil([&] { return Routed(*b, "New") == "data"; }, 5s));
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(wrong, std::vector<std::string>{}) << "no request failed while the database was away";
  // The log is written behind the requests.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string log = a->Log();
    return log.find("> Action: Set FS avaliable structures. Request(reg-{F2})") !=
               std::string::npos &&
           log.find("answers again; the route table was read anew") != std::string::npos;
  })) << a->Log();
}

// The sample nginx configuration in front of two brokers (the third upstream left out):
// both of nginx's listeners answer from either broker, and a broker stopped with SIGTERM
// while clients keep calling costs no request: nginx sends what it could not send to the
// broker that stops to the other one, and what it had sent is answered.
TEST_F(Fleet, BehindTheSampleNginxConfigurationAStoppingBrokerCostsNoRequest) {
  TempDir site;
  fs::permissions(site.Path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const std::string certs = site / "certs";
  fs::create_directory(certs);
  // The first broker makes the certificates both use; the second finds them.
  std::map<std::string, int> ports;
  auto start = [&](const std::string& guid, const std::string& name) {
    auto b = NewBroker(guid, "certificate_path=" + certs + "/\n", true);
    ports[name + "_http"] = b->http;
    ports[name + "_https"] = b->https;
    return b;
  };
  auto a = start("{A0000000-0000-4000-8000-00000000000A}", "a");
  auto b = start("{B0000000-0000-4000-8000-00000000000B}", "b");
  FeatureServer fs;
  ASSERT_EQ(Code(a->Client().SetFSAvailableStructures(Registration("{F1}", fs.Url(), {"Orders"}))),
            0);
  ASSERT_TRUE(WaitUntil([&] { return Routed(*b, "Orders") == "data"; }, 5s));

  std::string conf = ReadFile(PX_NGINX_SAMPLE);
  const int front_http = ClosedPort(), front_https = ClosedPort();
  const std::vector<std::pair<std::string, std::string>> ports_of = {
      {"127.0.0.1:7107", "127.0.0.1:" + std::to_string(ports["a_http"])},
      {"127.0.0.1:7108", "127.0.0.1:" + std::to_string(ports["a_https"])},
      {"127.0.0.1:7207", "127.0.0.1:" + std::to_string(ports["b_http"])},
      {"127.0.0.1:7208", "127.0.0.1:" + std::to_string(ports["b_https"])},
      {"listen 127.0.0.1:7007", "listen 127.0.0.1:" + std::to_string(front_http)},
      {"listen 127.0.0.1:7008", "listen 127.0.0.1:" + std::to_string(front_https)}};
  for (const auto& [from, to] : ports_of) {
    const auto at = conf.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    conf.replace(at, from.size(), to);
  }
  conf = std::regex_replace(conf, std::regex(".*127\\.0\\.0\\.1:73[0-9]{2}.*\n"), "");
  std::ofstream(site / "nginx.conf") << conf;
  const std::string nginx = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  ChildProcess front({nginx, "-p", site.Path().string(), "-c", site / "nginx.conf", "-e", "stderr",
                      "-g", "daemon off;"});
  const std::string front_url =
      "http://127.0.0.1:" + std::to_string(front_http) + "/soap/OrvexPlexaWS";
  ASSERT_TRUE(WaitUntil([&] {
    try {
      return Data(OrvexPlexaWSClient(front_url, 2000).SetClientRequest(Request("Orders")));
    } catch (const std::exception&) {
      return false;
    }
  })) << "nginx answers";
  OrvexPlexaWSClient tls("https://localhost:" + std::to_string(front_https) + "/soap/OrvexPlexaWS",
                         10000, certs + "/ca.cer");
  EXPECT_TRUE(Data(tls.SetClientRequest(Request("Orders"))));
  EXPECT_NE(Decoded(tls.GetStructuresList()).find("name=\"Orders\""), std::string::npos);

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      OrvexPlexaWSClient client(front_url, 10000);
      while (!stop.load()) {
        std::string got;
        try {
          const AnswerPtr answer = client.SetClientRequest(Request("Orders"));
          got = Data(answer) ? "data" : std::to_string(Code(answer));
        } catch (const std::exception& e) {
          got = e.what();
        }
        if (got == "data") {
          ++answered;
        } else {
          std::lock_guard<std::mutex> lock(mutex);
          wrong.push_back(got);
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return answered.load() > 200; }));
  ASSERT_TRUE(b->proc->Signal(SIGTERM));
  EXPECT_EQ(b->proc->Wait(), 0);
  const int at_stop = answered.load();
  EXPECT_TRUE(WaitUntil([&] { return answered.load() > at_stop + 200; })) << "A serves on";
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
}  // namespace px::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new px::test::PostgresEnvironment);
  return RUN_ALL_TESTS();
}
