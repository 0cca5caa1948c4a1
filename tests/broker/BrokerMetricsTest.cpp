#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker/Metrics.h"

namespace px {
namespace {

using Operation = BrokerMetrics::Operation;

// The value of one series on the page; -1 when the page has no such line.
long long Series(const std::string& page, const std::string& series) {
  const std::regex line("(^|\n)" + std::regex_replace(series, std::regex(R"([{}.+"])"), R"(\$&)") +
                        " ([0-9.e+]+)\n");
  std::smatch m;
  if (!std::regex_search(page, m, line)) return -1;
  return static_cast<long long>(std::stod(m[2]));
}

// More threads than the counters have copies, all counting at once: every count arrives, on
// the readers and on the page.
TEST(BrokerMetrics, CountsOfManyThreadsAddUpExactly) {
  BrokerMetrics metrics;
  constexpr int kThreads = 10, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kEach; ++i) {
        metrics.CountRequest(Operation::kSetClientRequest, BrokerMetrics::kResultData);
        metrics.ObserveForward("S" + std::to_string(t % 3), std::chrono::milliseconds(i % 40));
      }
    });
  }
  // Read while they count: the page stays whole.
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(metrics.Render().find("px_requests_total"), std::string::npos);
  for (auto& th : threads) th.join();

  EXPECT_EQ(metrics.Requests(Operation::kSetClientRequest, BrokerMetrics::kResultData),
            static_cast<std::uint64_t>(kThreads * kEach));
  const std::string page = metrics.Render();
  EXPECT_EQ(Series(page, "px_requests_total{operation=\"SetClientRequest\",result=\"data\"}"),
            kThreads * kEach);
  long long total = 0;
  for (int s = 0; s < 3; ++s) {
    const std::string name = "S" + std::to_string(s);
    const int threads_of_it = (kThreads + 2 - s) / 3;  // t % 3 == s
    const long long count =
        Series(page, "px_forward_duration_seconds_count{structure=\"" + name + "\"}");
    EXPECT_EQ(count, threads_of_it * kEach) << name;
    EXPECT_EQ(
        Series(page, "px_forward_duration_seconds_bucket{structure=\"" + name + "\",le=\"+Inf\"}"),
        count);
    // 0..39 ms: the calls of each thread below 5 ms are 0..5 of every 40.
    EXPECT_EQ(
        Series(page, "px_forward_duration_seconds_bucket{structure=\"" + name + "\",le=\"0.005\"}"),
        threads_of_it * kEach / 40 * 6)
        << name;
    total += count;
  }
  EXPECT_EQ(total, kThreads * kEach);
  EXPECT_EQ(metrics.TrackedStructures(), 3u);
}

TEST(BrokerMetrics, StructuresPastTheCapShareTheLabelOther) {
  BrokerMetrics metrics(2);
  for (const char* name : {"a", "b", "c", "d", "a", "c"}) {
    metrics.ObserveForward(name, std::chrono::milliseconds(1));
  }
  EXPECT_EQ(metrics.TrackedStructures(), 2u);
  const std::string page = metrics.Render();
  EXPECT_EQ(Series(page, "px_forward_duration_seconds_count{structure=\"a\"}"), 2);
  EXPECT_EQ(Series(page, "px_forward_duration_seconds_count{structure=\"b\"}"), 1);
  EXPECT_EQ(Series(page, "px_forward_duration_seconds_count{structure=\"other\"}"), 3);
  EXPECT_EQ(Series(page, "px_forward_duration_seconds_count{structure=\"c\"}"), -1);
}

}  // namespace
}  // namespace px
