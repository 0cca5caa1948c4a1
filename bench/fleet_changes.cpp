// bench_fleet_changes: the registry changes of the fleet benchmark (fleet_bench.sh), made
// through one broker and watched at another from outside, as a client sees them.
//
//   bench_fleet_changes propagate URL_A URL_B FS_URL DEAD_URL COUNT
//       COUNT changes through broker A, in turns of four: a registration of an instance that
//       FS_URL serves, a registration of an instance at DEAD_URL (where nothing answers),
//       the removal of the first, the eviction of the second (a request through A for its
//       structure: A's call fails and A removes it before it answers). Right after A's
//       answer, broker B is asked again and again, without a pause, until it shows the change:
//       a request for the structure routed to the echo server (registration) or answered
//       "not available" (removal); for the instances at DEAD_URL, whose every routed request
//       would make B evict them itself, GetStructuresList (B's route table) lists the structure
//       or no longer does. One line per change, then the summary:
//         CHANGE n kind ack_ms seen_ms polls
//         PROPAGATION n=.. median_ms=.. worst_ms=.. first_poll=.. send_median_ms=..
//           send_worst_ms=.. ack_median_ms=.. poll_median_ms=..
//       seen_ms is the time from A's answer until B's first answer that shows the change
//       arrived (so it includes one round trip to B, poll_median_ms); first_poll counts the
//       changes B showed on its first answer; send_* are from the moment the change was sent
//       to A. Exit status 1 when an answer was not the expected one or B never showed a change
//       within 5 s.
//   bench_fleet_changes churn URL FS_URL COUNT [CLIENTS]
//       COUNT changes through one broker from CLIENTS clients at once (default 1), each
//       client registering an instance of its own and removing it again, one after the
//       other:
//         CHURN changes=.. clients=.. seconds=.. per_second=.. ack_median_ms=.. ack_p99_ms=..
//   IDs: the instances are {FLEE7xxx-...} GUIDs numbered from the process id, so runs against
//   one database do not meet.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "codec/PayloadCodec.h"
#include "soap/OrvexPlexaWSClient.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr px::TCompression kEncoding = px::TCompression::c_Base64;
constexpr const char* kPayload = "<order id=\"1\"/>";
constexpr int kCallTimeoutMs = 10000;
constexpr auto kLongestWait = std::chrono::seconds(5);

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string Guid(int run, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "{F1EE7%03X-0000-4000-8000-%012X}", run & 0xFFF, n);
  return text;
}

px::TFeatureServer Registration(const std::string& instance, const std::string& url,
                                const std::string& structure) {
  px::TFeatureServer r;
  r.Compression = kEncoding;
  r.IDRequest = "bench-reg";
  r.InstanceGUID = px::EncodePayload(instance, kEncoding);
  r.FeatureTypeGUID = px::EncodePayload("{F1EE7000-7E9E-4000-8000-000000000001}", kEncoding);
  r.FeatureTypeName = px::EncodePayload("Fleet bench", kEncoding);
  r.URL = px::EncodePayload(url, kEncoding);
  r.StructureNames =
      px::EncodePayload("<LIST><STRUCTURE name=\"" + structure + "\"/></LIST>", kEncoding);
  return r;
}

px::TClientRequest Request(const std::string& structure) {
  px::TClientRequest r;
  r.Compression = kEncoding;
  r.IDRequest = "bench-req";
  r.StructureName = px::EncodePayload(structure, kEncoding);
  r.XMLDataPacket = px::EncodePayload(kPayload, kEncoding);
  return r;
}

std::string Decoded(const px::AnswerPtr& a) {
  return a ? px::DecodePayload(a->XMLDataPacket, a->Compression) : std::string();
}

// The RESULT code of an answer, or -1 when it carries data (or nothing at all).
int Code(const px::AnswerPtr& a) {
  pugi::xml_document doc;
  const std::string text = Decoded(a);
  if (!doc.load_string(text.c_str())) return -1;
  const pugi::xml_node result = doc.child("RESULT");
  return result ? result.attribute("code").as_int() : -1;
}

bool Echoed(const px::AnswerPtr& a) {
  return Decoded(a) == kPayload;
}

bool Lists(const px::AnswerPtr& a, const std::string& structure) {
  pugi::xml_document doc;
  const std::string text = Decoded(a);
  if (!doc.load_string(text.c_str())) return false;
  for (pugi::xml_node s : doc.child("Structures").children("Structure")) {
    if (structure == s.attribute("name").as_string()) return true;
  }
  return false;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_fleet_changes: %s\n", what.c_str());
  std::exit(1);
}

