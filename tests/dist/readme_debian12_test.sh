#!/usr/bin/env bash
# The README's promise, checked as a new user meets it: on a fresh Debian 12 that has nothing but
# what scripts/install-deps.sh installs, `bash scripts/demo.sh` installs, builds vmr and vmr-local,
# deploys the sample worker and prints its answer.
#
# The fresh system is a copy of scripts/debian12-root.sh's cached root (an overlay on it, or a
# copy where overlays are not available; the cached root itself is never changed), with this
# machine's network settings refreshed in it and the repository's tracked files, as they are in
# the working tree, in /root/vmr. The command runs as root there (the README says to run the
# scripts as root or with sudo), in a private mount, PID and host-name namespace whose root is the
# copy: pivot_root, not chroot, because the kernel refuses new user namespaces to a chrooted
# process (unshare(2), EPERM), and the sandbox of vmr-local (bubblewrap) needs one. The network is
# this machine's, so the package registries are reached as they are from here. Everything the
# command started ends with the namespace.
#
# To save time the compiler cache of this machine (ccache's folder, as scripts/test.sh uses it) is
# bound into the copy, so the build mostly hits results made by the first pass of test.sh; Debian
# 12 has the same compiler, and ccache keys on it.
#
# usage: readme_debian12_test.sh SOURCE_DIR ROOT_SCRIPT WORK_DIR [COMMAND...]
#   COMMAND (default: bash scripts/demo.sh) runs in /root/vmr; the worker's answer is checked only
#   for the demo. E.g. `... build/readme-debian12 bash scripts/test.sh` runs the whole suite there.
# Environment: VMR_README_TIMEOUT (seconds, default 1500), VMR_README_KEEP=1 keeps the copy in
#   WORK_DIR, VMR_README_CCACHE=0 builds without this machine's compiler cache.
# Exits 77 when this machine cannot make or enter the root (see debian12-root.sh), or when it
# runs inside such a root already (the whole suite run there).
set -uo pipefail

