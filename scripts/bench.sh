#!/usr/bin/env bash
# Builds vmr and the benchmarks (Release) and measures every performance target beside its floor:
# start-up against a one-line C program, manifest loading against libyaml, deploy preparation
# against sha256sum, decoding and printing 16 MiB of events against jq, peak memory of a deploy.
# The release binary (scripts/release.sh, built against a Debian 11 root) is timed too, inside
# that root (chroot) against the same C program built against the root; where the root cannot be
# made (no root user, no debootstrap) its rows say so and count neither way.
# Prints each target's ratio and whether it holds; exits 1 when one does not.
#
#   scripts/bench.sh [--quick]      (BUILD_DIR overrides the build folder, default build-bench;
#                                    the release is built as scripts/release.sh builds it)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build-bench}"
reps=15 rounds=300 heavy=15
if [ "${1:-}" = "--quick" ]; then reps=5 rounds=60 heavy=5; fi

for tool in jq sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVMR_BUILD_BENCH=ON >/dev/null
ninja -C "$build" -j 2 vmr vmr_bench bench_hello bench_peak_rss >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/vmr_bench" --write-fixtures="$work/fixtures"

echo "Running the benchmarks ($reps interleaved repetitions each)..."
"$build/bench/vmr_bench" --fixtures="$work/fixtures" \
  --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null 2>"$work/bench.log" ||
  { cat "$work/bench.log" >&2; exit 2; }

# The release binary and a one-line C program linked against the same C library, both inside
# the root, in a folder of its own there.
release=()
status=0
sysroot=$(bash scripts/debian11-root.sh 2>"$work/root.log") || status=$?
if [ "$status" -eq 0 ]; then
  echo "Building the release binary (scripts/release.sh)..."
  bash scripts/release.sh "$work/release" >"$work/release.log" 2>&1 || status=$?
fi
if [ "$status" -eq 0 ]; then
  inside=$(mktemp -d "$sysroot/tmp/vmr-bench.XXXXXX")
  trap 'rm -rf "$work" "$inside"' EXIT
  cp "$work/release/linux-amd64" "$inside/vmr"
  cc -O2 --sysroot="$sysroot" -B"$sysroot/usr/lib/x86_64-linux-gnu" -L"$sysroot/usr/lib/x86_64-linux-gnu" \
    -L"$sysroot/lib/x86_64-linux-gnu" bench/hello.c -o "$inside/hello"
  release=(--release-root "$sysroot" --release-dir "${inside#"$sysroot"}")
elif [ "$status" -eq 77 ]; then
  release=(--release-skipped "$(cat "$work/root.log" "$work/release.log" 2>/dev/null | grep . | head -n 1)")
else
  cat "$work/root.log" "$work/release.log" >&2 2>/dev/null
  echo "bench: the release binary could not be built" >&2
  exit 2
fi

echo "Timing the real binary..."
python3 bench/timing.py --vmr "$build/vmr" --hello "$build/bench/bench_hello" \
  --peak-rss "$build/bench/bench_peak_rss" --fixtures "$work/fixtures" \
  --rounds "$rounds" --heavy-rounds "$heavy" --bench-json "$work/bench.json" "${release[@]}"
