#!/usr/bin/env bash
# Prints the path of a Debian 11 (bullseye, glibc 2.31) root file system for x86-64, made once with
# debootstrap from the Debian package archive and kept outside the repository, in
#   ${VMR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vmr}/debian11-amd64
# The release build compiles and links against its C library (scripts/release.sh), and the
# release tests run the released binary inside it with chroot.
#
# The root is built in a temporary folder beside its final place and renamed into place only once
# it is complete, under a lock, so concurrent callers wait for one build and a half-made root is
# never used. A root made from a different package list is rebuilt.
#
# Exit status: 0 with the path on stdout; 77 when this machine cannot make the root (not root,
# debootstrap missing, chroot refused); 1 when making it failed (e.g. the archive is unreachable).
# Environment: VMR_CACHE_DIR, VMR_DEBIAN_MIRROR (default http://deb.debian.org/debian).
set -euo pipefail

cache=${VMR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vmr}
mirror=${VMR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
name=debian11-amd64
root=$cache/$name
# libc6-dev: the C library to link against. libcurl4: what the binary opens at run time. curl,
# ca-certificates: what the install step of the generated workflow uses (tar, sha256sum and bash
# are in every Debian base system).
packages=libc6-dev,libcurl4,curl,ca-certificates
recipe="bullseye amd64 minbase $packages relative-library-links"
stamp=.vmr-root

ready() { [ -f "$root/$stamp" ] && [ "$(cat "$root/$stamp")" = "$recipe" ]; }
skip() { echo "debian11-root: $*" >&2; exit 77; }

if ready; then
  echo "$root"
  exit 0
fi

[ "$(id -u)" = 0 ] || skip "making the Debian 11 root needs root (debootstrap and chroot)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/install-deps.sh)"
chroot / true 2>/dev/null || skip "this machine does not allow chroot"

# shellcheck source=root-cache.sh
source "$(dirname "$0")/root-cache.sh"
lock_root_cache debian11-root

tmp=$(mktemp -d "$cache/$name.tmp.XXXXXX")
log=$cache/$name.log
trap 'discard "$tmp"' EXIT
echo "debian11-root: making the Debian 11 root in $root (once; a few minutes; log: $log)" >&2
if ! debootstrap --variant=minbase --arch=amd64 --include="$packages" \
  bullseye "$tmp" "$mirror" >"$log" 2>&1; then
  echo "debian11-root: debootstrap failed; the end of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
# Some library links are absolute (/lib64/ld-linux-x86-64.so.2 -> /lib/x86_64-linux-gnu/...): used
# as the linker's sysroot they would point into this machine, so they are made relative.
for dir in lib64 usr/lib64 lib/x86_64-linux-gnu usr/lib/x86_64-linux-gnu; do
  [ -d "$tmp/$dir" ] || continue
  find "$tmp/$dir/" -maxdepth 1 -type l -lname '/*' -print0 |
    while IFS= read -r -d '' link; do ln -sfnr "$tmp$(readlink "$link")" "$link"; done
done
# The downloaded packages are not needed once installed.
rm -f "$tmp"/var/cache/apt/archives/*.deb
printf '%s\n' "$recipe" >"$tmp/$stamp"

install_root "$tmp"
trap - EXIT
echo "$root"
