#!/usr/bin/env bash
# The main job: installs what is needed, builds Release, starts the KCP echo
# server on loopback, runs the echo client against it and shows the client's
# output. Both stop cleanly after RUN_SECONDS (default 5) or on Ctrl-C.
# A free port is chosen unless OMBRIX_ECHO_PORT is set.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kcp_echo_server kcp_echo_client

bin=build/release/examples/kcp
seconds=${RUN_SECONDS:-5}
port=${OMBRIX_ECHO_PORT:-$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
addr="127.0.0.1:$port"

server_log=$(mktemp)
server_pid=""
client_pid=""
stop() {
  [ -n "$client_pid" ] && kill -TERM "$client_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -f "$server_log"
}
trap 'stop; exit 130' INT TERM
trap stop EXIT

# The server's own log lines are kept out of the way; the client's output is the show.
"$bin/server/kcp_echo_server" "$addr" >"$server_log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  grep -q '#kcp.listen(' "$server_log" && break
  sleep 0.1
done

echo "== echo client against the echo server at $addr (stops after ${seconds}s; Ctrl-C stops it earlier)"
"$bin/client/kcp_echo_client" "$addr" &
client_pid=$!
sleep "$seconds"
