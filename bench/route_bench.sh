#!/usr/bin/env bash
# Routing benchmark: what feature-server traffic does to clients when a feature server is
# slow to take connections or dies, for pxserver and pxdesk.
#
#   burst     a feature server that serves one connection at a time (Perl's SOAP::Lite HTTP
#             daemon, tests/soap/peer_single_fs.pl) and BENCH_CLIENTS clients sending one
#             SetClientRequest each at the same moment: each client's wait, whether it got
#             the feature server's answer, and whether the feature server is still routed to
#             afterwards. BENCH_BURSTS bursts one after the other.
#   failover  two echo sample feature servers registered for one structure, wrk at
#             BENCH_CONNS connections for BENCH_DURATION seconds, the first instance killed
#             with -9 halfway: the failed client requests under route_policy first, failover
#             and round_robin; then round_robin with both alive and each instance's share.
#
# Usage: bench/route_bench.sh [BUILD_DIR] [burst|failover|all]   (default: build all)
# Needs in BUILD_DIR/bin: pxserver, pxdesk, px_sample_fs, pxclient, bench_envelopes; perl
# with SOAP::Lite, wrk, curl, sqlite3, python3, and SQLite's ODBC driver (libsqliteodbc).
# A build from before route_policy existed still runs the burst part; its failover part then
# measures `first` only. Everything runs on loopback in a temp folder, stopped at the end.
#
# Settings from the environment:
#   BENCH_PROGRAMS  "pxserver pxdesk" (default) or either one
#   BENCH_CLIENTS   clients of a burst (default 20)
#   BENCH_BURSTS    bursts per program (default 3)
#   BENCH_CONNS     wrk connections of the failover part (default 64)
#   BENCH_DURATION  seconds per failover run (default 10)
#   BENCH_KEEP      1 keeps the temp folder (logs, answers)
set -euo pipefail

BUILD=${1:-build}
PART=${2:-all}
BIN=$(cd "$BUILD/bin" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
PROGRAMS=${BENCH_PROGRAMS:-"pxserver pxdesk"}
CLIENTS=${BENCH_CLIENTS:-20}
BURSTS=${BENCH_BURSTS:-3}
CONNS=${BENCH_CONNS:-64}
DURATION=${BENCH_DURATION:-10}
PERL_FS="$HERE/../tests/soap/peer_single_fs.pl"
ACTION="urn:PlexaServicesIntf-OrvexPlexaWS#SetClientRequest"
FS_A="{6D0E4A52-0B7C-4E1D-9A41-5B3C2F8E7D10}"
FS_B="{7E1F5B63-1C8D-4F2E-8B52-6C4D3A9F8E21}"

for tool in pxserver pxdesk px_sample_fs pxclient bench_envelopes; do
  [ -x "$BIN/$tool" ] || { echo "route_bench: $BIN/$tool is missing (build it first)" >&2; exit 2; }
done
for tool in perl wrk curl sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "route_bench: $tool is not installed" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/route_bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" = "1" ]; then echo "route_bench: kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stop_all() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PIDS=()
}

"$BIN/bench_envelopes" make "$WORK" 1024 >/dev/null
# Builds from before the routing policies know neither key: their brokers are run without.
POLICY_KEYS=""
if grep -q route_policy "$BIN/pxserver"; then POLICY_KEYS=yes; fi
BODY="$WORK/broker-1024.xml"

# start_fs NAME ARGS... : a feature server whose output goes to NAME.out; sets FS_URL, FS_PID.
start_fs() {
  local name=$1
  shift
  "$@" >"$WORK/$name.out" 2>&1 &
  FS_PID=$!
  PIDS+=("$FS_PID")
  wait_for_line "$WORK/$name.out" "^listening on" 20 "$FS_PID"
  FS_URL="http://127.0.0.1:$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$WORK/$name.out" | head -1)/soap/IStructuresInfo"
}

