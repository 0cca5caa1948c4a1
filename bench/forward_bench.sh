#!/usr/bin/env bash
# Forwarding benchmark: wrk against the sample feature server directly and against the
# broker in front of it, for several payload sizes and connection counts.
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
set -euo pipefail

BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
DURATION=${BENCH_DURATION:-5}
SIZES=${BENCH_SIZES:-"512 1024 10240 102400"}
CONNS=${BENCH_CONNS:-"16 64 256"}
THREADS=${BENCH_THREADS:-2}
CHECK=${BENCH_CHECK:-1}

for tool in "$BIN/pxserver" "$BIN/px_sample_fs" "$BIN/pxclient" "$BIN/bench_envelopes"; do
  [ -x "$tool" ] || { echo "forward_bench: $tool is missing (build it first)" >&2; exit 2; }
done
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "forward_bench: $tool is not installed" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/forward_bench.XXXXXX)
FS_PID=""
BROKER_PID=""

stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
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

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until FILE holds a line matching PATTERN; fails after SECONDS or when PID is gone.
wait_for_line() {
  local file=$1 pattern=$2 seconds=$3 pid=$4
  for _ in $(seq $((seconds * 10))); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "forward_bench: no \"$pattern\" from pid $pid; its output:" >&2
  cat "$file" >&2
  return 1
}

# --- the feature server -----------------------------------------------------------------
"$BIN/px_sample_fs" --port 0 --mode echo >"$WORK/fs.out" 2>&1 &
FS_PID=$!
wait_for_line "$WORK/fs.out" "^listening on" 10 "$FS_PID"
FS_PORT=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$WORK/fs.out" | head -1)
FS_URL="http://127.0.0.1:$FS_PORT/soap/IStructuresInfo"

# --- the broker ---------------------------------------------------------------------------
mkdir "$WORK/broker"
cp "$BIN/pxserver" "$WORK/broker/"
HTTP_PORT=$(free_port)
HTTPS_PORT=$(free_port)
while [ "$HTTPS_PORT" = "$HTTP_PORT" ]; do HTTPS_PORT=$(free_port); done
printf '[PX_CONNECTION]\ndef_port=%s\nSSL_port=%s\n' "$HTTP_PORT" "$HTTPS_PORT" \
  >"$WORK/broker/pxserver.ini"
(cd "$WORK/broker" && exec ./pxserver /svc) >"$WORK/broker.out" 2>&1 &
BROKER_PID=$!
wait_for_line "$WORK/broker.out" "pxserver: running" 120 "$BROKER_PID"
BROKER_URL="http://127.0.0.1:$HTTP_PORT/soap/OrvexPlexaWS"

register() {
  "$BIN/pxclient" --url "http://127.0.0.1:$HTTP_PORT" register \
    --instance "{6D0E4A52-0B7C-4E1D-9A41-5B3C2F8E7D10}" \
    --type "{A3B1C2D4-E5F6-4789-8ABC-DEF012345678}" --type-name "Bench echo" \
    --fs-url "$FS_URL" --structure BENCH >/dev/null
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
# run_wrk URL BODY ACTION CONNS -> "rps p50 p90 p99 non2xx sockerr wrong"
run_wrk() {
  local url=$1 body=$2 action=$3 conns=$4 out
  local threads=$THREADS
  [ "$conns" -lt "$threads" ] && threads=$conns
  local args=(-t"$threads" -c"$conns" --timeout 10s -s "$HERE/forward_post.lua" "$url" --
    "$body" "$action" "$MARKER")
  BENCH_CHECK_BODIES=$CHECK wrk -d1s "${args[@]}" >/dev/null 2>&1 || true
  out=$(BENCH_CHECK_BODIES=$CHECK wrk -d"${DURATION}s" "${args[@]}" 2>&1) || true
  echo "$out" >>"$WORK/wrk.log"
  echo "$out" | sed -n 's/^BENCH rps=\([^ ]*\) p50=\([^ ]*\) p90=\([^ ]*\) p99=\([^ ]*\) non2xx=\([^ ]*\) sockerr=\([^ ]*\) wrong=\([^ ]*\).*/\1 \2 \3 \4 \5 \6 \7/p'
}

vm() { awk -v k="$1:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$BROKER_PID/status"; }

declare -A RES
BAD_CELLS=""
for size in $SIZES; do
  for conns in $CONNS; do
    echo "forward_bench: $size bytes, $conns connections" >&2
    RES[d,$size,$conns]=$(run_wrk "$FS_URL" "$WORK/bodies/direct-$size.xml" "$DIRECT_ACTION" "$conns")
    RES[b,$size,$conns]=$(run_wrk "$BROKER_URL" "$WORK/bodies/broker-$size.xml" "$BROKER_ACTION" \
      "$conns")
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

# --- the table ----------------------------------------------------------------------------
human() {
  local s=$1
  if [ $((s % 1024)) -eq 0 ]; then echo "$((s / 1024)) KiB"; else echo "$s B"; fi
}
echo
echo "Forwarding benchmark: ${DURATION}s per cell, wrk -t$THREADS, c_Base64 payloads, $(nproc) cores"
for size in $SIZES; do
  echo
  echo "### XMLDataPacket $(human "$size")"
  echo
  echo "| conns | direct req/s | broker req/s | ratio | direct p50/p90/p99 ms | broker p50/p90/p99 ms | errors direct (non2xx/sock/wrong) | errors broker (non2xx/sock/wrong) |"
  echo "|---:|---:|---:|---:|---|---|---|---|"
  for conns in $CONNS; do
    read -r drps dp50 dp90 dp99 dn ds dw <<<"${RES[d,$size,$conns]:-0 - - - - - -}"
    read -r brps bp50 bp90 bp99 bn bs bw <<<"${RES[b,$size,$conns]:-0 - - - - - -}"
    ratio=$(awk -v a="$brps" -v b="$drps" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }')
    printf '| %s | %.0f | %.0f | %s | %s / %s / %s | %s / %s / %s | %s / %s / %s | %s / %s / %s |\n' \
      "$conns" "$drps" "$brps" "$ratio" "$dp50" "$dp90" "$dp99" "$bp50" "$bp90" "$bp99" \
      "$dn" "$ds" "$dw" "$bn" "$bs" "$bw"
  done
done
echo
echo "Broker memory: peak resident (VmHWM) $HWM MiB; resident now (VmRSS) $RSS MiB"
if [ -n "$BAD_CELLS" ]; then
  echo "WARNING: forwarding failed after:$BAD_CELLS (see the broker's log); those figures are not valid"
  exit 1
fi
