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
