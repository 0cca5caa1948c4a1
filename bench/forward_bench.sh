#!/usr/bin/env bash
# Forwarding benchmark: wrk against the sample feature server directly, through an nginx
# reverse proxy (the anchor: Debian's nginx-light, upstream keep-alive, its own
# configuration in the temp folder) and through the broker, for several payload sizes and
# connection counts; then idle keep-alive clients against the broker, and the broker's
# CPU, system calls and context switches per forwarded request next to nginx's.
#
# Usage: bench/forward_bench.sh [BUILD_DIR]      (default: build; nothing is built here)
# Needs in BUILD_DIR/bin: pxserver, px_sample_fs, pxclient, bench_envelopes; and wrk, curl,
# python3 on PATH. Everything runs on loopback in a temp folder and is stopped at the end.
#
# Settings from the environment:
#   BENCH_DURATION  seconds measured per cell (default 5; each cell also has a 1 s warm-up)
#   BENCH_SIZES     XMLDataPacket sizes in bytes before encoding (default "512 1024 10240 102400")
#   BENCH_CONNS     connection counts (default "16 64 256")
#   BENCH_THREADS   wrk threads (default 2)
#   BENCH_CHECK     1 (default): wrk also checks every answer body for the echoed payload
#                   (counted as "wrong"); 0 skips that and measures a little faster
#   BENCH_KEEP      1 keeps the temp folder (logs, bodies) for a look afterwards
#   BENCH_IDLE      idle keep-alive clients for the idle phase (default 1000; 0 skips it)
#   BENCH_PROFILE   1 (default): perf stat (with user and system time from /proc) and strace -c
#                   per forwarded request (skipped with a note when perf or strace is missing)
#   BENCH_ALLOCS    1 (default, when BUILD_DIR/lib/alloc_count.so exists): a second broker
#                   with the counting allocator (bench/alloc_count.c) preloaded; allocations
#                   and bytes allocated per forwarded request, for each size
#   BENCH_BROKER_PRELOAD  a library preloaded into the measured broker only (LD_PRELOAD), to
#                   try another allocator, e.g. /usr/lib/x86_64-linux-gnu/libmimalloc.so.2
#   BENCH_ROUNDS    rounds per cell (default 1): nginx and the broker are measured one after
#                   the other this many times, and the round with the median broker / nginx
#                   ratio is reported with every round's ratio next to it; on a shared machine
#                   a single round can be off by a third
set -euo pipefail

BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
DURATION=${BENCH_DURATION:-5}
SIZES=${BENCH_SIZES:-"512 1024 10240 102400"}
CONNS=${BENCH_CONNS:-"16 64 256"}
THREADS=${BENCH_THREADS:-2}
CHECK=${BENCH_CHECK:-1}
ROUNDS=${BENCH_ROUNDS:-1}

for tool in "$BIN/pxserver" "$BIN/px_sample_fs" "$BIN/pxclient" "$BIN/bench_envelopes"; do
  [ -x "$tool" ] || { echo "forward_bench: $tool is missing (build it first)" >&2; exit 2; }
done
for tool in wrk curl python3 nginx; do
  command -v "$tool" >/dev/null || { echo "forward_bench: $tool is not installed" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/forward_bench.XXXXXX)
FS_PID=""
BROKER_PID=""
NGINX_PID=""

