# Shell pieces shared by the benchmark scripts; sourced, not run.

# A free TCP port on loopback.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A size in bytes as the tables show it: "10 KiB", or "500 B".
human() {
  local s=$1
  if [ $((s % 1024)) -eq 0 ]; then echo "$((s / 1024)) KiB"; else echo "$s B"; fi
}

# Waits until FILE holds a line matching PATTERN; fails after SECONDS or when PID is gone,
# showing what the program wrote.
wait_for_line() {
  local file=$1 pattern=$2 seconds=$3 pid=$4
  for _ in $(seq $((seconds * 10))); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$(basename "$0"): no \"$pattern\" from pid $pid; its output:" >&2
  cat "$file" >&2
  return 1
}

# Stops PID with SIGTERM, then SIGKILL after 5 s; waits for it.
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

# Starts the sample feature server in echo mode on a port of its choosing, its output in
# WORK/fs.out; sets FS_PID, FS_PORT and FS_URL (its IStructuresInfo endpoint). Needs BIN.
start_echo_fs() {
  "$BIN/px_sample_fs" --port 0 --mode echo >"$WORK/fs.out" 2>&1 &
  FS_PID=$!
  wait_for_line "$WORK/fs.out" "^listening on" 10 "$FS_PID"
  FS_PORT=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$WORK/fs.out" | head -1)
  FS_URL="http://127.0.0.1:$FS_PORT/soap/IStructuresInfo"
}

# The user and system time of the processes PIDS (comma-separated) so far, in clock ticks.
cpu_ticks() {
  local p user=0 system=0 u s
  for p in ${1//,/ }; do
    # The fields after the command name (which may hold spaces): utime and stime are the
    # 12th and 13th of them.
    read -r u s < <(sed 's/^.*) //' "/proc/$p/stat" | awk '{ print $12, $13 }')
    user=$((user + u))
    system=$((system + s))
  done
  echo "$user $system"
}

# Registers the sample feature server at FS_URL with the broker whose plain HTTP port is PORT,
# for the structure BENCH. Needs BIN.
register_echo_fs() {
  "$BIN/pxclient" --url "http://127.0.0.1:$1" register \
    --instance "{6D0E4A52-0B7C-4E1D-9A41-5B3C2F8E7D10}" \
    --type "{A3B1C2D4-E5F6-4789-8ABC-DEF012345678}" --type-name "Bench echo" \
    --fs-url "$FS_URL" --structure BENCH >/dev/null
}

# Starts the anchor (see anchor_nginx_conf) in WORK/nginx in front of the feature server at
# FS_PORT and waits until it answers; sets NGINX_PID, NGINX_PORT and NGINX_URL (the feature
# server's endpoint through it).
start_anchor_nginx() {
  NGINX_PORT=$(free_port)
  chmod a+x "$WORK"
  anchor_nginx_conf "$WORK/nginx" "$NGINX_PORT" "$FS_PORT"
  nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" >"$WORK/nginx.out" 2>&1 &
  NGINX_PID=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break
    sleep 0.1
  done
  NGINX_URL="http://127.0.0.1:$NGINX_PORT/soap/IStructuresInfo"
}

# Writes DIR/nginx.conf: nginx as a reverse proxy on 127.0.0.1:PORT in front of
# 127.0.0.1:UPSTREAM_PORT with kept upstream connections, a worker per core, its files in
# DIR (the anchor the benchmarks measure against).
anchor_nginx_conf() {
  local dir=$1 port=$2 upstream=$3
  mkdir -p "$dir/tmp"
  chmod -R a+rwx "$dir"
  {
    if [ "$(id -u)" = 0 ]; then echo "user root;"; fi
    # One worker per processor this script may use (nproc honours a CPU set given by taskset),
    # as the broker runs one event loop per such processor; on a whole machine that is "auto".
    cat <<CONF
worker_processes $(nproc);
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 1000000;
  upstream feature_server {
    server 127.0.0.1:$upstream;
    keepalive 512;
  }
  server {
    listen 127.0.0.1:$port;
    client_max_body_size 64m;
    client_body_buffer_size 1m;
    location / {
      proxy_pass http://feature_server;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffer_size 64k;
      proxy_buffers 32 64k;
    }
  }
}
CONF
  } >"$dir/nginx.conf"
}

# run_wrk URL BODY ACTION CONNS -> "rps p50 p90 p99 non2xx sockerr wrong"
# One second of warm-up, then DURATION seconds with THREADS threads (fewer for fewer
# connections); with CHECK=1 every answer must hold MARKER. Appends wrk's output to
# WORK/wrk.log. Reads HERE, WORK, DURATION, THREADS, CHECK and MARKER.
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
