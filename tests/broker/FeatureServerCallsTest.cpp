// The calls to one feature server: a bound on those running, a queue for the rest, first
// come first served across event loops, and nothing left behind by a call that gives up or
// is dropped.
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "LoopThread.h"
#include "TestSupport.h"
#include "broker/FeatureServerCalls.h"

namespace px::test {
namespace {

using namespace std::chrono_literals;
using Refusal = FeatureServerCalls::Refusal;

constexpr const char* kKey = "http://127.0.0.1:1/soap";

struct Taken {
  std::shared_ptr<void> slot;
  Refusal why = Refusal::kNone;
};

class FeatureServerCallsTest : public ::testing::Test {
 protected:
  // Starts a Take on loop; its outcome comes through the future.
  std::future<Taken> StartTake(LoopThread& loop, FeatureServerCalls::Bounds bounds) {
    return loop.Start([this, bounds]() -> Awaitable<Taken> {
      Taken t;
      t.slot = co_await calls.Take(kKey, bounds, &t.why);
      co_return t;
    });
  }

  static FeatureServerCalls::Bounds Bounds(int running, std::size_t waiting,
                                           std::chrono::milliseconds wait = 10s) {
    return {running, waiting, wait};
  }

  FeatureServerCalls calls;
  LoopThread first_loop, second_loop;
};

TEST_F(FeatureServerCallsTest, QueuedCallsTakeFreedSlotsInTheirOrderAcrossLoops) {
  const auto bounds = Bounds(1, 8);
  Taken running = StartTake(first_loop, bounds).get();
  ASSERT_TRUE(running.slot);
  // Two calls queue, each on another loop; the first queued is the first served.
  auto queued_first = StartTake(second_loop, bounds);
  ASSERT_TRUE(WaitUntil([&] { return calls.Waiting(kKey) == 1; }));
  auto queued_second = StartTake(first_loop, bounds);
  ASSERT_TRUE(WaitUntil([&] { return calls.Waiting(kKey) == 2; }));
  EXPECT_EQ(queued_first.wait_for(50ms), std::future_status::timeout);

  running.slot.reset();
  Taken next = queued_first.get();
  ASSERT_TRUE(next.slot);
  EXPECT_EQ(queued_second.wait_for(50ms), std::future_status::timeout) << "one slot, one call";
  EXPECT_EQ(calls.Running(kKey), 1);
  EXPECT_EQ(calls.Waiting(kKey), 1u);

  next.slot.reset();
  Taken last = queued_second.get();
  ASSERT_TRUE(last.slot);
  last.slot.reset();
  EXPECT_EQ(calls.Running(kKey), 0);
  EXPECT_EQ(calls.Waiting(kKey), 0u);
}

TEST_F(FeatureServerCallsTest, RefusesPastTheQueueAtOnceAndWhenTheWaitIsOver) {
  struct Case {
    const char* name;
    std::size_t queue;
    std::chrono::milliseconds wait;
    Refusal expected;
    std::chrono::milliseconds refused_after;  // at the soonest
  };
  for (const Case& c : {Case{"queue full", 0, 10s, Refusal::kQueueFull, 0ms},
                        Case{"wait over", 4, 60ms, Refusal::kWaitOver, 60ms}}) {
    SCOPED_TRACE(c.name);
    const auto bounds = Bounds(2, c.queue, c.wait);
    Taken a = StartTake(first_loop, bounds).get();
    Taken b = StartTake(second_loop, bounds).get();
    ASSERT_TRUE(a.slot && b.slot);
    const auto started = std::chrono::steady_clock::now();
    const Taken refused = StartTake(first_loop, bounds).get();
    EXPECT_FALSE(refused.slot);
    EXPECT_EQ(refused.why, c.expected);
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.refused_after);
    EXPECT_EQ(calls.Running(kKey), 2);
    EXPECT_EQ(calls.Waiting(kKey), 0u) << "the refused call left no trace";
  }
  EXPECT_EQ(calls.Running(kKey), 0);
}

TEST_F(FeatureServerCallsTest, NoBoundMeansNoQueue) {
  std::vector<Taken> held;
  for (int i = 0; i < 100; ++i) held.push_back(StartTake(first_loop, Bounds(0, 0)).get());
  for (const Taken& t : held) EXPECT_TRUE(t.slot);
  EXPECT_EQ(calls.Running(kKey), 100);
}

// A call whose listener stops while it waits ends with LoopWorkStopped and leaves the queue;
// a slot handed to a call that is being dropped goes on to the next one.
TEST_F(FeatureServerCallsTest, ADroppedWaitingCallLeavesNothingBehind) {
  const auto bounds = Bounds(1, 8);
  Taken running = StartTake(first_loop, bounds).get();
  boost::asio::cancellation_signal stop;
  auto cancelled = second_loop.Start(
      [this, bounds]() -> Awaitable<Taken> {
        // As a listener's request does: a cancelled wait ends with an error code.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        Taken t;
        t.slot = co_await calls.Take(kKey, bounds, &t.why);
        co_return t;
      },
      stop.slot());
  ASSERT_TRUE(WaitUntil([&] { return calls.Waiting(kKey) == 1; }));
  auto behind = StartTake(first_loop, bounds);
  ASSERT_TRUE(WaitUntil([&] { return calls.Waiting(kKey) == 2; }));

  boost::asio::post(second_loop.Context(),
                    [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_THROW(cancelled.get(), LoopWorkStopped);
  EXPECT_EQ(calls.Waiting(kKey), 1u);
  running.slot.reset();
  Taken next = behind.get();
  EXPECT_TRUE(next.slot) << "the slot went past the dropped call";
  next.slot.reset();
  EXPECT_EQ(calls.Running(kKey), 0);

  // Dropped with its loop: a waiting call's frame goes with the loop and takes its place in
  // the queue with it.
  running = StartTake(first_loop, bounds).get();
  {
    LoopThread doomed;
    auto never = StartTake(doomed, bounds);
    ASSERT_TRUE(WaitUntil([&] { return calls.Waiting(kKey) == 1; }));
  }
  EXPECT_EQ(calls.Waiting(kKey), 0u);
  running.slot.reset();
  EXPECT_EQ(calls.Running(kKey), 0);
}

// Calls to many endpoints (feature servers come and go): each endpoint keeps its own count and
// queue however many others were called before, while their calls run and after they ended.
TEST_F(FeatureServerCallsTest, ManyEndpointsKeepTheirCountsAndQueues) {
  const auto bounds = Bounds(1, 8);
  auto take = [&](const std::string& key) {
    return first_loop
        .Start([this, key, bounds]() -> Awaitable<Taken> {
          Taken t;
          t.slot = co_await calls.Take(key, bounds, &t.why);
          co_return t;
        })
        .get();
  };
  Taken busy = take(kKey);
  auto queued = second_loop.Start([this, bounds]() -> Awaitable<Taken> {
    Taken t;
    t.slot = co_await calls.Take(kKey, bounds, &t.why);
    co_return t;
  });
  ASSERT_TRUE(WaitUntil([&] { return calls.Waiting(kKey) == 1; }));

  auto key = [](int i) { return "http://127.0.0.1:" + std::to_string(2000 + i) + "/soap"; };
  std::vector<Taken> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(take(key(i)));
    ASSERT_TRUE(held.back().slot) << i;
    // Every other call ends at once; the others go on running.
    if (i % 2 == 1) held.back().slot.reset();
  }
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(calls.Running(key(i)), i % 2 == 0 ? 1 : 0) << i;
  EXPECT_EQ(calls.Running(kKey), 1);
  EXPECT_EQ(calls.Waiting(kKey), 1u);

  busy.slot.reset();
  Taken next = queued.get();
  EXPECT_TRUE(next.slot) << "the queued call got the slot of its endpoint";
  next.slot.reset();
  held.clear();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(calls.Running(key(i)), 0) << i;
  EXPECT_EQ(calls.Running(kKey), 0);
}

}  // namespace
}  // namespace px::test
