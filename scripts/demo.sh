#!/usr/bin/env bash
# Builds vmr and shows its main entry points.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMR_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target vmr
./build/vmr --version
./build/vmr --help
