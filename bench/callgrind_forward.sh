#!/usr/bin/env bash
# Instructions per forwarded request: the broker under valgrind's callgrind, forwarding to the
# sample feature server (running natively) with 2 connections; the counters are zeroed after
# a warm-up and dumped after the measured run, so start-up and registration do not count.
# Unlike rates, the count is the same on a busy and an idle machine: it judges a change to
# the forward path where a rate run would drown it in noise.
#
# Usage: bench/callgrind_forward.sh [BUILD_DIR] [SIZE...]   (default: build; 1024 102400)
# Prints one line per size: instructions (Ir) per request, calls of malloc per request (as
# callgrind counts them; with a broker on jemalloc, calls of C++'s operator new too),
# requests measured. BENCH_KEEP=1 keeps the temp folder with
# callgrind.out.SIZE for callgrind_annotate (e.g. --inclusive=yes, or --tree=caller to see who
# allocates). BENCH_DURATION: seconds measured per size (default 8). BENCH_VALGRIND_ARGS: more
# callgrind options, e.g. --separate-callers8=malloc to tell who allocates by call chain.
set -euo pipefail

BUILD=${1:-build}
shift || true
SIZES=${*:-"1024 102400"}
BIN=$(cd "$BUILD/bin" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
DURATION=${BENCH_DURATION:-8}

for tool in valgrind callgrind_control callgrind_annotate wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "callgrind_forward: $tool is not installed" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/callgrind_forward.XXXXXX)
FS_PID=""
BROKER_PID=""
cleanup() {
  stop "$BROKER_PID"
  stop "$FS_PID"
  if [ "${BENCH_KEEP:-0}" = "1" ]; then
    echo "callgrind_forward: kept $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_echo_fs

mkdir "$WORK/broker"
cp "$BIN/pxserver" "$WORK/broker/"
HTTP_PORT=$(free_port)
printf '[PX_CONNECTION]\ndef_port=%s\nSSL_port=-1\n' "$HTTP_PORT" >"$WORK/broker/pxserver.ini"
# Nothing is instrumented until asked; the counters are zeroed after a warm-up, and each
# dump goes to a file of its own.
read -r -a EXTRA <<<"${BENCH_VALGRIND_ARGS:-}"
(cd "$WORK/broker" && exec valgrind --tool=callgrind --instr-atstart=no --compress-strings=no \
  "${EXTRA[@]}" --callgrind-out-file="$WORK/callgrind.out" ./pxserver /svc) >"$WORK/broker.out" 2>&1 &
BROKER_PID=$!
wait_for_line "$WORK/broker.out" "pxserver: running" 300 "$BROKER_PID"
register_echo_fs "$HTTP_PORT"
URL="http://127.0.0.1:$HTTP_PORT/soap/OrvexPlexaWS"
ACTION="urn:PlexaServicesIntf-OrvexPlexaWS#SetClientRequest"

mkdir "$WORK/bodies"
# shellcheck disable=SC2086
"$BIN/bench_envelopes" make "$WORK/bodies" $SIZES

count() {
  BENCH_CHECK_BODIES=0 wrk -t1 -c2 -d"${2}s" --timeout 30s -s "$HERE/forward_post.lua" "$URL" -- \
    "$1" "$ACTION" 2>&1 | sed -n 's/^BENCH .* n=\([0-9]*\).*/\1/p'
}

ALLOCATING='^cfn=(.*[ )])?malloc$'
if ldd "$BIN/pxserver" | grep -q jemalloc; then
  ALLOCATING='^cfn=(.*[ )])?(malloc|operator new(\[\])?\(unsigned long(, std::align_val_t)?\))$'
fi
echo "| size | instructions per request | malloc calls per request | requests |"
echo "|---|---:|---:|---:|"
dumps=0
for size in $SIZES; do
  body="$WORK/bodies/broker-$size.xml"
  callgrind_control --instr=on "$BROKER_PID" >/dev/null
  count "$body" 2 >/dev/null
  callgrind_control --zero "$BROKER_PID" >/dev/null
  n=$(count "$body" "$DURATION")
  callgrind_control --dump="size $size" "$BROKER_PID" >/dev/null
  dumps=$((dumps + 1))
  mv "$WORK/callgrind.out.$dumps" "$WORK/callgrind.out.$size"
  ir=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' \
    "$WORK/callgrind.out.$size" | head -1)
  # Calls of malloc, from the call records ("cfn=... malloc" then "calls=N ..."); on jemalloc
  # C++'s operator new does not go through malloc, so its calls count too (on the C library's
  # allocator they would count twice).
  calls=$(awk -v pattern="$ALLOCATING" '/^cfn=/ { to_malloc = ($0 ~ pattern) }
    /^calls=/ { if (to_malloc) { split($1, c, "="); n += c[2] } }
    END { printf "%d", n }' "$WORK/callgrind.out.$size")
  awk -v s="$size" -v n="$n" -v ir="${ir:-0}" -v m="$calls" \
    'BEGIN { printf "| %s | %.0f | %.1f | %d |\n", s, (n > 0 ? ir / n : 0), (n > 0 ? m / n : 0), n }'
done
