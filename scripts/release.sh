#!/usr/bin/env bash
# Builds the release of vmr for x86-64 Linux and writes into OUTDIR:
#
#   OUTDIR/linux-amd64                        the binary
#   OUTDIR/vmr_<version>_linux_amd64.tar.gz   the binary, the manual page and the bash, zsh and
#                                             fish completions, laid out below a prefix
#   OUTDIR/SHA256SUMS                         "<sha256>  vmr_<version>_linux_amd64", then the
#                                             archive's line
#
# linux-amd64 and SHA256SUMS are what the install step of the CI workflow written by `vmr init`
# downloads. The binary is compiled and linked against the C library of a Debian 11 root
# (scripts/debian11-root.sh, cached outside the repository) so that it runs on glibc 2.31 and
# later; it needs no shared library besides glibc's own and libcurl (opened when the first request
# is made). Both are checked, and the release fails when either is exceeded. The version comes
# from the built binary itself, so the file names always match what it and its workflows say.
#
# Exit status: 0 when released; 77 when this machine cannot make the Debian 11 root (no root
# user, no debootstrap): nothing is written then; anything else is a failure.
# Environment: VMR_RELEASE_BUILD_DIR (default build-release), VMR_RELEASE_JOBS (default: all
# cores), and VMR_CACHE_DIR / VMR_DEBIAN_MIRROR for the Debian 11 root.
set -euo pipefail

# The newest glibc the binary may ask for: Debian 11 and Ubuntu 20.04.
max_glibc=2.31

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: scripts/release.sh OUTDIR" >&2
  exit 2
fi
if [ "$(uname -s)-$(uname -m)" != "Linux-x86_64" ]; then
  echo "release.sh: the release binary is built on x86-64 Linux only" >&2
  exit 1
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VMR_RELEASE_BUILD_DIR:-$root/build-release}
jobs=${VMR_RELEASE_JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"

status=0
sysroot=$(bash "$root/scripts/debian11-root.sh") || status=$?
if [ "$status" -ne 0 ]; then
  echo "release.sh: no Debian 11 root to build against; no release was made" >&2
  exit "$status"
fi

mkdir -p "$1"
out=$(cd "$1" && pwd)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# vmr and its documentation, no test suite: the release build stays short.
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DVMR_RELEASE_STATIC=ON -DVMR_RELEASE_SYSROOT="$sysroot" \
  -DVMR_BUILD_TESTS=OFF -DVMR_BUILD_DOCS=ON >/dev/null
# vmr_compat_check is a small program the release tests run in the Debian 11 root.
cmake --build "$build" --target vmr vmr_docs vmr_compat_check -j "$jobs"
binary=$build/vmr
share=$build/share

version_line=$("$binary" --version)
if ! [[ $version_line =~ ^vmr\ ([0-9A-Za-z][0-9A-Za-z.+~-]*)$ ]]; then
  echo "release.sh: unexpected version output: $version_line" >&2
  exit 1
fi
version=${BASH_REMATCH[1]}

# Refuse a binary that needs a newer glibc or a library a stock runner may lack.
if ! checks=$(bash "$root/scripts/check-release-binary.sh" "$binary" "$max_glibc"); then
  echo "release.sh: the binary would not load on every runner with glibc $max_glibc; no release was made" >&2
  exit 1
fi

# vmr's own pages and completions; vmr-local's are not part of this release.
shared_files=(man/man1/vmr.1 man/man5/velmora.yaml.5 bash-completion/completions/vmr
              zsh/site-functions/_vmr fish/vendor_completions.d/vmr.fish)
for f in "${shared_files[@]}"; do
  [ -f "$share/$f" ] || { echo "release.sh: $share/$f was not generated" >&2; exit 1; }
done

# The archive unpacks into one folder laid out as a prefix: bin/vmr and share/..., so that
# `tar -xzf ARCHIVE --strip-components=1 -C /usr/local` installs everything where man and the
# shells look. Owners, order and times are fixed so the same build gives the same archive.
name=vmr_${version}_linux_amd64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/bin"
install -m 0755 "$binary" "$stage/$name/bin/vmr"
for f in "${shared_files[@]}"; do
  install -D -m 0644 "$share/$f" "$stage/$name/share/$f"
done
chmod -R u=rwX,go=rX "$stage/$name"
mtime=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" -cf - "$name" |
  gzip -9n >"$out/.$name.tar.gz.tmp"

# Write under temporary names and rename, the checksum list last, so OUTDIR never holds files
# and digests that disagree.
cp "$binary" "$out/.linux-amd64.tmp"
chmod 0755 "$out/.linux-amd64.tmp"
{
  printf '%s  %s\n' "$(sha256sum <"$out/.linux-amd64.tmp" | cut -d' ' -f1)" "$name"
  printf '%s  %s\n' "$(sha256sum <"$out/.$name.tar.gz.tmp" | cut -d' ' -f1)" "$name.tar.gz"
} >"$out/.SHA256SUMS.tmp"
mv -f "$out/.$name.tar.gz.tmp" "$out/$name.tar.gz"
mv -f "$out/.linux-amd64.tmp" "$out/linux-amd64"
mv -f "$out/.SHA256SUMS.tmp" "$out/SHA256SUMS"

echo "vmr $version release binary: $out/linux-amd64 ($(stat -c %s "$out/linux-amd64") bytes)"
echo "archive: $out/$name.tar.gz ($(stat -c %s "$out/$name.tar.gz") bytes)"
echo "built against: glibc $(basename "$(readlink -f "$sysroot/lib/x86_64-linux-gnu/libc.so.6")" .so | sed 's/^libc-//') in $sysroot"
echo "$checks"
cat "$out/SHA256SUMS"
