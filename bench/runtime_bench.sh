#!/usr/bin/env bash
# Requests per second and latency of a trivial fetch worker through vmr-local's apps port, beside
# the same worker module on node's own HTTP server, at several numbers of kept-alive connections;
# the time to the first byte of a streamed answer on both; and what the operating-system sandbox
# around each worker costs. Everything JavaScript here (the reference server, the load generators)
# runs on the pinned engine that vmr-local runs workers on (BUILD_DIR/lib/vmr-local/node), and
# everything stays on 127.0.0.1.
#
# Two vmr-locals serve the same deployment: one as it starts by default, every worker inside the
# sandbox, and one started with --no-sandbox. The sides (sandboxed vmr-local, vmr-local without
# the sandbox, node) run in turns ROUNDS times per level, in an order that changes every round;
# medians are printed. The two vmr-locals always run one right after the other, and the sandbox's
# cost in requests per second is the median of those pairs' ratios, so that a slower spell of the
# machine weighs on both sides of a ratio alike.
#
# A worker's start is measured where vmr-local starts a process while a caller waits: a worker
# whose process has ended is started again by the next request. A small worker
# (runtime/restart_worker.mjs) ends its own process on GET /exit (vmr-local answers 502); the time
# is taken from that answer to the first 200 that comes from a new process, which the worker's
# answer tells apart (runtime/restart.mjs). That is one process start, through the sandbox or
# without it, to its first answer; the deployment steps and the load check, which also start a
# process, are not in it. Each side does START_COUNT starts per round, in alternating order.
#
# Exits non-zero when a target is missed: no failed request at any level; at least 0.7 times
# node's requests per second and at most twice its p99; the first byte of a stream within 5 ms of
# node's; with the sandbox, at most 20 ms more per worker start and at most 5 % fewer requests per
# second than without it.
# Usage: bench/runtime_bench.sh [BUILD_DIR] [REQUESTS] [ROUNDS] [LEVELS] [START_COUNT]
#   defaults: ../build 50000 5 "8 32 128" 20
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
requests=${2:-50000}
rounds=${3:-5}
levels=${4:-"8 32 128"}
start_count=${5:-20}
[ -x "$build/vmr-local" ] || { echo "no $build/vmr-local; build it first" >&2; exit 1; }
engine=$build/lib/vmr-local/node
[ -x "$engine" ] || { echo "no engine at $engine; run scripts/install-engine.sh, then configure the build again" >&2; exit 1; }
"$build/vmr-local" --help 2>&1 | grep -q -- --no-sandbox ||
  { echo "$build/vmr-local has no --no-sandbox option; build a newer one" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
worker=$here/runtime/hello_worker.mjs
restart_worker=$here/runtime/restart_worker.mjs

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The deployment both vmr-locals serve: the hello worker and the restart worker.
"$engine" -e '
const fs = require("fs");
const [hello, restart] = process.argv.slice(1).map((f) => fs.readFileSync(f, "utf8"));
process.stdout.write(JSON.stringify({environment: "production",
  manifest: {version: 1, stack: "bench", environments: {production: {}},
    resources: {hello: {kind: "worker", main: "hello.mjs"}, restart: {kind: "worker", main: "restart.mjs"}}},
  workers: {hello: {code: hello}, restart: {code: restart}}}));' "$worker" "$restart_worker" >"$work/deploy.json"
host="hello.production.bench.localhost"
restart_host="restart.production.bench.localhost"

# start_service NAME [OPTION...]: a vmr-local with its own data folder, serving the deployment;
# sets NAME_port to its apps port.
start_service() {
  local name=$1 out=$work/$1.out
  shift
  "$build/vmr-local" --port 0 --apps-port 0 --data "$work/data.$name" --step-ms 1 --engine "$engine" "$@" \
    >"$out" 2>"$work/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do [ "$(wc -l <"$out")" -ge 2 ] && break; sleep 0.1; done
  local api apps_port token
  api=$(sed -n 's/^listening on //p' "$out")
  apps_port=$(sed -n 's/^workers on http:\/\/127.0.0.1://p' "$out")
  [ -n "$apps_port" ] || { cat "$work/$name.log" >&2; echo "vmr-local ($name) did not start" >&2; exit 1; }
  token=$(cat "$work/data.$name/personal-token")
  local auth=(-H "Authorization: Bearer $token" -H "Content-Type: application/json")
  curl -sf "${auth[@]}" -X POST "$api/api/v1/stacks" -d '{"name":"bench"}' >/dev/null
  curl -sf "${auth[@]}" -X POST "$api/api/v1/stacks/bench/deployments" -d @"$work/deploy.json" >/dev/null
  local ok=0
  for _ in $(seq 200); do
    [ "$(curl -s -H "Host: $host" "http://127.0.0.1:$apps_port/" || true)" = "Hello" ] && { ok=1; break; }
    sleep 0.1
  done
  [ "$ok" = 1 ] || { cat "$work/$name.log" >&2; echo "the deployment on vmr-local ($name) did not answer" >&2; exit 1; }
  printf -v "${name//-/_}_port" '%s' "$apps_port"
}
start_service vmr-local
start_service no-sandbox --no-sandbox

# node serving the same module by itself: the floor.
"$engine" "$here/../tests/fixtures/runtime/direct_server.mjs" "$worker" >"$work/node" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/node" ] && break; sleep 0.1; done
node_port=$(head -1 "$work/node")

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

load() { # side connections -> "rps p50 p99 errors"
  local port h=$host
  case $1 in
    vmr-local) port=$vmr_local_port ;;
    no-sandbox) port=$no_sandbox_port ;;
    node) port=$node_port h=127.0.0.1 ;;
  esac
  "$engine" "$here/runtime/load.mjs" "$port" "$h" 2000 "$2" >/dev/null  # warm-up
  "$engine" "$here/runtime/load.mjs" "$port" "$h" "$requests" "$2"
}

