#!/usr/bin/env bash
# Builds the project with the sanitizers and runs the tests under them.
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer (leaks included)
#                              in build-asan/, every test
#   scripts/sanitize.sh tsan   ThreadSanitizer in build-tsan/, the tests of the threaded parts
#                              (listener, SOAP client, registry, logs, broker, ODBC pool)
#   scripts/sanitize.sh all    both, ASan first (the default)
# Any finding fails the run: a test binary's own, and also one in a child process a test
# started (pxserver, px_sample_fs, pxclient...), whose output the test may keep to itself.
# Every process writes its reports to <build>/sanitizer-reports/; the folder must stay empty.
# Extra arguments go to ctest (e.g. -R HttpListener).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

mode="${1:-all}"
[ $# -gt 0 ] && shift
case "$mode" in
  asan|tsan|all) ;;
  *) echo "Usage: $0 asan|tsan|all [ctest arguments]" >&2; exit 2 ;;
esac

# -O1 keeps the build quick and the stack traces whole; -g1 is enough for file:line in
# reports. The benchmarks are left out: they measure, they test nothing.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

# The targets whose tests concern threads; their tests carry these labels.
tsan_targets=(test_net test_soap test_soap_interop test_db test_registry test_fleet_registry test_logging
  test_broker test_desk)
tsan_labels='^(net|soap|db|registry|logging|broker|desk)$'
# The tests that run the process out of file descriptors (see asan below).
descriptor_tests='Shedding'

configure() {  # <build folder> <cmake options...>
  local dir="$1"; shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" "${flags[@]}" "$@"
  fi
}

# Runs ctest in <build folder>, then fails when any process left a report behind.
run_tests() {  # <build folder> <ctest arguments...>
  local dir="$1"; shift
  local reports="$root/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local rc=0
  (cd "$dir" && SANITIZER_REPORTS="$reports" ctest --output-on-failure --no-tests=error -j2 \
    --timeout 300 "$@") || rc=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "=== sanitizer reports in $reports:" >&2
    for f in "$reports"/*; do
      echo "--- $f" >&2
      cat "$f" >&2
    done
    rc=1
  fi
  return $rc
}

asan() {
  configure build-asan -DPX_SANITIZE=ON
  cmake --build build-asan -j2
  # UBSan findings stop the process (the build also says -fno-sanitize-recover, but for the
  # dynamic-type check, which must recover to be suppressed below). The programs keep their
  # own handlers of fatal signals (the log is written out, then the signal raised again with
  # the default action), so a crash still ends the process by its signal.
  local asan_options="detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:check_initialization_order=1:strict_string_checks=1:log_path=$root/build-asan/sanitizer-reports/asan"
  local ubsan_options="print_stacktrace=1:halt_on_error=1:log_path=$root/build-asan/sanitizer-reports/ubsan"
  local rc=0
  ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS="$ubsan_options" \
    run_tests build-asan -E "$descriptor_tests" "$@" || rc=1
  # The tests that leave the process no file descriptor: UBSan's dynamic-type check opens a
  # pipe to see whether a vtable may be read, and without a descriptor it takes every object
  # for one of no known type (scripts/ubsan-no-descriptors.supp).
  if (cd build-asan && ctest -N "$@" -R "$descriptor_tests" | grep -q 'Total Tests: [1-9]'); then
    ASAN_OPTIONS="$asan_options" \
      UBSAN_OPTIONS="$ubsan_options:suppressions=$root/scripts/ubsan-no-descriptors.supp" \
      run_tests build-asan "$@" -R "$descriptor_tests" || rc=1
  fi
  return $rc
}

tsan() {
  configure build-tsan -DPX_TSAN=ON
  cmake --build build-tsan -j2 --target "${tsan_targets[@]}"
  # As under ASan, the log's crash handler must see the fatal signals itself.
  TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:log_path=$root/build-tsan/sanitizer-reports/tsan" \
    run_tests build-tsan -L "$tsan_labels" "$@"
}

case "$mode" in
  asan) asan "$@" ;;
  tsan) tsan "$@" ;;
  all) asan "$@"; tsan "$@" ;;
esac