# start_broker PROGRAM POLICY : a fresh broker in a folder of its own; sets BROKER_URL.
start_broker() {
  local program=$1 policy=$2 dir port
  dir=$(mktemp -d "$WORK/$program.XXXX")
  port=$(free_port)
  cp "$BIN/$program" "$dir/"
  if [ "$program" = pxserver ]; then
    printf '[PX_CONNECTION]\ndef_port=%s\nSSL_port=-1\n%s\n' "$port" \
      "${POLICY_KEYS:+route_policy=$policy}" >"$dir/pxserver.ini"
    (cd "$dir" && exec ./pxserver /svc) >"$dir/out" 2>&1 &
  else
    # The registry: SQLite behind a data-link file, its tables as SQL Server would hold them.
    sqlite3 "$dir/registry.db" \
      "CREATE TABLE FS_TYPE (GUID varchar(38) NOT NULL, NAME varchar(50) NOT NULL);
       CREATE TABLE FS_STRUCTURE (GUID varchar(38) NOT NULL, NAME varchar(300) NOT NULL);
       CREATE TABLE FS_ADRESS (GUID varchar(38) NOT NULL, URL varchar(300), WSDL varchar(300),
         WSDL_SERVICE varchar(100), WSDL_PORT varchar(100), TYPE_GUID varchar(38) NOT NULL);"
    printf '[oledb]\r\n; Everything after this line is an OLE DB initstring\r\nProvider=MSDASQL.1;Persist Security Info=False;Extended Properties="Driver=SQLite3;Database=%s"\r\n' \
      "$dir/registry.db" >"$dir/MSSQL.udl"
    printf '[PX_TYPE]\nname=Bench\ni_guid={9E9E9E9E-0000-4000-8000-000000000009}\nplexa_guid={5F4E3D2C-1B0A-4998-8776-655443322110}\n[PX_CONNECTION]\ndef_port=%s\nwork_UDL=%s\nReceiveTimeout=30000\nConnectTimeout=5000\n%s\n' \
      "$port" "$dir/MSSQL.udl" "${POLICY_KEYS:+RoutePolicy=$policy}" >"$dir/pxdesk.ini"
    (cd "$dir" && QT_QPA_PLATFORM=offscreen exec ./pxdesk) >"$dir/out" 2>&1 &
  fi
  PIDS+=("$!")
  wait_for_line "$dir/out" "running" 60 "$!"
  BROKER_URL="http://127.0.0.1:$port"
}

register() {  # GUID URL
  "$BIN/pxclient" --url "$BROKER_URL" register --instance "$1" \
    --type "{A3B1C2D4-E5F6-4789-8ABC-DEF012345678}" --type-name "Bench" \
    --fs-url "$2" --structure BENCH >/dev/null
}

# --- burst --------------------------------------------------------------------------------
burst() {
  local program=$1 round i answered waits longest still
  echo
  echo "### $program: $CLIENTS clients at once against a single-connection feature server"
  echo
  echo "| burst | answered by the feature server | longest wait s | median wait s | still routed to afterwards |"
  echo "|---:|---:|---:|---:|---|"
  start_fs perl perl "$PERL_FS"
  start_broker "$program" first
  register "$FS_A" "$FS_URL"
  for round in $(seq "$BURSTS"); do
    rm -f "$WORK"/burst.*
    for i in $(seq "$CLIENTS"); do
      curl -s -o "$WORK/burst.$i.xml" -w '%{time_total}\n' --max-time 120 \
        -H 'Content-Type: text/xml; charset="utf-8"' -H "SOAPAction: \"$ACTION\"" \
        --data-binary "@$BODY" "$BROKER_URL/soap/OrvexPlexaWS" >"$WORK/burst.$i.time" &
    done
    wait_clients
    answered=$( (grep -l "perl:" "$WORK"/burst.*.xml 2>/dev/null || true) | wc -l)
    waits=$(cat "$WORK"/burst.*.time | sort -n)
    longest=$(echo "$waits" | tail -1)
    median=$(echo "$waits" | sed -n "$(((CLIENTS + 1) / 2))p")
    still=no
    curl -s --max-time 60 -H 'Content-Type: text/xml; charset="utf-8"' -H "SOAPAction: \"$ACTION\"" \
      --data-binary "@$BODY" "$BROKER_URL/soap/OrvexPlexaWS" | grep -q "perl:" && still=yes
    printf '| %d | %d / %d | %.2f | %.2f | %s |\n' "$round" "$answered" "$CLIENTS" "$longest" "$median" "$still"
  done
  stop_all
}