void Expect(const px::AnswerPtr& a, int code, const std::string& what) {
  if (Code(a) == code) return;
  std::string got = "no answer";
  if (a) {
    got = "\"";
    got += Decoded(a);
    got += '"';
  }
  Fail(what + ": expected RESULT code " + std::to_string(code) + ", got " + got);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

int Propagate(const std::string& url_a, const std::string& url_b, const std::string& fs_url,
              const std::string& dead_url, int count) {
  px::OrvexPlexaWSClient a(url_a, kCallTimeoutMs);
  px::OrvexPlexaWSClient b(url_b, kCallTimeoutMs);
  const int run = static_cast<int>(::getpid());
  std::vector<double> seen, since_send, acks, polls_ms;
  int first_poll = 0;
  std::string live, live_structure, dead, dead_structure;

  for (int n = 0; n < count; ++n) {
    const int step = n % 4;
    const char* kind = step < 2 ? "registration" : step == 2 ? "removal" : "eviction";
    const auto sent = Clock::now();
    // shown: whether B's answer shows the change; listed: poll B's list instead of routing.
    bool listed = false;
    std::function<bool(const px::AnswerPtr&)> shown;
    std::string structure;
    if (step == 0) {
      live = Guid(run, n);
      live_structure = "FLEET_" + std::to_string(n);
      structure = live_structure;
      Expect(a.SetFSAvailableStructures(Registration(live, fs_url, structure)), 0,
             "registration at A");
      shown = Echoed;
    } else if (step == 1) {
      dead = Guid(run, n);
      dead_structure = "FLEET_" + std::to_string(n);
      structure = dead_structure;
      Expect(a.SetFSAvailableStructures(Registration(dead, dead_url, structure)), 0,
             "registration at A");
      listed = true;
      shown = [&](const px::AnswerPtr& answer) { return Lists(answer, dead_structure); };
    } else if (step == 2) {
      structure = live_structure;
      Expect(a.RemoveFS(live), 0, "removal at A");
      shown = [](const px::AnswerPtr& answer) { return Code(answer) == 3; };
    } else {
      structure = dead_structure;
      // The call to DEAD_URL fails: A answers 7 once it has removed the instance.
      Expect(a.SetClientRequest(Request(structure)), 7, "eviction at A");
      listed = true;
      shown = [&](const px::AnswerPtr& answer) { return !Lists(answer, dead_structure); };
    }
    const auto acknowledged = Clock::now();
    int polls = 0;
    for (;;) {
      const auto asked = Clock::now();
      const px::AnswerPtr answer =
          listed ? b.GetStructuresList() : b.SetClientRequest(Request(structure));
      const auto answered = Clock::now();
      ++polls;
      polls_ms.push_back(Ms(answered - asked));
      if (shown(answer)) {
        seen.push_back(Ms(answered - acknowledged));
        since_send.push_back(Ms(answered - sent));
        acks.push_back(Ms(acknowledged - sent));
        if (polls == 1) ++first_poll;
        std::printf("CHANGE %d %s %.3f %.3f %d\n", n + 1, kind, acks.back(), seen.back(), polls);
        break;
      }
      if (answered - acknowledged > kLongestWait) {
        Fail(std::string("broker B did not show the ") + kind + " of " + structure +
             " within 5 s; its last answer: \"" + Decoded(answer) + "\"");
      }
    }
  }
  std::printf(
      "PROPAGATION n=%d median_ms=%.3f worst_ms=%.3f first_poll=%d send_median_ms=%.3f "
      "send_worst_ms=%.3f ack_median_ms=%.3f poll_median_ms=%.3f\n",
      count, Percentile(seen, 0.5), Percentile(seen, 1), first_poll, Percentile(since_send, 0.5),
      Percentile(since_send, 1), Percentile(acks, 0.5), Percentile(polls_ms, 0.5));
  return 0;
}

int Churn(const std::string& url, const std::string& fs_url, int count, int clients) {
  const int run = static_cast<int>(::getpid());
  std::atomic<int> next{0};
  std::mutex mutex;
  std::vector<double> acks;
  std::string failure;
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        px::OrvexPlexaWSClient broker(url, kCallTimeoutMs);
        std::vector<double> mine;
        // Each turn is two changes: the registration and the removal of one instance.
        for (int n = next.fetch_add(2); n < count; n = next.fetch_add(2)) {
          const std::string guid = Guid(run, n);
          auto sent = Clock::now();
          Expect(broker.SetFSAvailableStructures(
                     Registration(guid, fs_url, "CHURN_" + std::to_string(c))),
                 0, "registration");
          auto done = Clock::now();
          mine.push_back(Ms(done - sent));
          Expect(broker.RemoveFS(guid), 0, "removal");
          mine.push_back(Ms(Clock::now() - done));
        }
        std::lock_guard<std::mutex> lock(mutex);
        acks.insert(acks.end(), mine.begin(), mine.end());
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex);
        failure = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  if (!failure.empty()) Fail(failure);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "CHURN changes=%zu clients=%d seconds=%.3f per_second=%.1f ack_median_ms=%.3f "
      "ack_p99_ms=%.3f\n",
      acks.size(), clients, seconds, static_cast<double>(acks.size()) / seconds,
      Percentile(acks, 0.5), Percentile(acks, 0.99));
  return 0;
}

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s propagate URL_A URL_B FS_URL DEAD_URL COUNT\n"
               "       %s churn URL FS_URL COUNT [CLIENTS]\n",
               self, self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 6 && args[0] == "propagate") {
      const int count = std::atoi(args[5].c_str());
      if (count < 1) return Usage(argv[0]);
      return Propagate(args[1], args[2], args[3], args[4], count);
    }
    if ((args.size() == 4 || args.size() == 5) && args[0] == "churn") {
      const int count = std::atoi(args[3].c_str());
      const int clients = args.size() == 5 ? std::atoi(args[4].c_str()) : 1;
      if (count < 1 || clients < 1) return Usage(argv[0]);
      return Churn(args[1], args[2], count, clients);
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return Usage(argv[0]);
}
