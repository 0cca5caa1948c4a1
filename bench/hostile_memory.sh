#!/usr/bin/env bash
# Peak memory and CPU of pxserver under hostile requests: text that cannot be written back,
# decompression bombs (zlib, LZW, a registration's structure list), envelopes shaped to cost
# quadratic time, 63 MiB of tiny elements (alone and four at once), and request bodies of
# 60 MiB of spaces sent by many clients at once, plain and gzip'ed (Content-Encoding: gzip),
# and gzip'ed 1 GiB bombs.
#
#   bench/hostile_memory.sh BUILD_DIR
#
# Starts a fresh pxserver (default settings, a temp folder, a free loopback port) with a
# registered echo feature server, sends each request with curl, and reads the broker's peak
# resident memory (VmHWM, reset before each input through /proc/PID/clear_refs) and its CPU
# time from /proc. Prints one markdown table row per input. Needs curl and python3; it is
# not part of CTest or CI.
set -euo pipefail
BUILD=${1:?usage: $0 BUILD_DIR}
BIN="$(cd "$BUILD" && pwd)/bin"
. "$(dirname "$0")/common.sh"
for tool in "$BIN/pxserver" "$BIN/px_sample_fs" "$BIN/pxclient" "$BIN/bench_envelopes"; do
  [ -x "$tool" ] || { echo "hostile_memory: missing $tool" >&2; exit 2; }
done

WORK=$(mktemp -d)
BROKER_PID="" FS_PID=""
cleanup() {
  for pid in $BROKER_PID $FS_PID; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir "$WORK/inputs"
"$BIN/bench_envelopes" hostile "$WORK/inputs"

start_echo_fs

mkdir "$WORK/broker"
cp "$BIN/pxserver" "$WORK/broker/"
PORT=$(free_port)
printf '[PX_CONNECTION]\ndef_port=%s\nSSL_port=-1\n' "$PORT" >"$WORK/broker/pxserver.ini"
(cd "$WORK/broker" && exec ./pxserver /svc) >"$WORK/broker.out" 2>&1 &
BROKER_PID=$!
wait_for_line "$WORK/broker.out" "pxserver: running" 60 "$BROKER_PID"
URL="http://127.0.0.1:$PORT/soap/OrvexPlexaWS"
"$BIN/pxclient" --url "http://127.0.0.1:$PORT" register \
  --instance "{6D0E4A52-0B7C-4E1D-9A41-5B3C2F8E7D10}" \
  --type "{A3B1C2D4-E5F6-4789-8ABC-DEF012345678}" --type-name "Echo" \
  --fs-url "http://127.0.0.1:$FS_PORT/soap/IStructuresInfo" --structure BENCH >/dev/null

TICK=$(getconf CLK_TCK)
kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$BROKER_PID/status"; }
broker_ticks() { awk '{print $14 + $15}' "/proc/$BROKER_PID/stat"; }
post() {  # FILE OUT -> "status seconds"; a .gz file goes with Content-Encoding: gzip
  local coding=()
  case "$1" in *.gz) coding=(-H 'Content-Encoding: gzip') ;; esac
  curl -s -o "$2" -w '%{http_code} %{time_total}' -H 'Content-Type: text/xml; charset=utf-8' \
    -H 'SOAPAction: "urn:PlexaServicesIntf-OrvexPlexaWS"' "${coding[@]}" --data-binary "@$1" "$URL"
}

echo "| input | request | answers | wall s | broker CPU s | peak RSS MiB |"
echo "|---|---:|---|---:|---:|---:|"
echo "| (idle, after start) | | | | | $(($(kib VmRSS) / 1024)) |"
run() {  # NAME COPIES (NAME: a file in inputs/, with or without .xml)
  local name=$1 copies=$2 file="$WORK/inputs/$1.xml"
  [ -f "$WORK/inputs/$1" ] && file="$WORK/inputs/$1"
  echo 5 >"/proc/$BROKER_PID/clear_refs"
  local before_cpu answers="" start end
  before_cpu=$(broker_ticks)
  start=$(date +%s.%N)
  for i in $(seq "$copies"); do post "$file" "$WORK/answer-$i" >"$WORK/status-$i" & done
  wait $(jobs -p | grep -v "^$BROKER_PID$" | grep -v "^$FS_PID$") 2>/dev/null || true
  end=$(date +%s.%N)
  for i in $(seq "$copies"); do
    local status
    status=$(cut -d' ' -f1 "$WORK/status-$i")
    # The fault string or result code, to show what the broker answered.
    local what
    what=$({ grep -o '<faultstring[^>]*>[^<]*' "$WORK/answer-$i" || true; } | sed 's/<[^>]*>//' |
      head -c 100)
    answers+="${answers:+; }$status${what:+ ($what)}"
  done
  # Each answer is shown once, with how many copies got it.
  if [ "$copies" -gt 1 ]; then
    answers=$(echo "$answers" | tr ';' '\n' | sed 's/^ //' | sort | uniq -c | sort -rn |
      awk '{ n = $1; $1 = ""; printf "%s%d × %s", sep, n, substr($0, 2); sep = "; " }')
  fi
  local size
  size=$(stat -c %s "$file")
  printf '| %s%s | %.1f MiB | %s | %.2f | %.2f | %d |\n' "$name" \
    "$([ "$copies" -gt 1 ] && echo " ×$copies")" "$(echo "$size / 1048576" | bc -l)" "$answers" \
    "$(echo "$end - $start" | bc -l)" "$(echo "($(broker_ticks) - $before_cpu) / $TICK" | bc -l)" \
    "$(($(kib VmHWM) / 1024))"
}
for input in bad-text zlib-bomb lzw-bomb list-bomb attributes attributes-big tiny-elements; do
  run "$input" 1
done
run tiny-elements 4
run spaces 48
for copies in 8 24 48; do run spaces.xml.gz "$copies"; done
run bomb.xml.gz 8
echo
echo "Resident after the run: $(($(kib VmRSS) / 1024)) MiB; feature server still registered:" \
  "$("$BIN/pxclient" --url "http://127.0.0.1:$PORT" list 2>/dev/null | grep -c BENCH || true)"
