#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite with CTest; then
# builds again with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan) and runs the
# suite there too, with every fuzz target replaying its corpus and mutating it for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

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

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

# A fault the sanitizers find ends the test that met it, with the report in its output.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan-suppressions.txt:print_suppressions=0"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMR_SANITIZE=ON "${launcher[@]}"
cmake --build build-asan -j "$jobs"
# The release build (label "release") makes its own unsanitized binary; once, above, is enough.
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 --label-exclude release
