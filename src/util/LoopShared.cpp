#include "util/LoopShared.h"

#include <atomic>
#include <cstdint>

namespace px {

namespace {

thread_local int tLoopMarks = 0;
// What the thread's mark clears when it goes: the handles of each kind of LoopShared. Plain
// memory, which no destructor at the thread's end takes away before the mark's.
constexpr int kMostClears = 32;
thread_local void (*tClears[kMostClears])() = {};
thread_local int tClearCount = 0;

std::atomic<std::uint64_t> gNextVersion{1};

}  // namespace

LoopThreadMark::LoopThreadMark() {
  ++tLoopMarks;
}

LoopThreadMark::~LoopThreadMark() {
  if (--tLoopMarks > 0) return;
  for (int i = 0; i < tClearCount; ++i) tClears[i]();
}

bool LoopThreadMark::OnLoopThread() {
  return tLoopMarks > 0;
}

std::uint64_t NextLoopSharedVersion() {
  return gNextVersion.fetch_add(1, std::memory_order_relaxed);
}

bool ClearWithLoopThreadMark(void (*clear)()) {
  if (tClearCount == kMostClears) return false;
  tClears[tClearCount++] = clear;
  return true;
}

void ForgetLoopThreadClear(void (*clear)()) {
  for (int i = 0; i < tClearCount; ++i) {
    if (tClears[i] != clear) continue;
    for (int j = i + 1; j < tClearCount; ++j) tClears[j - 1] = tClears[j];
    --tClearCount;
    return;
  }
}

}  // namespace px
