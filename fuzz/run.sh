#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (clang, -DPX_FUZZ=ON) and runs each over a
# copy of its starting corpus.
#   fuzz/run.sh <seconds per target> [target...]   a real run; corpora grow in build-fuzz/fuzz-work
#   fuzz/run.sh --smoke [target...]                 every starting input once, for CI: the
#                                                   same inputs on every run, so CI never fails
#                                                   on chance; exploring is for real runs
# --no-build <build folder> skips the build and uses the targets already built there.
# A crash, leak, time-out or out-of-memory leaves its reproducer in build-fuzz/fuzz-work/<target>/
# and makes the script exit 1; rerun one with: build-fuzz/bin/fuzz_<target> <reproducer>.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

seconds=""
build="$root/build-fuzz"
do_build=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) seconds=0 ;;
    --no-build) do_build=0; build="$2"; shift ;;
    -h|--help) sed -n 2,9p "$0"; exit 0 ;;
    *) if [ -z "$seconds" ] && [[ "$1" =~ ^[0-9]+$ ]]; then seconds="$1"; else targets+=("$1"); fi ;;
  esac
  shift
done
[ -n "$seconds" ] || { echo "Usage: $0 <seconds per target> | --smoke  [target...]" >&2; exit 2; }

all=(soap_envelope soap_dispatch structure_names base64 lzw zlib_frame ini_file data_link http_head
  request_framing)
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

if [ "$do_build" = 1 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DPX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ${PX_FUZZ_CMAKE_ARGS:-}
  fi
  cmake --build "$build" -j2 --target $(printf 'fuzz_%s ' "${targets[@]}")
fi

work="$build/fuzz-work"
failed=()
for t in "${targets[@]}"; do
  bin="$build/bin/fuzz_$t"
  [ -x "$bin" ] || { echo "missing $bin" >&2; exit 2; }
  dir="$work/$t"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # The checked-in corpus is never written to: new inputs go to the work copy.
  cp -n "$here/corpus/$t/"* "$dir/corpus/" 2>/dev/null || true
  if [ "$seconds" = 0 ]; then run=(-runs=0); else run=(-max_total_time="$seconds"); fi
  opts=("${run[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$dir/artifacts/")
  case "$t" in
    soap_*|structure_names) opts+=(-dict="$here/dict/xml.dict") ;;
    http_head|request_framing) opts+=(-dict="$here/dict/http.dict") ;;
    data_link) opts+=(-dict="$here/dict/data_link.dict") ;;
    ini_file) opts+=(-dict="$here/dict/ini.dict") ;;
  esac
  [ "$t" = http_head ] || [ "$t" = request_framing ] && opts+=(-max_len=16384)
  [ "$t" = lzw ] && opts+=(-max_len=8192)
  if [ "$seconds" = 0 ]; then echo "== $t: starting inputs"; else echo "== $t: ${seconds}s"; fi
  if ! "$bin" "${opts[@]}" "$dir/corpus" >"$dir/log" 2>&1; then
    failed+=("$t")
    echo "!! $t failed; reproducers:"
    ls -1 "$dir/artifacts/"* 2>/dev/null | sed 's/^/   /'
    grep -m3 -E 'ERROR|SUMMARY|deadly|Assertion' "$dir/log" | sed 's/^/   /' || true
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$dir/log" |
    sed 's/^/   /' || true
  grep -m1 -E 'cov: [0-9]+' "$dir/log" >/dev/null && tail -n 40 "$dir/log" | grep -E '#[0-9]+.*(DONE|cov:)' |
    tail -1 | sed 's/^/   /' || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed: ${failed[*]} (logs and reproducers in $work)"
  exit 1
fi
echo "All ${#targets[@]} targets ran without a finding."