cleanup() {
  stop "$NGINX_PID"
  stop "$BROKER_PID"
  stop "$FS_PID"
  if [ "${BENCH_KEEP:-0}" = "1" ]; then
    echo "forward_bench: kept $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the feature server -----------------------------------------------------------------
start_echo_fs

# --- the anchor: nginx as a reverse proxy with kept upstream connections ------------------
start_anchor_nginx

# --- the broker ---------------------------------------------------------------------------
mkdir "$WORK/broker"
cp "$BIN/pxserver" "$WORK/broker/"
HTTP_PORT=$(free_port)
HTTPS_PORT=$(free_port)
while [ "$HTTPS_PORT" = "$HTTP_PORT" ]; do HTTPS_PORT=$(free_port); done
printf '[PX_CONNECTION]\ndef_port=%s\nSSL_port=%s\n' "$HTTP_PORT" "$HTTPS_PORT" \
  >"$WORK/broker/pxserver.ini"
(cd "$WORK/broker" && LD_PRELOAD="${BENCH_BROKER_PRELOAD:-}" exec ./pxserver /svc) \
  >"$WORK/broker.out" 2>&1 &
BROKER_PID=$!
wait_for_line "$WORK/broker.out" "pxserver: running" 120 "$BROKER_PID"
BROKER_URL="http://127.0.0.1:$HTTP_PORT/soap/OrvexPlexaWS"

register() {
  register_echo_fs "$HTTP_PORT"
}
register

# --- bodies, and a check that each size really comes back ---------------------------------
mkdir "$WORK/bodies"
# shellcheck disable=SC2086
"$BIN/bench_envelopes" make "$WORK/bodies" $SIZES

BROKER_ACTION="urn:PlexaServicesIntf-OrvexPlexaWS#SetClientRequest"
DIRECT_ACTION="urn:SendStructuresInfoIntf-IStructuresInfo#Structures"

# verify URL BODY ACTION DATA: one call answered 200 with the data echoed back.
verify() {
  local url=$1 body=$2 action=$3 data=$4 status
  status=$(curl -s -o "$WORK/answer.xml" -w '%{http_code}' --max-time 30 \
    -H 'Content-Type: text/xml; charset="utf-8"' -H "SOAPAction: \"$action\"" \
    --data-binary "@$body" "$url") || status="curl failed"
  if [ "$status" != "200" ]; then
    echo "forward_bench: $url answered $status" >&2
    return 1
  fi
  "$BIN/bench_envelopes" check "$WORK/answer.xml" "$data"
}

for size in $SIZES; do
  verify "$FS_URL" "$WORK/bodies/direct-$size.xml" "$DIRECT_ACTION" "$WORK/bodies/data-$size.xml"
  verify "$NGINX_URL" "$WORK/bodies/direct-$size.xml" "$DIRECT_ACTION" \
    "$WORK/bodies/data-$size.xml"
  verify "$BROKER_URL" "$WORK/bodies/broker-$size.xml" "$BROKER_ACTION" \
    "$WORK/bodies/data-$size.xml"
  # A piece of the encoded payload that only an echoed answer holds.
  cp "$WORK/answer.xml" "$WORK/bodies/answer-$size.xml"
done
MARKER=$(python3 - "$WORK/bodies/data-${SIZES%% *}.xml" <<'EOF'
import base64, sys
data = open(sys.argv[1], "rb").read()
print(base64.b64encode(data[120:180]).decode())
EOF
)
for size in $SIZES; do
  grep -qF "$MARKER" "$WORK/bodies/answer-$size.xml" ||
    { echo "forward_bench: marker not found in the answer for $size bytes" >&2; exit 1; }
done
echo "forward_bench: answers verified for sizes $SIZES (broker pid $BROKER_PID, fs pid $FS_PID)" >&2

# --- the cells ----------------------------------------------------------------------------
vm() { awk -v k="$1:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$BROKER_PID/status"; }

declare -A RES
declare -A RATIOS
BAD_CELLS=""
for size in $SIZES; do
  for conns in $CONNS; do
    echo "forward_bench: $size bytes, $conns connections" >&2
    RES[d,$size,$conns]=$(run_wrk "$FS_URL" "$WORK/bodies/direct-$size.xml" "$DIRECT_ACTION" "$conns")
    rounds=()
    for _ in $(seq "$ROUNDS"); do
      n=$(run_wrk "$NGINX_URL" "$WORK/bodies/direct-$size.xml" "$DIRECT_ACTION" "$conns")
      b=$(run_wrk "$BROKER_URL" "$WORK/bodies/broker-$size.xml" "$BROKER_ACTION" "$conns")
      ratio=$(awk -v a="${b%% *}" -v b="${n%% *}" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }')
      rounds+=("$ratio|$n|$b")
    done
    # The round with the median ratio (the lower middle one for an even count).
    median=$(printf '%s\n' "${rounds[@]}" | sort -t'|' -k1,1g | sed -n "$(((ROUNDS + 1) / 2))p")
    IFS='|' read -r _ RES[n,$size,$conns] RES[b,$size,$conns] <<<"$median"
    RATIOS[$size,$conns]=$(printf '%s\n' "${rounds[@]}" | cut -d'|' -f1 |
      awk '{ printf "%s%.2f", (NR > 1 ? ", " : ""), $1 }')
    # A failed forward removes the feature server; then the rest would measure "not available".
    if ! verify "$BROKER_URL" "$WORK/bodies/broker-$size.xml" "$BROKER_ACTION" \
      "$WORK/bodies/data-$size.xml" 2>>"$WORK/verify.log"; then
      BAD_CELLS+=" ${size}B/${conns}c"
      echo "forward_bench: forwarding broke during $size bytes / $conns connections" >&2
      register || true
    fi
  done
done
HWM=$(vm VmHWM)
RSS=$(vm VmRSS)

# --- idle keep-alive clients ----------------------------------------------------------------
# IDLE clients connect and stay silent while wrk measures the broker at 64 connections; then
# each sends one request at once. Reports the rate meanwhile, the time until every idle
# client had its answer, and the broker's resident memory while they were connected.
IDLE=${BENCH_IDLE:-1000}
IDLE_SIZE=${SIZES%% *}
IDLE_LINE=""
if [ "$IDLE" -gt 0 ]; then
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  echo "forward_bench: $IDLE idle clients" >&2
  python3 "$HERE/idle_clients.py" 127.0.0.1 "$HTTP_PORT" "$WORK/bodies/broker-$IDLE_SIZE.xml" \
    "$BROKER_ACTION" "$IDLE" "$((DURATION + 3))" >"$WORK/idle.out" 2>&1 &
  IDLE_PID=$!
  wait_for_line "$WORK/idle.out" "^connected" 60 "$IDLE_PID"
  IDLE_RSS=$(vm VmRSS)
  IDLE_WRK=$(run_wrk "$BROKER_URL" "$WORK/bodies/broker-$IDLE_SIZE.xml" "$BROKER_ACTION" 64)
  wait "$IDLE_PID" || true
  IDLE_LINE=$(grep '^answered' "$WORK/idle.out" || cat "$WORK/idle.out")
  IDLE_RSS_AFTER=$(vm VmRSS)
fi

# --- CPU, system calls and context switches per request -------------------------------------
# wrk_count URL BODY ACTION SECONDS -> requests answered
wrk_count() {
  BENCH_CHECK_BODIES=0 wrk -t2 -c64 -d"${4}s" --timeout 10s -s "$HERE/forward_post.lua" "$1" -- \
    "$2" "$3" 2>&1 | sed -n 's/^BENCH .* n=\([0-9]*\).*/\1/p'
}
# profile NAME PIDS URL BODY ACTION -> a table row
profile() {
  local name=$1 pids=$2 url=$3 body=$4 action=$5 n cpu cs sc split
  perf stat -x, -e task-clock,context-switches -p "$pids" -o "$WORK/perf-$name.txt" \
    -- sleep "$((DURATION + 1))" 2>/dev/null &
  local perf_pid=$!
  sleep 0.5
  local before after
  before=$(cpu_ticks "$pids")
  n=$(wrk_count "$url" "$body" "$action" "$DURATION")
  after=$(cpu_ticks "$pids")
  wait "$perf_pid" || true
  split=$(echo "$before $after" | awk -v n="$n" -v hz="$(getconf CLK_TCK)" \
    '{ printf "%.0f / %.0f", ($3 - $1) * 1e6 / hz / n, ($4 - $2) * 1e6 / hz / n }')
  cpu=$(awk -F, -v n="$n" '$3 == "task-clock" { printf "%.0f", $1 * 1000 / n }' "$WORK/perf-$name.txt")
  cs=$(awk -F, -v n="$n" '$3 == "context-switches" { printf "%.2f", $1 / n }' "$WORK/perf-$name.txt")
  local args=()
  for p in ${pids//,/ }; do args+=(-p "$p"); done
  strace -c -f -o "$WORK/strace-$name.txt" "${args[@]}" 2>/dev/null &
  local strace_pid=$!
  sleep 1
  n=$(wrk_count "$url" "$body" "$action" 3)
  kill -INT "$strace_pid" 2>/dev/null || true
  wait "$strace_pid" 2>/dev/null || true
  # The total line reads "% time, seconds, usecs/call, calls, [errors,] total": the errors
  # column is empty when no call failed, so calls is counted from the left.
  sc=$(awk -v n="$n" '$NF == "total" { printf "%.1f", $4 / n }' "$WORK/strace-$name.txt")
  echo "| $name | ${cpu:-?} | ${split:-?} | ${sc:-?} | ${cs:-?} |"
}
PROFILE_ROWS=""
if [ "${BENCH_PROFILE:-1}" = "1" ]; then
  if command -v perf >/dev/null && command -v strace >/dev/null; then
    echo "forward_bench: profiling at $(human "$IDLE_SIZE"), 64 connections" >&2
    NGINX_WORKERS=$(pgrep -d, -P "$NGINX_PID")
    PROFILE_ROWS+=$(profile nginx "$NGINX_WORKERS" "$NGINX_URL" \
      "$WORK/bodies/direct-$IDLE_SIZE.xml" "$DIRECT_ACTION")$'\n'
    PROFILE_ROWS+=$(profile broker "$BROKER_PID" "$BROKER_URL" \
      "$WORK/bodies/broker-$IDLE_SIZE.xml" "$BROKER_ACTION")$'\n'
  else
    PROFILE_ROWS="(perf or strace missing: profile skipped)"$'\n'
  fi
fi

# --- allocations per forwarded request ---------------------------------------------------
# A second broker with the counting allocator preloaded (it slows every allocation, so the
# rates above are never measured with it); the counters are read before and after a run.
ALLOC_ROWS=""
ALLOC_LIB="$(cd "$BUILD" && pwd)/lib/alloc_count.so"
if [ "${BENCH_ALLOCS:-1}" = "1" ] && [ -f "$ALLOC_LIB" ]; then
  echo "forward_bench: allocations per request" >&2
  mkdir "$WORK/broker-allocs"
  cp "$BIN/pxserver" "$WORK/broker-allocs/"
  ALLOC_PORT=$(free_port)
  printf '[PX_CONNECTION]\ndef_port=%s\nSSL_port=-1\n' "$ALLOC_PORT" >"$WORK/broker-allocs/pxserver.ini"
  (cd "$WORK/broker-allocs" && PX_ALLOC_COUNT_FILE="$WORK/allocs.bin" LD_PRELOAD="$ALLOC_LIB" \
    exec ./pxserver /svc) >"$WORK/broker-allocs.out" 2>&1 &
  ALLOC_PID=$!
  wait_for_line "$WORK/broker-allocs.out" "pxserver: running" 120 "$ALLOC_PID"
  register_echo_fs "$ALLOC_PORT"
  ALLOC_URL="http://127.0.0.1:$ALLOC_PORT/soap/OrvexPlexaWS"
  for size in $SIZES; do
    body="$WORK/bodies/broker-$size.xml"
    wrk_count "$ALLOC_URL" "$body" "$BROKER_ACTION" 1 >/dev/null
    read -r a0 b0 _ _ < <(python3 "$HERE/alloc_count.py" "$WORK/allocs.bin")
    n=$(wrk_count "$ALLOC_URL" "$body" "$BROKER_ACTION" 3)
    read -r a1 b1 _ _ < <(python3 "$HERE/alloc_count.py" "$WORK/allocs.bin")
    ALLOC_ROWS+=$(awk -v s="$(human "$size")" -v n="$n" -v a=$((a1 - a0)) -v b=$((b1 - b0)) \
      'BEGIN { printf "| %s | %d | %.1f | %.0f |", s, n, (n > 0 ? a / n : 0), (n > 0 ? b / n : 0) }')$'\n'
  done
  stop "$ALLOC_PID"
fi

# --- the tables -----------------------------------------------------------------------------
echo
echo "Forwarding benchmark: ${DURATION}s per cell, $ROUNDS round(s) of nginx and broker per cell, wrk -t$THREADS, c_Base64 payloads, $(nproc) cores"
for size in $SIZES; do
  echo
  echo "### XMLDataPacket $(human "$size")"
  echo
  echo "| conns | direct req/s | nginx req/s | broker req/s | broker / nginx | every round | nginx p50/p99 ms | broker p50/p99 ms | p99 broker / nginx | errors nginx (non2xx/sock/wrong) | errors broker (non2xx/sock/wrong) |"
  echo "|---:|---:|---:|---:|---:|---|---|---|---:|---|---|"
  for conns in $CONNS; do
    read -r drps _ _ _ _ _ _ <<<"${RES[d,$size,$conns]:-0 - - - - - -}"
    read -r nrps np50 _ np99 nn ns nw <<<"${RES[n,$size,$conns]:-0 - - - - - -}"
    read -r brps bp50 _ bp99 bn bs bw <<<"${RES[b,$size,$conns]:-0 - - - - - -}"
    ratio=$(awk -v a="$brps" -v b="$nrps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    p99=$(awk -v a="$bp99" -v b="$np99" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }')
    printf '| %s | %.0f | %.0f | %.0f | %s | %s | %s / %s | %s / %s | %s | %s / %s / %s | %s / %s / %s |\n' \
      "$conns" "$drps" "$nrps" "$brps" "$ratio" "${RATIOS[$size,$conns]:--}" "$np50" "$np99" \
      "$bp50" "$bp99" "$p99" "$nn" "$ns" "$nw" "$bn" "$bs" "$bw"
  done
done
echo
echo "Broker memory after the cells: peak resident (VmHWM) $HWM MiB; resident now (VmRSS) $RSS MiB"
if [ "$IDLE" -gt 0 ]; then
  read -r irps _ _ ip99 _ _ _ <<<"${IDLE_WRK:-0 - - - - - -}"
  echo
  echo "### $IDLE idle keep-alive clients, then one request each ($(human "$IDLE_SIZE"))"
  echo
  echo "- idle clients: $IDLE_LINE"
  echo "- broker at 64 connections meanwhile: $(printf '%.0f' "$irps") req/s (p99 $ip99 ms)"
  echo "- broker resident memory with the idle clients connected: $IDLE_RSS MiB; after: $IDLE_RSS_AFTER MiB"
fi
if [ -n "$PROFILE_ROWS" ]; then
  echo
  echo "### Per forwarded request ($(human "$IDLE_SIZE"), 64 connections)"
  echo
  echo "| server | CPU µs | of it user / system µs | system calls | context switches |"
  echo "|---|---:|---:|---:|---:|"
  printf '%s' "$PROFILE_ROWS"
fi
if [ -n "$ALLOC_ROWS" ]; then
  echo
  echo "### Allocations per forwarded request (64 connections, counting allocator preloaded)"
  echo
  echo "| size | requests | allocations per request | bytes allocated per request |"
  echo "|---|---:|---:|---:|"
  printf '%s' "$ALLOC_ROWS"
fi
if [ -n "$BAD_CELLS" ]; then
  echo "WARNING: forwarding failed after:$BAD_CELLS (see the broker's log); those figures are not valid"
  exit 1
fi