# Waits for the curl clients of a burst (and nothing else).
wait_clients() {
  local pid
  for pid in $(jobs -p); do
    case " ${PIDS[*]} " in *" $pid "*) ;; *) wait "$pid" 2>/dev/null || true ;; esac
  done
}

# --- failover -----------------------------------------------------------------------------
# failover_run PROGRAM POLICY KILL(1/0) -> prints a table row
failover_run() {
  local program=$1 policy=$2 kill_first=$3 a_pid out n bad a b
  start_fs a "$BIN/px_sample_fs" --port 0 --mode echo --record "$WORK/a.rec"
  a_pid=$FS_PID
  local a_url=$FS_URL
  start_fs b "$BIN/px_sample_fs" --port 0 --mode echo --record "$WORK/b.rec"
  start_broker "$program" "$policy"
  register "$FS_A" "$a_url"
  register "$FS_B" "$FS_URL"
  : >"$WORK/a.rec"
  : >"$WORK/b.rec"
  if [ "$kill_first" = 1 ]; then (sleep $((DURATION / 2)) && kill -KILL "$a_pid") & fi
  out=$(BENCH_CHECK_BODIES=1 wrk -t2 -c"$CONNS" -d"${DURATION}s" --timeout 30s \
    -s "$HERE/forward_post.lua" "$BROKER_URL/soap/OrvexPlexaWS" -- "$BODY" "$ACTION" \
    "$(cat "$WORK/marker")" 2>&1) || true
  wait_clients
  n=$(echo "$out" | sed -n 's/.* n=\([0-9]*\).*/\1/p')
  bad=$(echo "$out" | sed -n 's/.*non2xx=\([0-9]*\) sockerr=\([0-9]*\) wrong=\([0-9]*\).*/\1+\2+\3/p')
  a=$( (grep -o "</SOAP-ENV:Envelope>" "$WORK/a.rec" || true) | wc -l)
  b=$( (grep -o "</SOAP-ENV:Envelope>" "$WORK/b.rec" || true) | wc -l)
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$program" "$policy" \
    "$([ "$kill_first" = 1 ] && echo "first instance killed at $((DURATION / 2)) s" || echo "both alive")" \
    "$n" "$((bad))" "$a" "$b"
  stop_all
}

failover() {
  local program=$1 policies="first failover round_robin"
  [ -n "$POLICY_KEYS" ] || policies=first
  echo
  echo "### $program: two echo feature servers, wrk $CONNS connections, $DURATION s"
  echo
  echo "| program | route_policy | run | requests | failed (non-2xx + socket + wrong) | to the first | to the second |"
  echo "|---|---|---|---:|---:|---:|---:|"
  for policy in $policies; do failover_run "$program" "$policy" 1; done
  case " $policies " in *" round_robin "*) failover_run "$program" round_robin 0 ;; esac
}

# A piece of the encoded payload that only an echoed answer holds (as forward_bench.sh).
python3 - "$WORK/data-1024.xml" >"$WORK/marker" <<'PY'
import base64, sys
data = open(sys.argv[1], "rb").read()
print(base64.b64encode(data[120:180]).decode(), end="")
PY

echo "route_bench: $(date -u +%F) build $BUILD"
for program in $PROGRAMS; do
  case $PART in burst | all) burst "$program" ;; esac
  case $PART in failover | all) failover "$program" ;; esac
done
