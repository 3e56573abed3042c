#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite with CTest; then
# builds again with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan) and runs the
# suite there too, with every fuzz target replaying its corpus and mutating it for a few seconds.
# Prints how long each phase took at the end, also when one of them fails.
#
# The sanitizer pass is kept to what the sanitizers can find faults in: it builds the libraries,
# vmr, vmr-local, the unit and end-to-end tests and the fuzz targets (no manual pages, no
# benchmarks), and leaves out the tests labelled
#   release   the release build (its own unsanitized binary, made once in the first pass)
#   dist      the generated manual pages, completions and install layout
#   browser   tests that drive a web browser
#   timing    tests that only measure how long something takes
# (see tests/CMakeLists.txt), which the first pass runs.
set -euo pipefail
cd "$(dirname "$0")/.."

# ---- phase times ----
phase_names=() phase_seconds=()
started=$SECONDS
current=""
phase_started=0
begin() {
  current=$1
  phase_started=$SECONDS
}
finish() {
  phase_names+=("$current")
  phase_seconds+=($((SECONDS - phase_started)))
  current=""
}
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
report() {
  local status=$? i
  [ -n "$current" ] && finish && phase_names[-1]+=" (failed)"
  echo
  echo "test.sh phase times (min:s):"
  for i in "${!phase_names[@]}"; do
    printf '  %-32s %7s\n' "${phase_names[$i]}" "$(clock "${phase_seconds[$i]}")"
  done
  printf '  %-32s %7s\n' "total" "$(clock $((SECONDS - started)))"
  # A root still being made is stopped; the next run clears what it left (root-cache.sh).
  [ -n "${root_job:-}" ] && kill -- "-$root_job" 2>/dev/null
  return "$status"
}
trap report EXIT

begin "install"
bash scripts/install-deps.sh
finish
jobs=$(nproc)

# The Debian 11 root the release tests build against, and the fresh Debian 12 root the README's
# check starts from, are made once per machine (a minute or a few each, mostly waiting on the
# package archive); on a new machine they are made while the first pass compiles. The tests wait
# for them under the scripts' own locks.
root_log=$(mktemp)
setsid bash -c 'bash scripts/debian11-root.sh >/dev/null; bash scripts/debian12-root.sh >/dev/null' 2>"$root_log" &
root_job=$!

# Compiler results are cached outside the repository (ccache's own folder), keyed on paths relative
# to this checkout, so a second clone or a rebuild after a small change compiles only what changed.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD"
  # Debug information names the build folder; without this ccache would key every result on the
  # clone's absolute path, and a clone elsewhere would compile everything again.
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

begin "configure + build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
cmake --build build -j "$jobs"
finish

begin "tests"
# A root that could not be made is reported by the release tests themselves (skipped or failed).
wait "$root_job" || true
root_job=""
cat "$root_log" >&2
rm -f "$root_log"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
finish

# A fault the sanitizers find ends the test that met it, with the report in its output.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan-suppressions.txt:print_suppressions=0"
begin "configure + build (sanitizers)"
# Line tables are all a sanitizer report needs to name files and lines; -O1 is the level the
# sanitizers are made for (their checks stay, a quarter less time compiling than -O2).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMR_SANITIZE=ON \
  -DVMR_BUILD_DOCS=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" "${launcher[@]}"
cmake --build build-asan -j "$jobs"
finish

begin "tests (sanitizers)"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 \
  --label-exclude '^(release|dist|browser|timing)$'
finish
