// The real pxserver under a connection flood: a thousand idle keep-alive clients and three
// hundred clients that never finish their request head. A new client must still be answered
// at once, and SIGTERM must still end the process promptly while the flood goes on.
//
// The broker starts with the common default of 1024 open files as its soft limit (through
// prlimit), so the flood also shows that it raises the limit itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RawHttpClient.h"
#include "TestSupport.h"
#include "soap/OrvexPlexaWSClient.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kIdleClients = 1000;
constexpr int kSlowClients = 300;

TEST(Flood, IdleAndSlowClientsStopNeitherANewClientNorTheService) {
  OpenFileLimit files;
  const rlim_t needed = 2 * (kIdleClients + kSlowClients) + 200;
  if (files.Current() < needed) GTEST_SKIP() << "too few file descriptors: " << files.Current();

  TempDir dir;
  const fs::path exe = dir.Path() / "pxserver";
  fs::copy_file(PX_SERVER_EXE, exe);
  std::ofstream(dir.Path() / "pxserver.ini") << "[PX_CONNECTION]\nSSL_port=-1\n";
  ChildProcess broker({"/usr/bin/prlimit", "--nofile=1024:" + std::to_string(files.Current()),
                       exe.string(), "--any-port", "/svc"});
  const int port = PortsOfRunningLine(broker.ReadLine(30000)).http;
  ASSERT_GT(port, 0);

  // Idle clients: each is served once, then keeps its connection open and says nothing.
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  for (int i = 0; i < kIdleClients; ++i) {
    idle.push_back(std::make_unique<RawHttpClient>(port));
    ASSERT_TRUE(idle.back()->Send("GET /healthz HTTP/1.1\r\nHost: flood\r\n\r\n"));
    ASSERT_EQ(idle.back()->ReadAnswer(10s).status, 200) << "idle client " << i;
  }
  // Slow clients: a request head that never ends, a header line now and then.
  std::vector<std::unique_ptr<RawHttpClient>> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<RawHttpClient>(port));
    ASSERT_TRUE(slow.back()->Send("POST /soap/OrvexPlexaWS HTTP/1.1\r\nHost: flood\r\n"));
  }
  // Joined on every way out of the test, a failed call's exception included.
  std::jthread trickle([&](std::stop_token flooding) {
    for (int n = 0; !flooding.stop_requested(); ++n) {
      for (auto& c : slow) c->Send("X-Slow-" + std::to_string(n) + ": 1\r\n");
      for (int i = 0; i < 5 && !flooding.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // A newcomer is answered within a second, its call made through the whole SOAP path.
  const auto asked = std::chrono::steady_clock::now();
  OrvexPlexaWSClient client("http://127.0.0.1:" + std::to_string(port) + "/soap/OrvexPlexaWS",
                            5000);
  AnswerPtr list;
  EXPECT_NO_THROW(list = client.GetStructuresList());
  const auto answered_in = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(list);
  EXPECT_LT(answered_in, 1s) << std::chrono::duration<double>(answered_in).count() << " s";

  // SIGTERM ends the service within five seconds, with a clean exit, flood or not.
  const auto stopping = std::chrono::steady_clock::now();
  broker.Stop();
  const int status = broker.Wait();
  const auto stopped_in = std::chrono::steady_clock::now() - stopping;
  trickle.request_stop();
  EXPECT_EQ(status, 0) << "-1: it had to be killed";
  EXPECT_LT(stopped_in, 5s) << std::chrono::duration<double>(stopped_in).count() << " s";
  // Every connection of the flood was closed by the broker on its way out.
  int closed = 0;
  for (auto& c : idle) closed += c->ClosedWithin(1s);
  EXPECT_EQ(closed, kIdleClients);
}

}  // namespace
}  // namespace px::test
