# Shared by the throughput scripts in bench/ (sourced, not run).

# A free TCP port on 127.0.0.1.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# best CMD...: runs the command RUNS times (its output to /dev/null); prints "seconds
# cpu_seconds" of the fastest run. Needs $tmp for the timing file.
best() {
  local bestw= bestc=
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %U %S' -o "$tmp/time" "$@" >/dev/null 2>&1
    read -r w u s < <(tail -n1 "$tmp/time")
    local c
    c=$(echo "$u + $s" | bc -l)
    if [ -z "$bestw" ] || (( $(echo "$w < $bestw" | bc -l) )); then bestw=$w; bestc=$c; fi
  done
  echo "$bestw $bestc"
}

# MB/s and ms of CPU per MB for $bytes bytes in the given seconds.
mbs() { echo "scale=1; $bytes / 1048576 / $1" | bc -l; }
cpu() { echo "scale=2; $1 * 1000 / ($bytes / 1048576)" | bc -l; }

# nginx_rtmp_live DIR CONNECTIONS: one live stream on nginx-rtmp, as a thousand viewers of
# one stream would play it. The bundled source's stream (25 fps H.264, AAC) is relayed to
# nginx once by ffmpeg; nginx is started by the tests' own script, with room for
# CONNECTIONS players. Sets live_url, and nginx_pid_file, src_pid and feed_pid for
# nginx_rtmp_stop. With PEER_CPUS set, the peers run on those cores (taskset -c).
nginx_rtmp_live() {
  local dir=$1 connections=$2 build=${BUILD:-build} port pin=()
  [ -n "${PEER_CPUS:-}" ] && pin=(taskset -c "$PEER_CPUS")
  command -v nginx >/dev/null && command -v ffmpeg >/dev/null ||
    { echo "nginx and ffmpeg are needed (scripts/install-deps)" >&2; return 1; }
  mkdir -p "$dir"
  "${pin[@]}" "$build/pacelens-source" --rtmp-port 0 --http-port 0 --ws-port 0 --kmp-port 0 \
    >"$dir/source.out" 2>&1 &
  src_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready' "$dir/source.out" && break
    sleep 0.1
  done
  grep -q '^ready' "$dir/source.out" || { cat "$dir/source.out" >&2; return 1; }
  port=$(free_port)
  CONNECTIONS=$connections "${pin[@]}" tests/interop/rtmp-nginx-start "$dir/nginx" "$port" >&2
  nginx_pid_file=$dir/nginx/nginx.pid
  live_url=rtmp://127.0.0.1:$port/live/stream
  "${pin[@]}" ffmpeg -nostdin -loglevel error -i "$(grep -o 'http://[^ ]*' "$dir/source.out" | head -n1)" \
    -c copy -f flv "$live_url" 2>"$dir/feed.log" &
  feed_pid=$!
  # Published once nginx's log or ffmpeg's progress would show it; ffmpeg needs a moment
  # to connect and send its headers.
  sleep 2
}

nginx_rtmp_stop() {
  [ -n "${feed_pid:-}" ] && kill "$feed_pid" 2>/dev/null || true
  [ -n "${nginx_pid_file:-}" ] && [ -s "$nginx_pid_file" ] && kill "$(cat "$nginx_pid_file")" 2>/dev/null || true
  [ -n "${src_pid:-}" ] && kill "$src_pid" 2>/dev/null || true
}
