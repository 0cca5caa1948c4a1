// What a request pays to take the registry, the client or the route table when every loop
// takes it at once: a std::atomic<std::shared_ptr> (a lock and a reference count that all
// loops write) against LoopShared (a handle per loop). Run with as many threads as a machine
// has loops: e.g. taskset -c 0,1 bench_loop_shared.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "util/LoopShared.h"

namespace {

struct Value {
  std::string text = "a registry";
};

std::atomic<std::shared_ptr<Value>> gAtomic{std::make_shared<Value>()};
px::LoopShared<Value> gLoopShared{std::make_shared<Value>()};

void AtomicSharedPtr(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<Value> taken = gAtomic.load();
    benchmark::DoNotOptimize(taken->text.size());
  }
}
BENCHMARK(AtomicSharedPtr)->ThreadRange(1, 2)->UseRealTime();

// The route tables' way before: a reader's lock around a copy of the pointer.
std::shared_mutex gLock;
std::shared_ptr<Value> gLocked = std::make_shared<Value>();

void ReadLockedSharedPtr(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<Value> taken;
    {
      std::shared_lock<std::shared_mutex> lock(gLock);
      taken = gLocked;
    }
    benchmark::DoNotOptimize(taken->text.size());
  }
}
BENCHMARK(ReadLockedSharedPtr)->ThreadRange(1, 2)->UseRealTime();

void LoopSharedHandle(benchmark::State& state) {
  thread_local const px::LoopThreadMark mark;
  for (auto _ : state) {
    std::shared_ptr<Value> taken = gLoopShared.Load();
    benchmark::DoNotOptimize(taken->text.size());
  }
}
BENCHMARK(LoopSharedHandle)->ThreadRange(1, 2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
