#!/usr/bin/env bash
# Two builds of the broker side by side: both forward to one sample feature server, and wrk
# drives them in turn, a few seconds each, again and again; nginx in front of the same feature
# server takes its turn before each pair, as the anchor. Each turn's rate and the broker's (or
# nginx's) user and system CPU per request (from /proc) are kept; the medians are printed.
# Because the turns alternate within seconds, a change of the machine's load falls on both
# builds alike, which separate runs of forward_bench.sh minutes apart cannot promise.
#
# Usage: bench/ab_forward.sh BUILD_A BUILD_B        (e.g. taskset -c 0,1 bench/ab_forward.sh ...)
# Needs pxserver in both BUILD_*/bin, px_sample_fs, pxclient and bench_envelopes in BUILD_B/bin;
# wrk, nginx, curl, python3.
# Settings: AB_TURNS turns of each (default 8), AB_SECONDS per turn (default 3), AB_SIZE the
# XMLDataPacket size in bytes (default 1024), AB_CONNS connections (default 64); AB_PRELOAD_A,
# AB_PRELOAD_B a library preloaded into that broker only (LD_PRELOAD), e.g. another allocator.
set -euo pipefail

[ $# -eq 2 ] || { sed -n 2,15p "$0" >&2; exit 2; }
A_BIN=$(cd "$1/bin" && pwd)
BIN=$(cd "$2/bin" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
TURNS=${AB_TURNS:-8}
SECONDS_PER_TURN=${AB_SECONDS:-3}
SIZE=${AB_SIZE:-1024}
CONNS=${AB_CONNS:-64}

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "ab_forward: $tool is not installed" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/ab_forward.XXXXXX)
FS_PID="" NGINX_PID="" A_PID="" B_PID=""
cleanup() {
  stop "$A_PID"
  stop "$B_PID"
  stop "$NGINX_PID"
  stop "$FS_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_echo_fs

start_anchor_nginx

# start_broker NAME BIN PRELOAD -> "PID PORT"
start_broker() {
  local name=$1 bin=$2 preload=$3 port
  mkdir "$WORK/$name"
  cp "$bin/pxserver" "$WORK/$name/"
  port=$(free_port)
  printf '[PX_CONNECTION]\ndef_port=%s\nSSL_port=-1\n' "$port" >"$WORK/$name/pxserver.ini"
  (cd "$WORK/$name" && LD_PRELOAD="$preload" exec ./pxserver /svc) >"$WORK/$name.out" 2>&1 &
  local pid=$!
  wait_for_line "$WORK/$name.out" "pxserver: running" 120 "$pid"
  register_echo_fs "$port"
  echo "$pid $port"
}
read -r A_PID A_PORT < <(start_broker a "$A_BIN" "${AB_PRELOAD_A:-}")
read -r B_PID B_PORT < <(start_broker b "$BIN" "${AB_PRELOAD_B:-}")

mkdir "$WORK/bodies"
"$BIN/bench_envelopes" make "$WORK/bodies" "$SIZE"
BROKER_BODY="$WORK/bodies/broker-$SIZE.xml"
DIRECT_BODY="$WORK/bodies/direct-$SIZE.xml"
BROKER_ACTION="urn:PlexaServicesIntf-OrvexPlexaWS#SetClientRequest"
DIRECT_ACTION="urn:SendStructuresInfoIntf-IStructuresInfo#Structures"

# turn NAME PIDS URL BODY ACTION: one turn, appended to WORK/NAME.turns as
# "req/s user-µs system-µs" per request
turn() {
  local name=$1 pids=$2 url=$3 body=$4 action=$5 before after out n
  before=$(cpu_ticks "$pids")
  out=$(BENCH_CHECK_BODIES=0 wrk -t2 -c"$CONNS" -d"${SECONDS_PER_TURN}s" --timeout 10s \
    -s "$HERE/forward_post.lua" "$url" -- "$body" "$action" 2>&1)
  after=$(cpu_ticks "$pids")
  n=$(sed -n 's/^BENCH .* n=\([0-9]*\).*/\1/p' <<<"$out")
  echo "$before $after" | awk -v n="$n" -v s="$SECONDS_PER_TURN" -v hz="$(getconf CLK_TCK)" \
    '{ printf "%.0f %.1f %.1f\n", n / s, ($3 - $1) * 1e6 / hz / n, ($4 - $2) * 1e6 / hz / n }' \
    >>"$WORK/$name.turns"
}

NGINX_WORKERS=$(pgrep -d, -P "$NGINX_PID")
# A warm-up of each, unrecorded.
for url in "http://127.0.0.1:$A_PORT/soap/OrvexPlexaWS" "http://127.0.0.1:$B_PORT/soap/OrvexPlexaWS"; do
  BENCH_CHECK_BODIES=0 wrk -t2 -c"$CONNS" -d1s -s "$HERE/forward_post.lua" "$url" -- \
    "$BROKER_BODY" "$BROKER_ACTION" >/dev/null 2>&1
done
for i in $(seq "$TURNS"); do
  echo "ab_forward: turn $i of $TURNS" >&2
  turn nginx "$NGINX_WORKERS" "http://127.0.0.1:$NGINX_PORT/soap/IStructuresInfo" "$DIRECT_BODY" \
    "$DIRECT_ACTION"
  # A and B in either order, so that neither always runs right after nginx.
  if [ $((i % 2)) -eq 1 ]; then
    turn a "$A_PID" "http://127.0.0.1:$A_PORT/soap/OrvexPlexaWS" "$BROKER_BODY" "$BROKER_ACTION"
    turn b "$B_PID" "http://127.0.0.1:$B_PORT/soap/OrvexPlexaWS" "$BROKER_BODY" "$BROKER_ACTION"
  else
    turn b "$B_PID" "http://127.0.0.1:$B_PORT/soap/OrvexPlexaWS" "$BROKER_BODY" "$BROKER_ACTION"
    turn a "$A_PID" "http://127.0.0.1:$A_PORT/soap/OrvexPlexaWS" "$BROKER_BODY" "$BROKER_ACTION"
  fi
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$WORK/$1.turns" | median; }
echo
echo "A = $1${AB_PRELOAD_A:+ with $AB_PRELOAD_A}, B = $2${AB_PRELOAD_B:+ with $AB_PRELOAD_B}; $TURNS turns of ${SECONDS_PER_TURN}s each, $(human "$SIZE"), $CONNS connections, $(nproc) processors; medians"
echo
echo "| server | req/s | / nginx | every turn / nginx | user µs | system µs |"
echo "|---|---:|---:|---|---:|---:|"
for name in nginx a b; do
  rps=$(column_median "$name" 1)
  # Each turn against the nginx turn just before it; the median of those.
  ratios=$(paste -d' ' "$WORK/$name.turns" "$WORK/nginx.turns" | awk '{ printf "%.2f\n", $1 / $4 }')
  printf '| %s | %.0f | %.2f | %s | %s | %s |\n' "$name" "$rps" "$(median <<<"$ratios")" \
    "$(paste -sd, <<<"$ratios" | sed 's/,/, /g')" "$(column_median "$name" 2)" \
    "$(column_median "$name" 3)"
done