failed=0
sides=(vmr-local no-sandbox node)
printf '%11s | %-25s | %-25s | %-19s | %-20s\n' "" "requests/s" "p99 ms" "failed requests" "without the sandbox"
printf '%11s | %9s %9s %5s | %9s %9s %5s | %9s %9s | %10s %9s\n' connections vmr-local node ratio \
  vmr-local node ratio vmr-local node requests/s sandboxed
for c in $levels; do
  for side in "${sides[@]}"; do : >"$work/$side.$c"; done
  : >"$work/pairs.$c"
  for r in $(seq "$rounds"); do
    # node first or last, and the two vmr-locals in one order or the other, in turn.
    case $((r % 4)) in
      1) order="vmr-local no-sandbox node" ;;
      2) order="node no-sandbox vmr-local" ;;
      3) order="no-sandbox vmr-local node" ;;
      0) order="node vmr-local no-sandbox" ;;
    esac
    for side in $order; do
      load "$side" "$c" >>"$work/$side.$c"
    done
    ratio "$(tail -1 "$work/vmr-local.$c" | awk '{ print $1 }')" \
      "$(tail -1 "$work/no-sandbox.$c" | awk '{ print $1 }')" >>"$work/pairs.$c"
    echo >>"$work/pairs.$c"
  done
  v_rps=$(awk '{ print $1 }' "$work/vmr-local.$c" | median)
  s_rps=$(awk '{ print $1 }' "$work/no-sandbox.$c" | median)
  n_rps=$(awk '{ print $1 }' "$work/node.$c" | median)
  v_p99=$(awk '{ print $3 }' "$work/vmr-local.$c" | median)
  n_p99=$(awk '{ print $3 }' "$work/node.$c" | median)
  v_err=$(awk '{ s += $4 } END { print s }' "$work/vmr-local.$c" "$work/no-sandbox.$c")
  n_err=$(awk '{ s += $4 } END { print s }' "$work/node.$c")
  rps_ratio=$(ratio "$v_rps" "$n_rps")
  p99_ratio=$(ratio "$v_p99" "$n_p99")
  sandbox_ratio=$(median <"$work/pairs.$c")
  printf '%11s | %9s %9s %5s | %9s %9s %5s | %9s %9s | %10s %9s\n' "$c" "$v_rps" "$n_rps" "$rps_ratio" \
    "$v_p99" "$n_p99" "$p99_ratio" "$v_err" "$n_err" "$s_rps" "$sandbox_ratio"
  awk -v r="$rps_ratio" -v p="$p99_ratio" -v e="$v_err" -v s="$sandbox_ratio" \
    'BEGIN { exit !(r >= 0.7 && p <= 2 && e == 0 && s >= 0.95) }' || failed=1
done
echo "(medians of $rounds runs of $requests requests per side and level; vmr-local is sandboxed; targets: ratio of"
echo " requests/s to node at least 0.70, of p99 at most 2, no failed request; sandboxed requests/s at least 0.95"
echo " times those without the sandbox, the median of the ratios of runs made one after the other)"

# Time to the first byte of a stream whose first part is written at once.
: >"$work/first.vmr-local"
: >"$work/first.node"
for r in $(seq "$rounds"); do
  "$engine" "$here/runtime/first_byte.mjs" "$vmr_local_port" "$host" /stream 50 >>"$work/first.vmr-local"
  "$engine" "$here/runtime/first_byte.mjs" "$node_port" 127.0.0.1 /stream 50 >>"$work/first.node"
done
v_first=$(awk '{ print $1 }' "$work/first.vmr-local" | median)
n_first=$(awk '{ print $1 }' "$work/first.node" | median)
first_errors=$(awk '{ s += $3 } END { print s }' "$work/first.vmr-local" "$work/first.node")
difference=$(awk -v a="$v_first" -v b="$n_first" 'BEGIN { printf "%.2f", a - b }')
echo "first byte of a stream (median ms): vmr-local $v_first, node $n_first, difference $difference (target at most 5), failed $first_errors"
awk -v d="$difference" -v e="$first_errors" 'BEGIN { exit !(d <= 5 && e == 0) }' || failed=1

# A worker's start, with the sandbox and without it.
: >"$work/start.vmr-local"
: >"$work/start.no-sandbox"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then order="vmr-local no-sandbox"; else order="no-sandbox vmr-local"; fi
  for side in $order; do
    port=$vmr_local_port
    [ "$side" = no-sandbox ] && port=$no_sandbox_port
    "$engine" "$here/runtime/restart.mjs" "$port" "$restart_host" "$start_count" >>"$work/start.$side"
  done
done
v_start=$(awk '{ print $1 }' "$work/start.vmr-local" | median)
s_start=$(awk '{ print $1 }' "$work/start.no-sandbox" | median)
v_start90=$(awk '{ print $2 }' "$work/start.vmr-local" | median)
s_start90=$(awk '{ print $2 }' "$work/start.no-sandbox" | median)
start_errors=$(awk '{ s += $3 } END { print s }' "$work/start.vmr-local" "$work/start.no-sandbox")
start_cost=$(awk -v a="$v_start" -v b="$s_start" 'BEGIN { printf "%.2f", a - b }')
echo "worker start, process end to first answer (median ms; 90th percentile): sandboxed $v_start ($v_start90)," \
  "without the sandbox $s_start ($s_start90), difference $start_cost (target at most 20), failed $start_errors"
echo "(medians of $rounds runs of $start_count starts per side)"
awk -v d="$start_cost" -v e="$start_errors" 'BEGIN { exit !(d <= 20 && e == 0) }' || failed=1
exit "$failed"
