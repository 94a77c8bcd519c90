#!/usr/bin/env bash
# Runs the transport benchmarks (bulk transfer, echo round trip, impaired
# stream) and prints each KCP figure as a ratio of its baselines measured in
# the same run.
#
#   scripts/bench-transport.sh [build-dir] [repetitions]
#
# repetitions (default 3) applies to the loopback benchmarks; the impaired
# stream runs once per transport (about 25 s each, 1000 counted messages).
# build-dir defaults to build/release (configured with the release preset if
# missing). The impaired stream needs root: it makes two network namespaces
# joined by a TUN relay. The namespaces are anonymous and belong to the
# benchmark process, so the kernel removes them when it ends, whatever the
# outcome; nothing here creates or touches any other network.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
reps="${2:-3}"
out="$build/bench/transport/results"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset release -B "$build" >/dev/null
fi
cmake --build "$build" -j2 --target transport_bulk_bench transport_echo_bench transport_impaired_bench
mkdir -p "$out"

run() {
  local name=$1 n=$2
  "$build/bench/transport/transport_${name}_bench" --benchmark_repetitions="$n" \
    --benchmark_out="$out/$name.json" --benchmark_out_format=json
}

run bulk "$reps"
run echo "$reps"
rm -f "$out/impaired.json"
if [ "$(id -u)" -eq 0 ]; then
  run impaired 1
else
  echo "bench-transport: not root, skipping the impaired stream" >&2
fi

python3 - "$out" <<'PY'
import json, os, statistics, sys

out = sys.argv[1]

def figures(name):
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return {}
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        key = b["run_name"].split("/")[1]
        for counter, value in b.items():
            if isinstance(value, (int, float)):
                runs.setdefault(key, {}).setdefault(counter, []).append(value)
    return {k: {c: statistics.median(v) for c, v in cs.items()} for k, cs in runs.items()}

def ratio(fig, a, b, counter, target):
    if a in fig and b in fig and fig[b][counter]:
        r = fig[a][counter] / fig[b][counter]
        print(f"  {counter:14} {a} / {b} = {fig[a][counter]:10.3f} / {fig[b][counter]:10.3f}"
              f" = {r:6.2f}  (target {target})")

bulk, echo, imp = figures("bulk"), figures("echo"), figures("impaired")
print("\nKCP against its baselines (medians of the repetitions):")
for kcp in ("kcp_1368", "kcp_1368_acknodelay", "kcp_1368_wnd4096"):
    ratio(bulk, kcp, "enet_1024", "MB_per_s", ">= 2")
    ratio(bulk, kcp, "udp_blast_1400", "MB_per_s", ">= 0.5")
    ratio(bulk, kcp, "enet_1024", "cpu_ms_per_MB", "-")
    ratio(bulk, kcp, "udp_blast_1400", "cpu_ms_per_MB", "-")
for kcp in ("kcp", "kcp_read_hook", "kcp_event_loop"):
    for c in ("p50_us", "p99_us"):
        ratio(echo, kcp, "enet", c, "<= 1")
for kcp in ("kcp", "kcp_acknodelay", "kcp_dup1", "kcp_dup2"):
    for c in ("p50_ms", "p90_ms", "p99_ms", "max_ms"):
        ratio(imp, kcp, "tcp", c, "<= 0.33" if c == "p99_ms" else "-")
        ratio(imp, kcp, "enet", c, "< 1" if c == "p99_ms" else "-")
PY
