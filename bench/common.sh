# Shell pieces shared by the benchmark scripts; sourced, not run.

# A free TCP port on loopback.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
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
