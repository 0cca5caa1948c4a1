/*
 * Lowers the soft open-file limit to 64, calls RaiseOpenFileLimit, and checks both the limit the
 * kernel then reports and the returned number against the hard limit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>

#include "util/ProcessLimits.h"

namespace px {
namespace {

TEST(ProcessLimits, TheOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a hard limit of 64 or less, lowering to 64 would leave no room to see a raise.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const std::uint64_t reported = RaiseOpenFileLimit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  // The saved limits go back before the expectations, so a failed one cannot leave the process at
  // another limit.
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(reported, saved.rlim_max == RLIM_INFINITY ? UINT64_MAX : saved.rlim_max);
  // Already at the hard limit: nothing to change, the same answer.
  EXPECT_EQ(RaiseOpenFileLimit(), reported);
}

}  // namespace
}  // namespace px
