#!/usr/bin/env bash
# Builds the release binary of vmr for x86-64 Linux and writes into OUTDIR the two files that the
# install step of the CI workflow written by `vmr init` downloads:
#
#   OUTDIR/linux-amd64   the binary
#   OUTDIR/SHA256SUMS    "<sha256>  vmr_<version>_linux_amd64"
#
# The binary carries everything Debian ships as a static archive and needs only glibc and libcurl
# at run time, both present on a stock CI runner. The version comes from the built binary itself,
# so the file names always match what the binary and its generated workflows say.
#
# Environment: VMR_RELEASE_BUILD_DIR (default build-release), VMR_RELEASE_JOBS (default: all cores).
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: scripts/release.sh OUTDIR" >&2
  exit 2
fi
if [ "$(uname -s)-$(uname -m)" != "Linux-x86_64" ]; then
  echo "release.sh: the release binary is built on x86-64 Linux only" >&2
  exit 1
fi

root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
build=${VMR_RELEASE_BUILD_DIR:-$root/build-release}
jobs=${VMR_RELEASE_JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"

# Only the vmr target, no tests and no documentation: the release build stays short.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DVMR_RELEASE_STATIC=ON -DVMR_BUILD_TESTS=OFF -DVMR_BUILD_DOCS=OFF >/dev/null
cmake --build "$build" --target vmr -j "$jobs"
binary=$build/vmr

version_line=$("$binary" --version)
if ! [[ $version_line =~ ^vmr\ ([0-9A-Za-z][0-9A-Za-z.+~-]*)$ ]]; then
  echo "release.sh: unexpected version output: $version_line" >&2
  exit 1
fi
version=${BASH_REMATCH[1]}

# Every shared library the binary asks for must be one a stock runner has without extra
# packages: glibc's own libraries and libcurl.
allowed='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-x86-64\.so\.2|libcurl\.so\.4)$'
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
unexpected=$(grep -Ev "$allowed" <<<"$needed" || true)
if [ -n "$unexpected" ]; then
  echo "release.sh: the binary needs shared libraries a stock runner may lack:" >&2
  echo "$unexpected" >&2
  exit 1
fi

# Write under temporary names and rename, so OUTDIR never holds a binary and a digest that
# disagree.
cp "$binary" "$out/.linux-amd64.tmp"
chmod 0755 "$out/.linux-amd64.tmp"
digest=$(sha256sum "$out/.linux-amd64.tmp" | cut -d' ' -f1)
printf '%s  vmr_%s_linux_amd64\n' "$digest" "$version" >"$out/.SHA256SUMS.tmp"
mv -f "$out/.linux-amd64.tmp" "$out/linux-amd64"
mv -f "$out/.SHA256SUMS.tmp" "$out/SHA256SUMS"

echo "vmr $version release binary: $out/linux-amd64 ($(stat -c %s "$out/linux-amd64") bytes)"
echo "direct shared libraries: $(tr '\n' ' ' <<<"$needed")"
echo "newest glibc symbol version: $(objdump -T "$binary" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n1)"
cat "$out/SHA256SUMS"
