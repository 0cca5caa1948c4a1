#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/LoopShared.h"

namespace px {
namespace {

// Runs body on a thread of its own marked as a loop's, and waits for it.
template <typename Body>
void OnALoop(Body body) {
  std::thread t([&] {
    const LoopThreadMark mark;
    body();
  });
  t.join();
}

TEST(LoopShared, OffTheLoopsEveryLoadSeesTheLastStore) {
  LoopShared<std::string> shared;
  EXPECT_EQ(shared.Load(), nullptr);
  auto first = std::make_shared<std::string>("first");
  shared.Store(first);
  EXPECT_EQ(shared.Load(), first);
  shared.Store(std::make_shared<std::string>("second"));
  EXPECT_EQ(*shared.Load(), "second");
  shared.Store(nullptr);
  EXPECT_EQ(shared.Load(), nullptr);
  EXPECT_FALSE(LoopThreadMark::OnLoopThread());
}

// The point of it: the copies a loop hands out count on the loop's own handle, never on the
// stored value's count, which other loops would write too.
TEST(LoopShared, ALoopsCopiesLeaveTheStoredCountAlone) {
  auto value = std::make_shared<std::string>("registry");
  LoopShared<std::string> shared(value);
  OnALoop([&] {
    EXPECT_TRUE(LoopThreadMark::OnLoopThread());
    std::vector<std::shared_ptr<std::string>> copies;
    for (int i = 0; i < 100; ++i) copies.push_back(shared.Load());
    for (const auto& c : copies) EXPECT_EQ(c.get(), value.get());
    // Ours, the stored one and the loop's holder: no more however many copies the loop made.
    EXPECT_EQ(value.use_count(), 3);
  });
  // The loop's thread ended, its mark with it: nothing of the value is kept there.
  EXPECT_EQ(value.use_count(), 2);
}

TEST(LoopShared, ALoopSeesAStoreAndItsCopiesKeepTheValueTheyHad) {
  LoopShared<std::string> shared(std::make_shared<std::string>("old"));
  std::weak_ptr<std::string> old;
  OnALoop([&] {
    std::shared_ptr<std::string> held = shared.Load();
    old = held;
    shared.Store(std::make_shared<std::string>("new"));
    EXPECT_EQ(*shared.Load(), "new");
    // A request that took the old value still has it, and it goes with the last such copy.
    EXPECT_EQ(*held, "old");
    EXPECT_FALSE(old.expired());
    held.reset();
    EXPECT_TRUE(old.expired());
    shared.Store(nullptr);
    EXPECT_EQ(shared.Load(), nullptr);
  });
}

TEST(LoopShared, AMarkThatEndsGivesUpTheHandlesWhileTheThreadGoesOn) {
  auto value = std::make_shared<int>(7);
  LoopShared<int> shared(value);
  std::thread t([&] {
    {
      const LoopThreadMark mark;
      EXPECT_EQ(*shared.Load(), 7);
      EXPECT_EQ(value.use_count(), 3);
    }
    EXPECT_EQ(value.use_count(), 2);
    // Off the loop again: the value itself, as any other thread reads it.
    EXPECT_EQ(shared.Load(), value);
  });
  t.join();
}

// Each object its own value on one loop, also an object made again where another was.
TEST(LoopShared, ObjectsOnOneLoopKeepTheirOwnValues) {
  OnALoop([] {
    LoopShared<int> a(std::make_shared<int>(1));
    LoopShared<int> b(std::make_shared<int>(2));
    EXPECT_EQ(*a.Load(), 1);
    EXPECT_EQ(*b.Load(), 2);
    std::optional<LoopShared<int>> again;
    again.emplace(std::make_shared<int>(3));
    EXPECT_EQ(*again->Load(), 3);
    again.reset();
    again.emplace(std::make_shared<int>(4));
    EXPECT_EQ(*again->Load(), 4);
    EXPECT_EQ(*a.Load(), 1);
  });
}

}  // namespace
}  // namespace px
