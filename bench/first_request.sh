#!/usr/bin/env bash
# The first request after a deployment against the second: vmr-local (sandboxed, as it starts by
# default) serves a small worker; ROUNDS deployments each bring a new version, and as soon as one
# has succeeded two requests are timed, each on a new connection (runtime/first_request.mjs).
# The first request reaches a process that has just started, the second the same process again;
# the engine's lazily built fetch classes made the first cost 40-65 ms against 2-5 ms, until the
# harness prepared them before reporting ready. Everything runs on the pinned engine
# (BUILD_DIR/lib/vmr-local/node) and on 127.0.0.1.
#
# Prints the medians and the 90th percentiles; exits non-zero when the median first request is
# more than 10 ms slower than the median second one, or when an answer was not the new version's.
# Usage: bench/first_request.sh [BUILD_DIR] [ROUNDS]   (defaults: ../build 20)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-20}
[ -x "$build/vmr-local" ] || { echo "no $build/vmr-local; build it first" >&2; exit 1; }
engine=$build/lib/vmr-local/node
[ -x "$engine" ] || { echo "no engine at $engine; run scripts/install-engine.sh, then configure the build again" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/vmr-local" --port 0 --apps-port 0 --data "$work/data" --step-ms 1 --engine "$engine" \
  >"$work/out" 2>"$work/log" &
pid=$!
for _ in $(seq 100); do [ "$(wc -l <"$work/out")" -ge 2 ] && break; sleep 0.1; done
api=$(sed -n 's/^listening on //p' "$work/out")
apps_port=$(sed -n 's/^workers on http:\/\/127.0.0.1://p' "$work/out")
[ -n "$apps_port" ] || { cat "$work/log" >&2; echo "vmr-local did not start" >&2; exit 1; }
token=$(cat "$work/data/personal-token")
curl -sf -H "Authorization: Bearer $token" -H "Content-Type: application/json" -X POST "$api/api/v1/stacks" \
  -d '{"name":"bench"}' >/dev/null

"$engine" "$here/runtime/first_request.mjs" "${api##*:}" "$token" "$apps_port" "$rounds" >"$work/rounds"

at() { sort -g | awk -v q="$1" '{ v[NR] = $1 } END { i = int(q * NR + 0.5); if (i < 1) i = 1; print v[i] }'; }
first=$(awk '{ print $1 }' "$work/rounds" | at 0.5)
second=$(awk '{ print $2 }' "$work/rounds" | at 0.5)
first90=$(awk '{ print $1 }' "$work/rounds" | at 0.9)
second90=$(awk '{ print $2 }' "$work/rounds" | at 0.9)
wrong=$(awk '{ s += $3 } END { print s }' "$work/rounds")
difference=$(awk -v a="$first" -v b="$second" 'BEGIN { printf "%.2f", a - b }')
echo "request after a deployment (median ms; 90th percentile): first $first ($first90), second $second ($second90)," \
  "difference $difference (target at most 10), not the new version $wrong"
echo "(over $rounds deployments)"
awk -v d="$difference" -v w="$wrong" 'BEGIN { exit !(d <= 10 && w == 0) }'