src=$(realpath "$1") root_script=$(realpath "$2") work=$3
shift 3
command=("$@")
[ ${#command[@]} -gt 0 ] || command=(bash scripts/demo.sh)
limit=${VMR_README_TIMEOUT:-1500}

skip() { echo "SKIP: $*" >&2; exit 77; }
[ -z "${VMR_IN_FRESH_DEBIAN12:-}" ] && [ ! -e /.vmr-fresh-debian12 ] || skip "already inside a fresh Debian 12 root"
[ "$(id -u)" = 0 ] || skip "entering a Debian 12 root needs root (mount namespaces, pivot_root)"
files=$(git -C "$src" ls-files -z 2>/dev/null | tr '\0' '\n' | wc -l)
[ "$files" -gt 0 ] || skip "$src is not a git checkout, so it has no tracked files to copy"

begun=$SECONDS
status=0
root=$(bash "$root_script") || status=$?
if [ "$status" = 77 ]; then
  skip "no Debian 12 root on this machine (see the message above)"
elif [ "$status" != 0 ]; then
  echo "FAIL: the Debian 12 root could not be made" >&2
  exit 1
fi
made=$((SECONDS - begun))
unshare --mount --pid --fork --uts --propagation private true 2>/dev/null ||
  skip "this machine gives no private mount, PID and host-name namespaces"

rm -rf --one-file-system "$work"
mkdir -p "$work/upper" "$work/overlay-work" "$work/merged"
log=$work/command.log steps=$work/steps
cleanup() {
  [ "${VMR_README_KEEP:-}" = 1 ] ||
    rm -rf --one-file-system "$work/upper" "$work/overlay-work" "$work/merged" "$work/copy"
}
trap cleanup EXIT

# The copy: an overlay whose lower layer is the cached root, else a whole copy.
if unshare --mount --propagation private mount -t overlay overlay \
  -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$work/merged" 2>/dev/null; then
  layer=overlay
else
  echo "note: no overlay file system here; copying the root (about 200 MB)" >&2
  cp -a --reflink=auto "$root" "$work/copy" || { echo "FAIL: the root could not be copied" >&2; exit 1; }
  layer=copy
fi

# The tracked files as they are in the working tree, less those deleted there.
git -C "$src" ls-files -z | while IFS= read -r -d '' f; do
  if [ -e "$src/$f" ] || [ -L "$src/$f" ]; then printf '%s\0' "$f"; fi
done >"$work/files"

cache_dir=
if [ "${VMR_README_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  cache_dir=$(ccache -k cache_dir 2>/dev/null) && mkdir -p "$cache_dir" || cache_dir=
fi

# The environment of a root login there, with this machine's proxy and npm settings. C.UTF-8 is
# the locale of Debian's cloud images, the one every glibc has; ccache keys on LANG, so a machine
# that compiles in another locale gets fewer hits here, but no other result.
env_vars=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root LOGNAME=root
  SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 VMR_IN_FRESH_DEBIAN12=1)
while IFS='=' read -r var _; do
  case $var in
    http_proxy | https_proxy | ftp_proxy | all_proxy | no_proxy | HTTP_PROXY | HTTPS_PROXY | FTP_PROXY | ALL_PROXY | NO_PROXY | \
      npm_config_* | NPM_CONFIG_*) env_vars+=("$var=${!var}") ;;
  esac
done < <(env)
if [ -n "$cache_dir" ]; then
  # demo.sh configures without a launcher; CMake takes the default from the environment.
  env_vars+=(CCACHE_DIR=/var/cache/vmr-ccache CCACHE_BASEDIR=/root/vmr CCACHE_NOHASHDIR=1
    CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}" CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Run as the namespace's first process: makes the copy the root of the mount namespace, then
# runs the command there. $1 layer, $2 cached root, $3 work dir, $4 repository, $5 root script,
# $6 compiler cache (or empty), then the environment up to "--", then the command.
enter='
set -e
layer=$1 root=$2 work=$3 src=$4 root_script=$5 cache_dir=$6
shift 6
if [ "$layer" = overlay ]; then
  new=$work/merged
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$new"
else
  new=$work/copy
  mount --bind "$new" "$new"
fi
mount -t proc proc "$new/proc"
mount -t sysfs sysfs "$new/sys"
mount --rbind /dev "$new/dev"
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$new/run"
bash "$root_script" --network "$new"
: >"$new/.vmr-fresh-debian12"
hostname "$(cat "$new/etc/hostname")"
mkdir -p "$new/root/vmr"
tar -C "$src" --null --no-recursion -T "$work/files" -cf - | tar -C "$new/root/vmr" -xf -
if [ -n "$cache_dir" ]; then
  mkdir -p "$new/var/cache/vmr-ccache"
  mount --bind "$cache_dir" "$new/var/cache/vmr-ccache"
fi
cd "$new"
mkdir -p .old-root
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root
vars=()
while [ "$1" != -- ]; do vars+=("$1"); shift; done
shift
cd /root/vmr
exec /usr/bin/env -i "${vars[@]}" "$@" </dev/null
'

echo "Running '${command[*]}' in a fresh Debian 12 ($layer of $root; made or found in ${made}s; at most ${limit}s)"
started=$SECONDS
: >"$steps"
# Each "==> step" line of the demo is noted with the seconds since the start.
timeout --kill-after=30 "$limit" unshare --mount --pid --fork --uts --propagation private --kill-child \
  bash -c "$enter" enter "$layer" "$root" "$work" "$src" "$root_script" "$cache_dir" "${env_vars[@]}" -- \
  "${command[@]}" 2>&1 |
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    case $line in '==> '*) printf '%5ds %s\n' $((SECONDS - started)) "${line#==> }" >>"$steps" ;; esac
  done
status=${PIPESTATUS[0]}
took=$((SECONDS - started))

echo "step times (seconds since the start):"
cat "$steps"
echo "exit status $status after ${took}s; whole output in $log"
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  echo "FAIL: '${command[*]}' did not finish within ${limit}s; its last lines:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
if [ "$status" != 0 ]; then
  echo "FAIL: '${command[*]}' exited with $status on a fresh Debian 12; its last lines:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
if [ "${command[*]}" = "bash scripts/demo.sh" ]; then
  # The answer follows the call's own lines: the step, then the curl command shown.
  answer=$(sed -n '/^==> Calling the deployed worker$/,/^==> /p' "$log" | sed -n '3p')
  if [ "$answer" != "Hello from the vmr demo!" ]; then
    echo "FAIL: the demo exited 0 but printed no answer of the worker; its last lines:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  echo "ok: on a fresh Debian 12 the demo installed, built, deployed and the worker answered '$answer' (${took}s)"
else
  echo "ok: '${command[*]}' succeeded on a fresh Debian 12 (${took}s)"
fi
