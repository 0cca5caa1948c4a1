// Transport cost of the feature-server client: one request envelope (about 1 KiB of data) is
// posted over and over to a feature server, through one SoapHttpClient, from one or more
// threads, each an event loop of its own that makes its exchanges one after another (as a
// listener's loop does, keeping its connection). Run it under `perf stat` or `strace -c -f`
// against build/bin/px_sample_fs to see the CPU time and system calls per exchange.
//   bench_client_exchange URL [exchanges per thread] [threads]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "soap/Contract.h"
#include "soap/SoapClient.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace {

// count exchanges in a row on the calling loop; the status of the first that is not 200, or
// 200.
px::Awaitable<int> Exchanges(px::SoapHttpClient& http, const std::string& url,
                             const std::string& body, int count, px::CallTimeouts t) {
  for (int i = 0; i < count; ++i) {
    const px::HttpReply reply = co_await http.Exchange(url, "POST", body, px::kStructuresAction, t);
    if (reply.Status != 200) co_return reply.Status;
  }
  co_return 200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [exchanges per thread] [threads]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;

  px::TClientRequest request;
  request.StructureName = "S";
  request.XMLDataPacket = std::string(1024, 'A');
  request.IDRequest = "bench";
  px::SoapMessageWriter writer("Structures", px::kStructuresInfoNamespace);
  writer.AddRecord("ClientRequest", &request);
  const std::string body = writer.Finish();

  px::SoapHttpClient http;
  const px::CallTimeouts t{std::chrono::seconds(5), std::chrono::seconds(5),
                           std::chrono::seconds(5)};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      px::BlockingLoop loop;
      int status = 0;
      try {
        status = loop.Run(Exchanges(http, url, body, count, t));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::exit(1);
      }
      if (status != 200) {
        std::fprintf(stderr, "HTTP %d\n", status);
        std::exit(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double total = static_cast<double>(count) * threads;
  std::printf("%d thread(s), %.0f exchanges in %.3f s: %.1f us each (wall), %.0f per second\n",
              threads, total, seconds, seconds * 1e6 / total, total / seconds);
  return 0;
}
