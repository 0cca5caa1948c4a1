#!/usr/bin/env bash
# Fleet benchmark: pxserver brokers that share one PostgreSQL registry (db_url), on a
# throwaway cluster of the script's own (initdb into the temp folder, Unix socket only), with
# the sample feature server in echo mode behind them.
#
#   rate         wrk against (1) an nginx reverse proxy in front of the feature server, the
#                anchor (as in forward_bench.sh); (2) one broker on the registry; (3) two
#                brokers on it behind nginx with the sample configuration
#                packaging/nginx-pxbroker-fleet.conf (its ports filled in). The three are
#                measured in turns, BENCH_ROUNDS rounds per connection count; the ratios
#                broker / nginx, fleet / nginx and fleet / broker are taken within each round
#                and their medians reported, with every round's.
#   profile      CPU, system calls and context switches per request of each of the three
#                (perf stat, strace -c), every process of a path measured during the same run.
#   propagation  BENCH_CHANGES registry changes through broker A (registrations, removals and
#                evictions in turns), each timed from outside until broker B shows it
#                (bench_fleet_changes propagate: a client polls B right after A's answer).
#   registry     what the registry costs PostgreSQL per change, with BENCH_LISTENERS more
#                brokers listening: registrations and removals through A, one client and
#                BENCH_CLIENTS at once, durable commits and synchronous_commit off; the CPU of
#                every server process (/proc/PID/schedstat) and of the brokers, the statements
#                (pg_stat_statements: calls, time, WAL bytes); the watchers' cost when idle.
#   kill         wrk through the fleet's nginx, broker B killed with -9 halfway: requests that
#                failed, the connections B had at that moment, what nginx logged; then again
#                with "non_idempotent" added to proxy_next_upstream, for comparison only.
#
# Usage: bench/fleet_bench.sh [BUILD_DIR] [PART...]   (default: build, every part; nothing is
# built here). Needs in BUILD_DIR/bin: pxserver, px_sample_fs, pxclient, bench_envelopes,
# bench_fleet_changes; PostgreSQL's server (Debian's postgresql, with pg_stat_statements),
# nginx (nginx-light), wrk, curl, python3, ss; perf (linux-perf) and strace for the profile.
# scripts/deps.sh bench installs them. As root the cluster runs as the postgres user.
#
# Settings from the environment:
#   BENCH_DURATION   seconds per wrk measurement (default 5; each has 1 s of warm-up)
#   BENCH_CONNS      connection counts of the rate part (default "16 64 256")
#   BENCH_ROUNDS     rounds per connection count (default 3; 5 on a busy machine)
#   BENCH_SIZE       XMLDataPacket bytes before encoding (default 1024)
#   BENCH_THREADS    wrk threads (default 2)
#   BENCH_CHANGES    changes of the propagation part (default 100)
#   BENCH_CHURN      changes per registry measurement (default 2000)
#   BENCH_CLIENTS    clients at once of the second registry measurement (default 4)
#   BENCH_LISTENERS  brokers besides A and B that only listen, in the registry part (default 6)
#   BENCH_KILL_CONNS wrk connections of the kill part (default 64)
#   BENCH_KILL_DURATION  seconds of each kill run; B is killed halfway (default 10)
#   BENCH_KEEP       1 keeps the temp folder (logs, configurations, wrk output)
set -euo pipefail

