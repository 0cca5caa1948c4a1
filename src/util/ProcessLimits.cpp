/*
 * Lifts the process's soft limit on open files to its hard limit, which needs no privilege, and
 * returns the limit then in force.
 */
#include "util/ProcessLimits.h"

#include <sys/resource.h>

namespace px {

std::uint64_t RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur != files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = raised.rlim_max;
    // When the raise is refused, files keeps the old limit and that is what gets returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(files.rlim_cur);
}

}  // namespace px
