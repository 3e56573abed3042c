#!/usr/bin/env bash
# Requests per second and latency of a trivial fetch worker through vmr-local, beside the same
# worker on node's own HTTP server (the floor). Everything stays on 127.0.0.1.
# Usage: bench/runtime_bench.sh [BUILD_DIR] [REQUESTS] [CONNECTIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
requests=${2:-20000}
connections=${3:-8}
[ -x "$build/vmr-local" ] || { echo "no $build/vmr-local; build it first" >&2; exit 1; }
command -v node >/dev/null || { echo "node is needed" >&2; exit 1; }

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
  workers: {hello: {code: fs.readFileSync(process.argv[1], "utf8")}}}));' \
  "$here/runtime/hello_worker.mjs" >"$work/deploy.json"
curl -sf "${auth[@]}" -X POST "$api/api/v1/stacks/bench/deployments" -d @"$work/deploy.json" >/dev/null
host="hello.production.bench.localhost"
for _ in $(seq 200); do
  [ "$(curl -s -H "Host: $host" "http://127.0.0.1:$apps_port/" || true)" = "Hello" ] && break
  sleep 0.1
done

node "$here/runtime/floor_server.mjs" "$here/runtime/hello_worker.mjs" >"$work/floor" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/floor" ] && break; sleep 0.1; done
floor_port=$(head -1 "$work/floor")

run() { # port host -> "rps p50 p99 errors"
  node "$here/runtime/load.mjs" "$1" "$2" 2000 "$connections" >/dev/null  # warm-up
  node "$here/runtime/load.mjs" "$1" "$2" "$requests" "$connections"
}
read -r v_rps v_p50 v_p99 v_err < <(run "$apps_port" "$host")
read -r f_rps f_p50 f_p99 f_err < <(run "$floor_port" "127.0.0.1")

printf '%-10s %10s %9s %9s %7s\n' "" "requests/s" "p50 ms" "p99 ms" "errors"
printf '%-10s %10s %9s %9s %7s\n' vmr-local "$v_rps" "$v_p50" "$v_p99" "$v_err"
printf '%-10s %10s %9s %9s %7s\n' floor "$f_rps" "$f_p50" "$f_p99" "$f_err"
ratio=$(awk -v a="$v_rps" -v b="$f_rps" 'BEGIN { printf "%.2f", a / b }')
echo "vmr-local / floor: $ratio (target at least 0.50)"
awk -v r="$ratio" 'BEGIN { exit !(r >= 0.5) }'