BUILD=${1:-build}
shift || true
PARTS=${*:-"rate profile propagation registry kill"}
BIN=$(cd "$BUILD/bin" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
DURATION=${BENCH_DURATION:-5}
CONNS=${BENCH_CONNS:-"16 64 256"}
ROUNDS=${BENCH_ROUNDS:-3}
SIZE=${BENCH_SIZE:-1024}
THREADS=${BENCH_THREADS:-2}
CHANGES=${BENCH_CHANGES:-100}
CHURN=${BENCH_CHURN:-2000}
CLIENTS=${BENCH_CLIENTS:-4}
LISTENERS=${BENCH_LISTENERS:-6}
KILL_CONNS=${BENCH_KILL_CONNS:-64}
KILL_DURATION=${BENCH_KILL_DURATION:-10}
# run_wrk checks every answer for the payload.
# shellcheck disable=SC2034
CHECK=1
SAMPLE="$HERE/../packaging/nginx-pxbroker-fleet.conf"

wants() { [[ " $PARTS " == *" $1 "* ]]; }

for tool in pxserver px_sample_fs pxclient bench_envelopes bench_fleet_changes; do
  [ -x "$BIN/$tool" ] || { echo "fleet_bench: $BIN/$tool is missing (build it first)" >&2; exit 2; }
done
for tool in wrk curl python3 nginx ss; do
  command -v "$tool" >/dev/null || { echo "fleet_bench: $tool is not installed" >&2; exit 2; }
done
if wants profile; then
  for tool in perf strace; do
    command -v "$tool" >/dev/null ||
      { echo "fleet_bench: $tool is not installed (or leave out the profile part)" >&2; exit 2; }
  done
fi
PG_BIN=$(pg_config --bindir 2>/dev/null || true)
[ -x "$PG_BIN/initdb" ] || PG_BIN=$(dirname "$(ls /usr/lib/postgresql/*/bin/initdb 2>/dev/null | tail -1)")
[ -x "$PG_BIN/initdb" ] ||
  { echo "fleet_bench: PostgreSQL's server programs are not installed (postgresql)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/fleet_bench.XXXXXX)
# The cluster's user must reach its folder inside.
chmod 711 "$WORK"
declare -A PIDS=()
PG="$WORK/pg"

as_postgres() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

cleanup() {
  for name in "${!PIDS[@]}"; do stop "${PIDS[$name]}"; done
  if [ -f "$PG/data/postmaster.pid" ]; then
    as_postgres "$PG_BIN/pg_ctl" -D "$PG/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  if [ "${BENCH_KEEP:-0}" = "1" ]; then
    echo "fleet_bench: kept $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "fleet_bench: $*" >&2; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
LOAD_LINES=()
note_load() { LOAD_LINES+=("$1: $(load)"); }
note_load "start"

# --- the registry: a throwaway PostgreSQL cluster ------------------------------------------
# Durable as a primary would be (fsync and synchronous commits on, PostgreSQL's defaults);
# pg_stat_statements for the statements' costs.
mkdir "$PG"
[ "$(id -u)" = 0 ] && chown postgres: "$PG"
as_postgres "$PG_BIN/initdb" -D "$PG/data" -U pxbench -A trust -E UTF8 --locale=C \
  --no-instructions >"$WORK/initdb.out" 2>&1 ||
  { cat "$WORK/initdb.out" >&2; exit 1; }
as_postgres mkdir "$PG/sock"
cat >>"$PG/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$PG/sock'
port = 5432
max_connections = 200
shared_preload_libraries = 'pg_stat_statements'
pg_stat_statements.track = all
pg_stat_statements.track_utility = on
log_min_messages = warning
EOF
as_postgres "$PG_BIN/pg_ctl" -D "$PG/data" -l "$PG/server.log" -w -t 60 start >/dev/null
PG_MAIN=$(head -1 "$PG/data/postmaster.pid")
sql() {  # DATABASE SQL -> rows, values separated by "|"
  psql -X -q -At -v ON_ERROR_STOP=1 "host=$PG/sock port=5432 user=pxbench dbname=$1" -c "$2"
}
sql postgres "create database px" >/dev/null
sql px "create extension pg_stat_statements" >/dev/null
db_url() { echo "postgresql://pxbench@/px?host=$PG/sock&port=5432&application_name=bench-$1"; }

# --- the feature server ---------------------------------------------------------------------
start_echo_fs
PIDS[fs]=$FS_PID

# --- the anchor: nginx in front of the feature server ----------------------------------------
start_anchor_nginx
PIDS[nginx]=$NGINX_PID

# --- the brokers ----------------------------------------------------------------------------
# start_broker NAME HTTP_PORT HTTPS_PORT (-1: none): a broker on the registry, its home
# WORK/NAME, the certificates shared in WORK/certs (made by the first one).
declare -A HTTP=()
start_broker() {
  local name=$1 http=$2 https=$3 dir="$WORK/$1"
  mkdir -p "$dir" "$WORK/certs"
  printf '[PX]\ncertificate_path=%s/\n[PX_CONNECTION]\ndef_port=%s\nSSL_port=%s\ndb_url=%s\n' \
    "$WORK/certs" "$http" "$https" "$(db_url "$name")" >"$dir/pxserver.ini"
  "$BIN/pxserver" /svc --home "$dir" >"$dir.out" 2>&1 &
  PIDS[$name]=$!
  HTTP[$name]=$http
  wait_for_line "$dir.out" "pxserver: running" 120 "${PIDS[$name]}"
}
other_port() {  # a free port that is none of the arguments
  local p
  p=$(free_port)
  while [[ " $* " == *" $p "* ]]; do p=$(free_port); done
  echo "$p"
}
A_HTTP=$(free_port)
A_HTTPS=$(other_port "$A_HTTP")
B_HTTP=$(other_port "$A_HTTP" "$A_HTTPS")
B_HTTPS=$(other_port "$A_HTTP" "$A_HTTPS" "$B_HTTP")
start_broker a "$A_HTTP" "$A_HTTPS"
start_broker b "$B_HTTP" "$B_HTTPS"
broker_url() { echo "http://127.0.0.1:${HTTP[$1]}/soap/OrvexPlexaWS"; }

# serve_bench GUID URL: the instance GUID at URL serves the structure BENCH, registered
# through A (the one that served it before removed).
BENCH_GUID=""
serve_bench() {
  if [ -n "$BENCH_GUID" ]; then
    "$BIN/pxclient" --url "http://127.0.0.1:$A_HTTP" remove "$BENCH_GUID" >/dev/null || true
  fi
  "$BIN/pxclient" --url "http://127.0.0.1:$A_HTTP" register --instance "$1" \
    --type "{A3B1C2D4-E5F6-4789-8ABC-DEF012345678}" --type-name "Bench echo" \
    --fs-url "$2" --structure BENCH >/dev/null
  BENCH_GUID=$1
}
ECHO_GUID="{6D0E4A52-0B7C-4E1D-9A41-5B3C2F8E7D10}"
serve_bench "$ECHO_GUID" "$FS_URL"

# --- the fleet: the sample nginx configuration in front of A and B ---------------------------
# fleet_conf NAME HTTP HTTPS [NEXT_UPSTREAM [WORKERS [LOG]]]: WORK/NAME/nginx.conf, the sample
# with this run's ports and two brokers instead of three; NEXT_UPSTREAM replaces the
# proxy_next_upstream conditions ("error timeout"), WORKERS the worker_processes (auto); LOG=1
# writes an access log of each request's status and the brokers it went to.
fleet_conf() {
  local dir="$WORK/$1"
  mkdir -p "$dir"
  [ -e "$dir/certs" ] || ln -s "$WORK/certs" "$dir/certs"
  {
    if [ "$(id -u)" = 0 ]; then echo "user root;"; fi
    sed -e "s/127\.0\.0\.1:7007;/127.0.0.1:$2;/" -e "s/127\.0\.0\.1:7008 ssl;/127.0.0.1:$3 ssl;/" \
      -e "s/127\.0\.0\.1:7107 /127.0.0.1:$A_HTTP /" -e "s/127\.0\.0\.1:7108 /127.0.0.1:$A_HTTPS /" \
      -e "s/127\.0\.0\.1:7207 /127.0.0.1:$B_HTTP /" -e "s/127\.0\.0\.1:7208 /127.0.0.1:$B_HTTPS /" \
      -e '/127\.0\.0\.1:730[78] /d' \
      -e "s/^\( *proxy_next_upstream\) error timeout;/\1 ${4:-error timeout};/" \
      -e "s/^worker_processes auto;/worker_processes ${5:-auto};/" "$SAMPLE" |
      if [ "${6:-0}" = 1 ]; then
        sed "s/^\( *\)access_log off;/\1log_format upstreams '\$status \$upstream_addr \$upstream_status';\n\1access_log access.log upstreams;/"
      else
        cat
      fi
  } >"$dir/nginx.conf"
  if grep -q '127\.0\.0\.1:7[0-9]0[78]' "$dir/nginx.conf" ||
    ! grep -q "proxy_next_upstream ${4:-error timeout};" "$dir/nginx.conf" ||
    ! grep -q "^worker_processes ${5:-auto};" "$dir/nginx.conf"; then
    say "the sample configuration is not what this script expects: see $dir/nginx.conf"
    exit 1
  fi
}
# start_fleet_nginx NAME HTTP: (again) nginx of WORK/NAME, its error log emptied.
start_fleet_nginx() {
  local dir="$WORK/$1"
  stop "${PIDS[$1]:-}"
  : >"$dir/error.log"
  rm -f "$dir/access.log"
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' >"$dir.out" 2>&1 &
  PIDS[$1]=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$2/healthz" && return 0
    sleep 0.1
  done
  say "the nginx of $dir did not start:"
  cat "$dir.out" "$dir/error.log" >&2
  exit 1
}
FLEET_HTTP=$(other_port "$A_HTTP" "$A_HTTPS" "$B_HTTP" "$B_HTTPS" "$NGINX_PORT")
FLEET_HTTPS=$(other_port "$A_HTTP" "$A_HTTPS" "$B_HTTP" "$B_HTTPS" "$NGINX_PORT" "$FLEET_HTTP")
fleet_conf fleet "$FLEET_HTTP" "$FLEET_HTTPS"
start_fleet_nginx fleet "$FLEET_HTTP"
FLEET_URL="http://127.0.0.1:$FLEET_HTTP/soap/OrvexPlexaWS"
# The same with a single nginx worker, for the rate part: how much of the fleet's rate is
# nginx's workers.
WIDE_HTTP=$(other_port "$A_HTTP" "$A_HTTPS" "$B_HTTP" "$B_HTTPS" "$NGINX_PORT" "$FLEET_HTTP" "$FLEET_HTTPS")
WIDE_HTTPS=$(other_port "$A_HTTP" "$A_HTTPS" "$B_HTTP" "$B_HTTPS" "$NGINX_PORT" "$FLEET_HTTP" "$FLEET_HTTPS" "$WIDE_HTTP")
WIDE_URL="http://127.0.0.1:$WIDE_HTTP/soap/OrvexPlexaWS"
if wants rate; then
  fleet_conf wide "$WIDE_HTTP" "$WIDE_HTTPS" "error timeout" 1
  start_fleet_nginx wide "$WIDE_HTTP"
fi

# --- bodies, and a check that each path answers with the payload -----------------------------
mkdir "$WORK/bodies"
"$BIN/bench_envelopes" make "$WORK/bodies" "$SIZE" >/dev/null
BROKER_BODY="$WORK/bodies/broker-$SIZE.xml"
DIRECT_BODY="$WORK/bodies/direct-$SIZE.xml"
DATA="$WORK/bodies/data-$SIZE.xml"
BROKER_ACTION="urn:PlexaServicesIntf-OrvexPlexaWS#SetClientRequest"
DIRECT_ACTION="urn:SendStructuresInfoIntf-IStructuresInfo#Structures"
verify() {  # URL BODY ACTION: one call answered 200 with the data echoed back
  local status
  status=$(curl -s -o "$WORK/answer.xml" -w '%{http_code}' --max-time 30 \
    -H 'Content-Type: text/xml; charset="utf-8"' -H "SOAPAction: \"$3\"" \
    --data-binary "@$2" "$1") || status="curl failed"
  if [ "$status" != "200" ]; then
    say "$1 answered $status"
    return 1
  fi
  "$BIN/bench_envelopes" check "$WORK/answer.xml" "$DATA"
}
verify "$NGINX_URL" "$DIRECT_BODY" "$DIRECT_ACTION"
verify "$(broker_url a)" "$BROKER_BODY" "$BROKER_ACTION"
verify "$(broker_url b)" "$BROKER_BODY" "$BROKER_ACTION"
verify "$FLEET_URL" "$BROKER_BODY" "$BROKER_ACTION"
if wants rate; then verify "$WIDE_URL" "$BROKER_BODY" "$BROKER_ACTION"; fi
MARKER=$(python3 - "$DATA" <<'EOF'
import base64, sys
data = open(sys.argv[1], "rb").read()
print(base64.b64encode(data[120:180]).decode())
EOF
)
grep -qF "$MARKER" "$WORK/answer.xml" || { say "marker not found in the answer"; exit 1; }
say "answers verified (brokers $A_HTTP and $B_HTTP, fleet nginx $FLEET_HTTP, anchor $NGINX_PORT)"

# Client requests a broker has answered so far (its /metrics).
served() {
  curl -s --max-time 10 "http://127.0.0.1:${HTTP[$1]}/metrics" |
    awk '/^px_requests_total\{operation="SetClientRequest"/ { n += $NF } END { printf "%d", n }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print 0 }'; }

OUT="$WORK/report.md"
: >"$OUT"
report() { printf '%s\n' "$@" >>"$OUT"; }

# --- rate ----------------------------------------------------------------------------------
if wants rate; then
  report "" "### Requests per second: ${SIZE}-byte payload, ${DURATION} s per measurement, $ROUNDS round(s), wrk -t$THREADS" ""
  report "| conns | nginx req/s | broker req/s | fleet req/s | broker / nginx | fleet / nginx | fleet / broker | fleet, nginx with one worker: req/s | its / nginx | every round (broker/nginx, fleet/nginx) | p99 ms nginx / broker / fleet | fleet's share A / B | errors nginx · broker · fleet · fleet with one worker |"
  report "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---|---|"
  BAD=""
  sql px "select pg_stat_statements_reset()" >/dev/null
  for conns in $CONNS; do
    say "rate: $conns connections"
    rows=()
    for round in $(seq "$ROUNDS"); do
      n=$(run_wrk "$NGINX_URL" "$DIRECT_BODY" "$DIRECT_ACTION" "$conns")
      b=$(run_wrk "$(broker_url a)" "$BROKER_BODY" "$BROKER_ACTION" "$conns")
      sa=$(served a)
      sb=$(served b)
      f=$(run_wrk "$FLEET_URL" "$BROKER_BODY" "$BROKER_ACTION" "$conns")
      sa=$(($(served a) - sa))
      sb=$(($(served b) - sb))
      w=$(run_wrk "$WIDE_URL" "$BROKER_BODY" "$BROKER_ACTION" "$conns")
      rows+=("$(ratio "${b%% *}" "${n%% *}") $(ratio "${f%% *}" "${n%% *}") $(ratio "${f%% *}" "${b%% *}") $(ratio "${w%% *}" "${n%% *}")|$n|$b|$f|$w|$sa $sb")
      say "  round $round: nginx ${n%% *}, broker ${b%% *}, fleet ${f%% *}, fleet per core ${w%% *}"
    done
    col() { printf '%s\n' "${rows[@]}" | cut -d'|' -f1 | awk -v c="$1" '{ print $c }' | median; }
    rate_of() { printf '%s\n' "${rows[@]}" | cut -d'|' -f"$1" | awk '{ print $1 }' | median; }
    p99_of() { printf '%s\n' "${rows[@]}" | cut -d'|' -f"$1" | awk '{ print $4 }' | median; }
    errs_of() {
      printf '%s\n' "${rows[@]}" | cut -d'|' -f"$1" | awk '{ n += $5; s += $6; w += $7 } END { printf "%d/%d/%d", n, s, w }'
    }
    every=$(printf '%s\n' "${rows[@]}" | cut -d'|' -f1 | awk '{ printf "%s%.2f, %.2f", (NR > 1 ? "; " : ""), $1, $2 }')
    share=$(printf '%s\n' "${rows[@]}" | cut -d'|' -f6 |
      awk '{ a += $1; b += $2 } END { if (a + b) printf "%.0f%% / %.0f%%", 100 * a / (a + b), 100 * b / (a + b); else print "-" }')
    report "$(printf '| %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.0f | %.2f | %s | %s / %s / %s | %s | %s · %s · %s · %s |' \
      "$conns" "$(rate_of 2)" "$(rate_of 3)" "$(rate_of 4)" "$(col 1)" "$(col 2)" "$(col 3)" \
      "$(rate_of 5)" "$(col 4)" "$every" "$(p99_of 2)" "$(p99_of 3)" "$(p99_of 4)" "$share" \
      "$(errs_of 2)" "$(errs_of 3)" "$(errs_of 4)" "$(errs_of 5)")"
    # A failed forward evicts the feature server; what came after would measure "not available".
    if ! verify "$FLEET_URL" "$BROKER_BODY" "$BROKER_ACTION" 2>>"$WORK/verify.log"; then
      BAD+=" ${conns}c"
      BENCH_GUID=""
      serve_bench "$ECHO_GUID" "$FS_URL" || true
    fi
  done
  report "" "nginx: the anchor, nginx in front of the feature server. broker: broker A alone. fleet: nginx with the sample configuration (one worker, a new connection to a broker per request) in front of A and B. Ratios are taken within each round (the four measured one after the other) and their medians shown; req/s and p99 are medians over the rounds. Errors: non-2xx / socket errors / answers without the payload, summed over the rounds."
  [ -z "$BAD" ] || report "" "WARNING: forwarding failed after:$BAD (see the brokers' logs); those figures are not valid"
  report "" "Statements PostgreSQL ran meanwhile (pg_stat_statements; the brokers route from memory): $(sql px "select coalesce(string_agg(calls || ' × ' || regexp_replace(left(query, 40), '[|\n]', ' ', 'g'), '; '), 'none') from pg_stat_statements where dbid = (select oid from pg_database where datname = 'px') and query not like '%pg_stat%'")."
  stop "${PIDS[wide]}"
  unset "PIDS[wide]"
  note_load "after rate"
fi

# --- profile -------------------------------------------------------------------------------
# wrk_count URL BODY ACTION SECONDS -> requests answered (64 connections, no body check)
wrk_count() {
  BENCH_CHECK_BODIES=0 wrk -t2 -c64 -d"${4}s" --timeout 10s -s "$HERE/forward_post.lua" "$1" -- \
    "$2" "$3" 2>&1 | sed -n 's/^BENCH .* n=\([0-9]*\).*/\1/p'
}
# profile PATH URL BODY ACTION NAME=PIDS... -> a table row per NAME: perf stat on each group
# of processes during one wrk run, then strace -c -f on each during another.
profile() {
  local path=$1 url=$2 body=$3 action=$4 g name n cpu cs sc
  shift 4
  local waits=()
  for g in "$@"; do
    perf stat -x, -e task-clock,context-switches -p "${g#*=}" -o "$WORK/perf-${g%%=*}.txt" \
      -- sleep "$((DURATION + 1))" 2>/dev/null &
    waits+=("$!")
  done
  sleep 0.5
  n=$(wrk_count "$url" "$body" "$action" "$DURATION")
  wait "${waits[@]}" || true
  waits=()
  for g in "$@"; do
    local args=()
    for p in ${g#*=}; do args+=(-p "$p"); done
    strace -c -f -o "$WORK/strace-${g%%=*}.txt" "${args[@]}" 2>/dev/null &
    waits+=("$!")
  done
  sleep 1
  local m
  m=$(wrk_count "$url" "$body" "$action" 3)
  for w in "${waits[@]}"; do kill -INT "$w" 2>/dev/null || true; done
  wait "${waits[@]}" 2>/dev/null || true
  for g in "$@"; do
    name=${g%%=*}
    cpu=$(awk -F, -v n="$n" '$3 == "task-clock" { printf "%.0f", $1 * 1000 / n }' "$WORK/perf-$name.txt")
    cs=$(awk -F, -v n="$n" '$3 == "context-switches" { printf "%.2f", $1 / n }' "$WORK/perf-$name.txt")
    # calls is the fourth column: the errors column is empty when no call failed
    sc=$(awk -v n="$m" '$NF == "total" { printf "%.1f", $4 / n }' "$WORK/strace-$name.txt")
    report "| $path | $name | ${cpu:-?} | ${sc:-?} | ${cs:-?} | $n |"
  done
}
if wants profile; then
  say "profile (64 connections)"
  report "" "### Per request (${SIZE}-byte payload, 64 connections)" ""
  report "| path | processes | CPU µs | system calls | context switches | requests (perf run) |"
  report "|---|---|---:|---:|---:|---:|"
  workers=$(pgrep -d' ' -P "${PIDS[nginx]}")
  profile "nginx → feature server" "$NGINX_URL" "$DIRECT_BODY" "$DIRECT_ACTION" \
    "nginx workers=${workers// /,}"
  profile "broker A → feature server" "$(broker_url a)" "$BROKER_BODY" "$BROKER_ACTION" \
    "broker A=${PIDS[a]}"
  workers=$(pgrep -d' ' -P "${PIDS[fleet]}")
  profile "fleet nginx → A, B → feature server" "$FLEET_URL" "$BROKER_BODY" \
    "$BROKER_ACTION" "fleet nginx=${workers// /,}" "brokers A+B=${PIDS[a]},${PIDS[b]}"
  report "" "CPU and context switches from perf stat over one ${DURATION}-s wrk run, system calls from strace -c -f over another of 3 s (strace slows it), each divided by the requests of its run. The feature server is not counted."
  note_load "after profile"
fi

# --- propagation -----------------------------------------------------------------------------
DEAD_URL="http://127.0.0.1:$(other_port "$A_HTTP" "$A_HTTPS" "$B_HTTP" "$B_HTTPS" "$NGINX_PORT" "$FLEET_HTTP" "$FLEET_HTTPS" "$FS_PORT")/soap/IStructuresInfo"
# prop_run LABEL: CHANGES changes through A watched at B; table rows.
prop_run() {
  local label=$1 file="$WORK/propagation-${1// /-}.txt" line
  "$BIN/bench_fleet_changes" propagate "$(broker_url a)" "$(broker_url b)" "$FS_URL" "$DEAD_URL" \
    "$CHANGES" >"$file"
  line=$(grep '^PROPAGATION' "$file")
  get() { echo "$line" | sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
  report "| $label | all $(get n) | $(get ack_median_ms) | $(get median_ms) | $(get worst_ms) | $(get first_poll) / $(get n) | $(get send_median_ms) | $(get send_worst_ms) | $(get poll_median_ms) |"
  for kind in registration removal eviction; do
    report "$(awk -v k="$kind" -v l="$label" '$1 == "CHANGE" && $3 == k { n++; a[n] = $4; s[n] = $5; if ($6 == 1) f++ }
      function med(v, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }; return v[int((n + 1) / 2)] }
      END { if (n) { w = 0; for (i = 1; i <= n; i++) if (s[i] > w) w = s[i];
        printf "| %s | %ss %d | %.3f | %.3f | %.3f | %d / %d | | | |", l, k, n, med(a, n), med(s, n), w, f, n } }' "$file")"
  done
}
if wants propagation; then
  say "propagation: $CHANGES changes through A, watched at B; idle, then under load"
  report "" "### Propagation: $CHANGES changes committed through broker A, watched at broker B" ""
  report "| brokers | changes | A's answer, median ms | B shows it after A's answer: median ms | worst ms | shown at B's first answer | B shows it after the change was sent to A: median ms | worst ms | one poll of B, median ms |"
  report "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  prop_run "idle"
  BENCH_CHECK_BODIES=0 wrk -t"$THREADS" -c64 -d600s --timeout 10s -s "$HERE/forward_post.lua" \
    "$FLEET_URL" -- "$BROKER_BODY" "$BROKER_ACTION" >"$WORK/propagation-load.wrk" 2>&1 &
  load_pid=$!
  sleep 1
  prop_run "under load"
  kill -INT "$load_pid" 2>/dev/null || true
  wait "$load_pid" 2>/dev/null || true
  report "" "Measured from outside: right after A's answer a client asks B again and again (no pause) until B's answer shows the change — a routed request for a registration or removal (echoed data, or \"not available\"), GetStructuresList for the instances at an address where nothing listens (a routed request would make B evict them itself). \"B shows it after A's answer\" ends when that answer arrives, so it includes one poll's round trip. A answers a change only once its own route table has it (its own watcher reread the rows); B's watcher is sent the same notification at the commit. Under load: wrk -c64 through the fleet's nginx meanwhile ($(sed -n 's/^BENCH rps=\([0-9]*\).*/\1/p' "$WORK/propagation-load.wrk") req/s)."
  note_load "after propagation"
fi

# --- registry ------------------------------------------------------------------------------
# CPU time of every server process of the cluster (ns, /proc/PID/schedstat).
pg_snapshot() {
  local pid
  for pid in "$PG_MAIN" $(pgrep -P "$PG_MAIN"); do
    if [ -r "/proc/$pid/schedstat" ]; then echo "$pid $(cut -d' ' -f1 "/proc/$pid/schedstat")"; fi
  done
  # Children already gone (autovacuum workers, this script's psql sessions), in clock ticks.
  awk -v t="$(getconf CLK_TCK)" '{ printf "reaped %.0f\n", ($16 + $17) * 1e9 / t }' "/proc/$PG_MAIN/stat"
}
# What each server process is: "PID role", role one of command-NAME, watcher-NAME, other.
pg_roles() {
  sql px "select pid, application_name, backend_type, left(query, 9) from pg_stat_activity" |
    awk -F'|' '{
      if ($2 ~ /^bench-/) {
        n = substr($2, 7)
        if ($4 ~ /^(select .A|LISTEN|select 1)/) print $1, "watcher-" n; else print $1, "command-" n
      } else print $1, "other"
    }'
}
broker_cpu_ns() {  # PID: CPU time of the process's threads so far, ns
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f", n }'
}
# registry_run LABEL CLIENTS: CHURN changes through A; a row of the cost table and the
# statements' table.
registry_run() {
  local label=$1 clients=$2 line a0 b0 a1 b1
  sql px "select pg_stat_statements_reset()" >/dev/null
  local lsn0 lsn1
  lsn0=$(sql px "select pg_current_wal_lsn()")
  pg_snapshot >"$WORK/pg-before.txt"
  a0=$(broker_cpu_ns "${PIDS[a]}")
  b0=$(broker_cpu_ns "${PIDS[b]}")
  line=$("$BIN/bench_fleet_changes" churn "$(broker_url a)" "$FS_URL" "$CHURN" "$clients")
  a1=$(broker_cpu_ns "${PIDS[a]}")
  b1=$(broker_cpu_ns "${PIDS[b]}")
  pg_snapshot >"$WORK/pg-after.txt"
  lsn1=$(sql px "select pg_current_wal_lsn()")
  pg_roles >"$WORK/pg-roles.txt"
  local changes rate ack p99
  changes=$(echo "$line" | sed -n 's/.* changes=\([^ ]*\).*/\1/p')
  rate=$(echo "$line" | sed -n 's/.* per_second=\([^ ]*\).*/\1/p')
  ack=$(echo "$line" | sed -n 's/.* ack_median_ms=\([^ ]*\).*/\1/p')
  p99=$(echo "$line" | sed -n 's/.* ack_p99_ms=\([^ ]*\).*/\1/p')
  # Per change, µs: A's command connection, the watchers (mean per broker), the server's
  # other processes, and all of it.
  local costs
  costs=$(awk -v n="$changes" -v k="$((LISTENERS + 2))" '
    FILENAME ~ /roles/ { role[$1] = $2; next }
    FILENAME ~ /before/ { before[$1] = $2; next }
    { if (!($1 in before)) next; d = ($2 - before[$1]) / 1000 / n
      r = ($1 in role) ? role[$1] : "other"
      if (r == "command-a") cmd += d; else if (r ~ /^watcher-/) { w += d; nw++ } else if (r ~ /^command-/) idle += d; else bg += d
      all += d }
    END { printf "%.0f %.1f %d %.0f %.0f %.1f", cmd, (nw ? w / nw : 0), nw, bg, all, idle }' \
    "$WORK/pg-roles.txt" "$WORK/pg-before.txt" "$WORK/pg-after.txt")
  local cmd watcher nw bg all idle
  read -r cmd watcher nw bg all idle <<<"$costs"
  local wal
  wal=$(sql px "select round(pg_wal_lsn_diff('$lsn1', '$lsn0') / $changes)")
  report "| $label | $clients | $changes | $rate | $ack / $p99 | $cmd | $watcher ($nw watchers) | $bg | $all | $wal | $(awk -v a="$a0" -v b="$a1" -v n="$changes" 'BEGIN { printf "%.0f", (b - a) / 1000 / n }') | $(awk -v a="$b0" -v b="$b1" -v n="$changes" 'BEGIN { printf "%.0f", (b - a) / 1000 / n }') |"
  # The statements, per change.
  sql px "select calls, total_exec_time, wal_bytes, regexp_replace(left(query, 70), '[|\n]', ' ', 'g')
          from pg_stat_statements where dbid = (select oid from pg_database where datname = 'px')
            and query not like '%pg_stat%' and query not like '%wal_lsn%' order by total_exec_time desc limit 14" |
    awk -F'|' -v n="$changes" -v l="$label" '{ printf "| %s | `%s` | %.2f | %.1f | %.0f |\n", l, $4, $1 / n, ($1 ? $2 * 1000 / $1 : 0), ($1 ? $3 / $1 : 0) }' \
    >>"$WORK/statements.md"
}
if wants registry; then
  say "registry: $LISTENERS more brokers listening"
  for i in $(seq "$LISTENERS"); do start_broker "l$i" "$(free_port)" -1; done
  : >"$WORK/statements.md"
  report "" "### What the registry costs per change: $CHURN changes (registrations and removals) through A, $((LISTENERS + 2)) brokers listening" ""
  report "| commits | clients | changes | changes/s | A's answer median / p99 ms | PostgreSQL CPU µs per change: A's writing connection | per listening broker (its watcher) | other server processes | all of PostgreSQL | WAL bytes per change | broker A CPU µs per change | broker B CPU µs per change (listening only) |"
  report "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"
  registry_run "durable" 1
  registry_run "durable" "$CLIENTS"
  sql px "alter system set synchronous_commit = off" >/dev/null
  sql px "select pg_reload_conf()" >/dev/null
  registry_run "synchronous_commit off" 1
  sql px "alter system reset synchronous_commit" >/dev/null
  sql px "select pg_reload_conf()" >/dev/null
  report "" "PostgreSQL's CPU from /proc/PID/schedstat of every server process (each connection is a process of its own, told apart by pg_stat_activity); \"other\" is the postmaster, WAL writer, checkpointer, background writer, autovacuum, and children that ended meanwhile (in 10 ms ticks). The brokers' CPU from /proc/PID/task/*/schedstat; WAL from pg_current_wal_lsn() before and after. Each broker holds two connections: one that writes (idle unless the broker takes registrations) and its watcher (LISTEN, and a reread of the changed instances' rows after each notification)."
  report "" "#### The statements per change (pg_stat_statements; execution time only, without the round trips)" ""
  report "| commits | statement | calls per change | mean µs | WAL bytes per call |"
  report "|---|---|---:|---:|---:|"
  cat "$WORK/statements.md" >>"$OUT"
  # The watchers' cost when nothing changes: a "select 1" after each second of silence.
  sql px "select pg_stat_statements_reset()" >/dev/null
  pg_roles >"$WORK/pg-roles.txt"
  pg_snapshot >"$WORK/pg-before.txt"
  sleep 10
  pg_snapshot >"$WORK/pg-after.txt"
  pings=$(sql px "select coalesce(sum(calls), 0) from pg_stat_statements where query = 'select \$1'")
  idle=$(awk -v pings="$pings" 'FILENAME ~ /roles/ { role[$1] = $2; next } FILENAME ~ /before/ { before[$1] = $2; next }
    ($1 in before) && (role[$1] ~ /^watcher-/) { w += $2 - before[$1]; n++ }
    END { printf "%.1f µs per second per broker (%d watchers, %d sign-of-life queries in all: %.0f µs each)", (n ? w / n / 1000 / 10 : 0), n, pings, (pings ? w / 1000 / pings : 0) }' \
    "$WORK/pg-roles.txt" "$WORK/pg-before.txt" "$WORK/pg-after.txt")
  report "" "Idle (10 s without a change), PostgreSQL CPU of the watchers: $idle."
  # One feature server dying under load: every call that fails on it, at each broker, removes
  # its instance, whether or not an earlier one already did.
  say "registry: a feature server killed under load"
  "$BIN/px_sample_fs" --port 0 --mode echo >"$WORK/fs2.out" 2>&1 &
  PIDS[fs2]=$!
  wait_for_line "$WORK/fs2.out" "^listening on" 10 "${PIDS[fs2]}"
  FS2_URL="http://127.0.0.1:$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$WORK/fs2.out" | head -1)/soap/IStructuresInfo"
  serve_bench "{7E1F5B63-1C8D-4F2E-8B52-6C4D3A9F8E21}" "$FS2_URL"
  sql px "select pg_stat_statements_reset()" >/dev/null
  BENCH_CHECK_BODIES=0 wrk -t"$THREADS" -c64 -d4s --timeout 10s -s "$HERE/forward_post.lua" \
    "$FLEET_URL" -- "$BROKER_BODY" "$BROKER_ACTION" >"$WORK/fs-death.wrk" 2>&1 &
  wrk_pid=$!
  sleep 2
  kill -KILL "${PIDS[fs2]}"
  wait "$wrk_pid" || true
  wait "${PIDS[fs2]}" 2>/dev/null || true
  unset "PIDS[fs2]"
  evictions=$(sql px "select coalesce(sum(calls), 0) || ' ' || coalesce(sum(rows), 0) from pg_stat_statements where query like 'delete from FS_ADRESS%'")
  rereads=$(sql px "select coalesce(sum(calls), 0) from pg_stat_statements where query like 'select \$_, GUID, URL%'")
  report "" "A feature server killed with -9 under load (wrk -c64 through the fleet's nginx): $(echo "$evictions" | cut -d' ' -f1) removal transactions (brokers A and B together) for $(echo "$evictions" | cut -d' ' -f2) row removed, and $rereads rereads by the $((LISTENERS + 2)) watchers: each call that failed on it removed its instance again."
  # Evicted already: nothing to remove.
  BENCH_GUID=""
  serve_bench "$ECHO_GUID" "$FS_URL"
  for i in $(seq "$LISTENERS"); do stop "${PIDS[l$i]}"; unset "PIDS[l$i]"; done
  note_load "after registry"
fi

# --- kill -9 behind nginx ----------------------------------------------------------------------
# kill_run LABEL ROUND [QUIET]: wrk through the fleet's nginx, B killed with -9 halfway; a
# table row unless QUIET is given.
kill_run() {
  local label=$1 round=$2 file="$WORK/kill-${1// /-}-$2" out n non2xx sockerr wrong before_a
  if ! kill -0 "${PIDS[b]}" 2>/dev/null; then
    wait "${PIDS[b]}" 2>/dev/null || true
    start_broker b "$B_HTTP" "$B_HTTPS"
  fi
  start_fleet_nginx fleet "$FLEET_HTTP"
  # Until nginx sends requests to B again.
  local s0
  s0=$(served b)
  for _ in $(seq 100); do
    curl -s -o /dev/null -H 'Content-Type: text/xml; charset="utf-8"' \
      -H "SOAPAction: \"$BROKER_ACTION\"" --data-binary "@$BROKER_BODY" "$FLEET_URL"
    [ "$(served b)" -gt "$s0" ] && break
  done
  before_a=$(served a)
  BENCH_CHECK_BODIES=1 wrk -t"$THREADS" -c"$KILL_CONNS" -d"${KILL_DURATION}s" --timeout 10s \
    -s "$HERE/forward_post.lua" "$FLEET_URL" -- "$BROKER_BODY" "$BROKER_ACTION" "$MARKER" \
    >"$file.wrk" 2>&1 &
  local wrk_pid=$!
  sleep "$(awk -v d="$KILL_DURATION" 'BEGIN { print d / 2 }')"
  # The connections to B just before the kill, both ends (all on loopback), for a look
  # afterwards (BENCH_KEEP=1).
  ss -Htan "( sport = :$B_HTTP or dport = :$B_HTTP )" >"$file.ss"
  kill -KILL "${PIDS[b]}"
  wait "$wrk_pid" || true
  wait "${PIDS[b]}" 2>/dev/null || true
  cp "$WORK/fleet/error.log" "$file.log"
  out=$(sed -n 's/^BENCH .* non2xx=\([0-9]*\) sockerr=\([0-9]*\) wrong=\([0-9]*\) n=\([0-9]*\).*/\1 \2 \3 \4/p' "$file.wrk")
  read -r non2xx sockerr wrong n <<<"$out"
  # What nginx logged, by the step it was at: a request sent and its answer not begun (lost
  # without non_idempotent), or the connection not made (sent on to the next broker).
  local lost connecting other
  lost=$(grep -c 'while reading response header\|while sending request' "$file.log" || true)
  connecting=$(grep -c 'while connecting to upstream' "$file.log" || true)
  other=$(grep '\[error\]' "$file.log" | grep -vc 'while reading response header\|while sending request\|while connecting to upstream' || true)
  [ -z "${3:-}" ] || return 0
  report "| $label | $round | $n | $((non2xx + sockerr + wrong)) ($non2xx / $sockerr / $wrong) | $lost | $connecting | $other | $(($(served a) - before_a)) |"
  if [ "$round" = 1 ]; then
    sed 's/^.*\[error\] [0-9#]*: \*[0-9]* //; s/, client: .*//' "$file.log" | sort | uniq -c |
      sed "s/^/    $label: /" >>"$WORK/kill-lines.txt"
  fi
}
KILL_ROUNDS=${BENCH_KILL_ROUNDS:-3}
if wants kill; then
  say "kill: B killed with -9 under load, $KILL_ROUNDS times for each configuration"
  report "" "### Broker B killed with -9 behind nginx: wrk -c$KILL_CONNS through the fleet's nginx for ${KILL_DURATION} s, the kill at half time" ""
  report "| nginx configuration | run | requests answered | failed (non-2xx / socket errors / without the payload) | nginx: request sent to B, answer not begun | nginx: connection to B failed (sent on to A) | nginx: other errors | requests A served meanwhile |"
  report "|---|---:|---:|---|---:|---:|---:|---:|"
  : >"$WORK/kill-lines.txt"
  for r in $(seq "$KILL_ROUNDS"); do kill_run "sample" "$r"; done
  fleet_conf fleet "$FLEET_HTTP" "$FLEET_HTTPS" "error timeout non_idempotent"
  for r in $(seq "$KILL_ROUNDS"); do kill_run "non_idempotent added" "$r"; done
  # What the feature server did with the requests B had sent on: a feature server that takes
  # 50 ms and records every request it receives, nginx's access log of where each went.
  "$BIN/px_sample_fs" --port 0 --mode echo --delay 50 --record "$WORK/slow-fs.record" \
    >"$WORK/slow-fs.out" 2>&1 &
  PIDS[slowfs]=$!
  wait_for_line "$WORK/slow-fs.out" "^listening on" 10 "${PIDS[slowfs]}"
  serve_bench "{8F2A6C74-2D9E-4A3F-9C63-7D5E4B0A9F32}" \
    "http://127.0.0.1:$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$WORK/slow-fs.out" | head -1)/soap/IStructuresInfo"
  report "" "With a feature server that answers after 50 ms and records every request it receives (so that what B had in hand at the kill was at the feature server), and nginx's access log of each request's status and the brokers it went to:" ""
  report "| nginx configuration | requests nginx answered | 200 | 502 | sent to B, then to A | calls the feature server received | of them beyond the 200 answers and the client's 499s at the end: executed for a 502, or twice |"
  report "|---|---:|---:|---:|---:|---:|---:|"
  for config in "error timeout" "error timeout non_idempotent"; do
    label="sample"
    [ "$config" = "error timeout" ] || label="non_idempotent added"
    fleet_conf fleet "$FLEET_HTTP" "$FLEET_HTTPS" "$config" 1 1
    : >"$WORK/slow-fs.record"
    kill_run "$config, feature server 50 ms" 1 quiet
    log="$WORK/fleet/access.log"
    received=$(grep -o 'Envelope>' "$WORK/slow-fs.record" | wc -l)
    report "$(awk -v r="$received" -v c="$label" '
      { n++; s[$1]++ } $0 ~ /, / { again++ }
      END { printf "| %s | %d | %d | %d | %d | %d | %d |", c, n, s[200], s[502], again, r, r - s[200] - s[499] }' "$log")"
  done
  BENCH_GUID=""
  serve_bench "$ECHO_GUID" "$FS_URL"
  stop "${PIDS[slowfs]}"
  unset "PIDS[slowfs]"
  report "" "nginx's error log of each configuration's first run, by kind:" "" '```'
  cat "$WORK/kill-lines.txt" >>"$OUT"
  report '```'
  note_load "after kill"
fi

# --- the report ------------------------------------------------------------------------------
echo
echo "Fleet benchmark: $(nproc) cores, PostgreSQL $("$PG_BIN/postgres" --version | awk '{ print $NF }'), nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), parts: $PARTS"
echo
echo "Load average (1, 5, 15 min):"
printf -- '- %s\n' "${LOAD_LINES[@]}"
cat "$OUT"
