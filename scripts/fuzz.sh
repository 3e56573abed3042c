#!/usr/bin/env bash
# Runs the fuzz targets under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh TARGET|all SECONDS     e.g. scripts/fuzz.sh manifest_load 600
#
# With AFL++ installed (afl-fuzz), each target is fuzzed coverage-guided from its seed corpus in
# fuzz/corpus/<target>/, findings under build-fuzz/findings/<target>/. Without it, the targets'
# own driver replays the corpus and then mutates it at random for the time given. Either way the
# script ends non-zero when any target crashed, hung or leaked, and names the inputs to keep.
# Long campaigns on a shared machine: run it under `nice -n 19`.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS" >&2
  exit 2
fi
which_targets=$1
seconds=$2

source scripts/fuzz-targets.sh "$which_targets"

engine=standalone
if command -v afl-fuzz >/dev/null && [ -f /usr/lib/afl/libAFLDriver.a ] && [ "${VMR_FUZZ_ENGINE:-}" != standalone ]; then
  engine=afl
fi
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMR_SANITIZE=ON \
  -DVMR_BUILD_TESTS=OFF -DVMR_BUILD_DOCS=OFF -DVMR_BUILD_FUZZ=ON -DVMR_FUZZ_ENGINE=$engine >/dev/null
cmake --build "$build" -j 2 --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:symbolize=0

failed=()
summary=()
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/$t
  dict=fuzz/dict/$t.dict
  out=$build/findings/$t
  echo "== $t: $seconds s ($engine)"
  if [ $engine = afl ]; then
    rm -rf "$out"
    mkdir -p "$out"
    dict_args=()
    [ -f "$dict" ] && dict_args=(-x "$dict")
    AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 \
      AFL_SKIP_CRASHES=1 AFL_FAST_CAL=1 AFL_IGNORE_PROBLEMS=1 \
      afl-fuzz -V "$seconds" -m none -t 5000 "${dict_args[@]}" -i "$corpus" -o "$out" \
      -- "$build/fuzz/fuzz_$t" >"$out/afl.log" 2>&1 || {
        echo "afl-fuzz failed for $t; its log:" >&2
        tail -20 "$out/afl.log" >&2
        failed+=("$t")
        continue
      }
    stats=$out/default/fuzzer_stats
    execs=$(awk -F' *: *' '$1=="execs_done"{print $2}' "$stats")
    edges=$(awk -F' *: *' '$1=="edges_found"{print $2}' "$stats")
    crashes=$(find "$out/default/crashes" -type f -name 'id:*' | wc -l)
    hangs=$(find "$out/default/hangs" -type f -name 'id:*' | wc -l)
    summary+=("$t: $execs executions, $edges edges, $crashes crashes, $hangs hangs")
    if [ "$crashes" -ne 0 ] || [ "$hangs" -ne 0 ]; then
      failed+=("$t")
      echo "inputs to replay with $build/fuzz/fuzz_$t FILE:" >&2
      find "$out/default/crashes" "$out/default/hangs" -type f -name 'id:*' >&2
    fi
  else
    mkdir -p "$out"
    dict_args=()
    [ -f "$dict" ] && dict_args=(-dict="$dict")
    if "$build/fuzz/fuzz_$t" -seconds="$seconds" "${dict_args[@]}" -artifact_prefix="$out/" "$corpus" \
        2>"$out/run.log"; then
      summary+=("$t: $(grep -o 'Done [0-9]* runs' "$out/run.log" | tail -1 | sed 's/Done \([0-9]*\) runs/\1 executions/')")
    else
      failed+=("$t")
      tail -40 "$out/run.log" >&2
    fi
  fi
done

printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
