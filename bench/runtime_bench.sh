#!/usr/bin/env bash
# Requests per second and latency of a trivial fetch worker through vmr-local's apps port, beside
# the same worker module on node's own HTTP server, at several numbers of kept-alive connections;
# and the time to the first byte of a streamed answer on both. The two sides run in turns, in
# alternating order, ROUNDS times per level; the medians are printed. Everything stays on
# 127.0.0.1. Exits non-zero when a target is missed: no failed request at any level, at least
# 0.7 times node's requests per second, at most twice its p99, and the first byte of a stream
# within 5 ms of node's.
# Usage: bench/runtime_bench.sh [BUILD_DIR] [REQUESTS] [ROUNDS] [LEVELS]
#   defaults: ../build 20000 3 "8 32 128"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
requests=${2:-20000}
rounds=${3:-3}
levels=${4:-"8 32 128"}
[ -x "$build/vmr-local" ] || { echo "no $build/vmr-local; build it first" >&2; exit 1; }
command -v node >/dev/null || { echo "node is needed" >&2; exit 1; }
worker=$here/runtime/hello_worker.mjs

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/vmr-local" --port 0 --apps-port 0 --data "$work/data" --step-ms 1 >"$work/out" 2>"$work/log" &
pids+=($!)
for _ in $(seq 100); do [ "$(wc -l <"$work/out")" -ge 2 ] && break; sleep 0.1; done
api=$(sed -n 's/^listening on //p' "$work/out")
apps_port=$(sed -n 's/^workers on http:\/\/127.0.0.1://p' "$work/out")
token=$(cat "$work/data/personal-token")
auth=(-H "Authorization: Bearer $token" -H "Content-Type: application/json")

curl -sf "${auth[@]}" -X POST "$api/api/v1/stacks" -d '{"name":"bench"}' >/dev/null
node -e '
const fs = require("fs");
process.stdout.write(JSON.stringify({environment: "production",
  manifest: {version: 1, stack: "bench", environments: {production: {}},
    resources: {hello: {kind: "worker", main: "hello.mjs"}}},
  workers: {hello: {code: fs.readFileSync(process.argv[1], "utf8")}}}));' "$worker" >"$work/deploy.json"
curl -sf "${auth[@]}" -X POST "$api/api/v1/stacks/bench/deployments" -d @"$work/deploy.json" >/dev/null
host="hello.production.bench.localhost"
for _ in $(seq 200); do
  [ "$(curl -s -H "Host: $host" "http://127.0.0.1:$apps_port/" || true)" = "Hello" ] && break
  sleep 0.1
done

# node serving the same module by itself: the floor.
node "$here/../tests/fixtures/runtime/direct_server.mjs" "$worker" >"$work/node" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/node" ] && break; sleep 0.1; done
node_port=$(head -1 "$work/node")

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

load() { # side connections -> "rps p50 p99 errors"
  local port=$apps_port h=$host
  [ "$1" = node ] && { port=$node_port; h=127.0.0.1; }
  node "$here/runtime/load.mjs" "$port" "$h" 2000 "$2" >/dev/null  # warm-up
  node "$here/runtime/load.mjs" "$port" "$h" "$requests" "$2"
}

failed=0
printf '%11s | %-25s | %-25s | %-19s\n' "" "requests/s" "p99 ms" "failed requests"
printf '%11s | %9s %9s %5s | %9s %9s %5s | %9s %9s\n' connections vmr-local node ratio vmr-local node ratio vmr-local node
for c in $levels; do
  : >"$work/vmr-local.$c"
  : >"$work/node.$c"
  for r in $(seq "$rounds"); do
    if [ $((r % 2)) -eq 1 ]; then order="vmr-local node"; else order="node vmr-local"; fi
    for side in $order; do load "$side" "$c" >>"$work/$side.$c"; done
  done
  v_rps=$(awk '{ print $1 }' "$work/vmr-local.$c" | median)
  n_rps=$(awk '{ print $1 }' "$work/node.$c" | median)
  v_p99=$(awk '{ print $3 }' "$work/vmr-local.$c" | median)
  n_p99=$(awk '{ print $3 }' "$work/node.$c" | median)
  v_err=$(awk '{ s += $4 } END { print s }' "$work/vmr-local.$c")
  n_err=$(awk '{ s += $4 } END { print s }' "$work/node.$c")
  rps_ratio=$(awk -v a="$v_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')
  p99_ratio=$(awk -v a="$v_p99" -v b="$n_p99" 'BEGIN { printf "%.2f", a / b }')
  printf '%11s | %9s %9s %5s | %9s %9s %5s | %9s %9s\n' "$c" "$v_rps" "$n_rps" "$rps_ratio" \
    "$v_p99" "$n_p99" "$p99_ratio" "$v_err" "$n_err"
  awk -v r="$rps_ratio" -v p="$p99_ratio" -v e="$v_err" 'BEGIN { exit !(r >= 0.7 && p <= 2 && e == 0) }' || failed=1
done
echo "(medians of $rounds runs of $requests requests per side and level; targets: ratio of requests/s at least 0.70, of p99 at most 2, no failed request)"

# Time to the first byte of a stream whose first part is written at once.
: >"$work/first.vmr-local"
: >"$work/first.node"
for r in $(seq "$rounds"); do
  node "$here/runtime/first_byte.mjs" "$apps_port" "$host" /stream 50 >>"$work/first.vmr-local"
  node "$here/runtime/first_byte.mjs" "$node_port" 127.0.0.1 /stream 50 >>"$work/first.node"
done
v_first=$(awk '{ print $1 }' "$work/first.vmr-local" | median)
n_first=$(awk '{ print $1 }' "$work/first.node" | median)
first_errors=$(awk '{ s += $3 } END { print s }' "$work/first.vmr-local" "$work/first.node")
difference=$(awk -v a="$v_first" -v b="$n_first" 'BEGIN { printf "%.2f", a - b }')
echo "first byte of a stream (median ms): vmr-local $v_first, node $n_first, difference $difference (target at most 5), failed $first_errors"
awk -v d="$difference" -v e="$first_errors" 'BEGIN { exit !(d <= 5 && e == 0) }' || failed=1
exit "$failed"
