#!/usr/bin/env bash
# Runs the released vmr inside a Debian 11 root file system (glibc 2.31, that system's own
# libcurl4), as on the oldest CI runner image it supports, against vmr-local running on this
# machine: a chroot shares the network, so 127.0.0.1 is the same inside and out.
#
#   1. vmr_compat_check, built with the release: exceptions, threads and std::random_device
#      through the release build's replacements of newer glibc symbols;
#   2. --version, stack create, init, plan and deploy --wait with the released binary; and with
#      libcurl.so.4 hidden, --version and init still work and plan names the missing library;
#   3. the "Install vmr" step of the workflow that binary wrote, run in the root with its curl,
#      sha256sum and bash against the release folder served on 127.0.0.1: it installs a binary
#      that runs there;
#   4. the release archive: checked with sha256sum and unpacked with tar, as a user would there.
#
# The root is scripts/debian11-root.sh's cached one; the test works in its own folder below the
# root's /tmp and removes it. Exits 77 when the root cannot be made here or no release was made.
#
# usage: release_chroot_test.sh RELEASE_DIR RELEASE_BUILD_DIR VMR_LOCAL ROOT_SCRIPT RELEASE_ORIGIN
set -uo pipefail

release=$(realpath "$1") release_build=$(realpath "$2") vmr_local=$(realpath "$3") root_script=$4 origin=$5
here=$(cd "$(dirname "$0")" && pwd)

for f in linux-amd64 SHA256SUMS; do
  [ -f "$release/$f" ] || { echo "SKIP: $release/$f is missing (scripts/release.sh made no release)" >&2; exit 77; }
done
version=$(sed -n 's/^[0-9a-f]\{64\}  vmr_\(.*\)_linux_amd64$/\1/p' "$release/SHA256SUMS")
[ -n "$version" ] || { echo "FAIL: no binary line in $release/SHA256SUMS" >&2; exit 1; }

status=0
root=$(bash "$root_script") || status=$?
if [ "$status" = 77 ]; then
  echo "SKIP: no Debian 11 root on this machine (see the message above)" >&2
  exit 77
elif [ "$status" != 0 ]; then
  echo "FAIL: the Debian 11 root could not be made" >&2
  exit 1
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

host=$(mktemp -d)
work=$(mktemp -d "$root/tmp/vmr-release-test.XXXXXX")
chmod 0755 "$work"
inside=${work#"$root"}
service= server=
cleanup() {
  [ -n "$service" ] && kill "$service" 2>/dev/null && wait "$service" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$host" "$work"
}
trap cleanup EXIT

# in_root DIR CMD...: runs CMD inside the root in DIR (a path inside the root) with a clean
# environment plus VMR_ENV, bounded in time; its output goes to $host/out.
VMR_ENV=()
in_root() {
  local dir=$1
  shift
  timeout 300 chroot "$root" /usr/bin/env -i -C "$dir" PATH=/usr/local/bin:/usr/bin:/bin \
    HOME="$inside/home" LANG=C.UTF-8 "${VMR_ENV[@]}" "$@" >"$host/out" 2>&1
}

# The root is what it claims to be: glibc 2.31, and the libcurl of Debian 11.
in_root / ldd --version
head -n1 "$host/out" | grep -q ' 2\.31$' || { echo "FAIL: the root's glibc is not 2.31: $(head -n1 "$host/out")" >&2; exit 1; }
ls "$root"/usr/lib/x86_64-linux-gnu/libcurl.so.4 >/dev/null || { echo "FAIL: the root has no libcurl.so.4" >&2; exit 1; }

mkdir -p "$work/bin" "$work/home" "$work/repo"
install -m 0755 "$release/linux-amd64" "$work/bin/vmr"
vmr=$inside/bin/vmr

install -m 0755 "$release_build/vmr_compat_check" "$work/bin/compat_check" ||
  { echo "FAIL: $release_build/vmr_compat_check was not built by scripts/release.sh" >&2; exit 1; }
in_root / "$inside/bin/compat_check" || fail "the replaced glibc symbols misbehave on Debian 11: $(cat "$host/out")"

if in_root / "$vmr" --version; then
  [ "$(cat "$host/out")" = "vmr $version" ] || fail "vmr --version in the root prints '$(cat "$host/out")'"
else
  # Without a working binary nothing else can be checked.
  echo "FAIL: the release binary does not run on Debian 11: $(cat "$host/out")" >&2
  exit 1
fi

# vmr-local on this machine, on free ports of 127.0.0.1 (the API's and the workers'), so that a
# vmr-local a developer runs on its default ports is no matter. setpriv makes it end with this
# script, however the script ends; the trap's cleanup stops it on an ordinary exit.
setpriv --pdeathsig TERM -- "$vmr_local" --port 0 --apps-port 0 --data "$host/data" \
  >"$host/service.out" 2>"$host/service.log" &
service=$!
base_url=
for _ in $(seq 100); do
  base_url=$(sed -n 's/^listening on //p' "$host/service.out" | head -n1)
  [ -n "$base_url" ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
[ -n "$base_url" ] || { echo "FAIL: vmr-local did not start: $(cat "$host/service.log")" >&2; exit 1; }

# As in the generated workflow: the token and the commit come from the CI environment.
VMR_ENV=(VELMORA_TOKEN="$(cat "$host/data/personal-token")" VELMORA_BASE_URL="$base_url"
  GITHUB_SHA=0123456789abcdef0123456789abcdef01234567 GITHUB_REF=refs/heads/main)
in_root / "$vmr" stack create demo || fail "vmr stack create failed: $(cat "$host/out")"
in_root / "$vmr" init --dir "$inside/repo" --stack demo || fail "vmr init failed: $(cat "$host/out")"
workflow=$work/repo/.github/workflows/velmora-deploy.yml
[ -f "$workflow" ] || { echo "FAIL: vmr init wrote no workflow" >&2; exit 1; }
mkdir -p "$work/repo/dist"
echo 'export default { fetch() { return new Response("from Debian 11"); } };' >"$work/repo/dist/api.js"
in_root "$inside/repo" "$vmr" plan || fail "vmr plan failed: $(cat "$host/out")"
grep -q 'api' "$host/out" || fail "vmr plan does not mention the worker: $(cat "$host/out")"
if in_root "$inside/repo" "$vmr" deploy --wait; then
  grep -q '^Deployment [0-9][0-9]* ' "$host/out" || fail "vmr deploy --wait printed no deployment: $(cat "$host/out")"
else
  fail "vmr deploy --wait failed: $(cat "$host/out")"
fi

# A minimal image without libcurl4: commands that need no network still work, and a network
# command says which library is missing. libcurl.so.4 is hidden by an empty file bound over it in
# a private mount namespace, which ends with the command; the cached root itself is not changed.
if unshare -m --propagation private true 2>/dev/null; then
  : >"$host/empty"
  without_curl() {
    local dir=$1
    shift
    timeout 300 unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec chroot "$@"' \
      sh "$host/empty" "$root/usr/lib/x86_64-linux-gnu/libcurl.so.4" "$root" /usr/bin/env -i -C "$dir" \
      PATH=/usr/bin:/bin HOME="$inside/home" LANG=C.UTF-8 "${VMR_ENV[@]}" "$@" >"$host/out" 2>&1
  }
  without_curl / "$vmr" --version || fail "vmr --version needs libcurl: $(cat "$host/out")"
  without_curl / "$vmr" init --dir "$inside/repo-without-curl" --stack demo ||
    fail "vmr init needs libcurl: $(cat "$host/out")"
  if without_curl "$inside/repo" "$vmr" plan; then
    fail "vmr plan succeeded without libcurl"
  else
    grep -q 'libcurl\.so\.4' "$host/out" || fail "vmr plan without libcurl does not name it: $(cat "$host/out")"
  fi
else
  echo "note: no private mount namespace here; running without libcurl is not checked" >&2
fi

# The install step of that workflow, against the release folder served as the release origin.
awk -f "$here/install_step.awk" "$workflow" >"$host/step.sh"
grep -qF "\"$origin/downloads/vmr/$version\"" "$host/step.sh" || fail "the install step does not download $version from $origin"
www=$host/www
mkdir -p "$www/downloads/vmr/$version"
cp "$release/linux-amd64" "$release/SHA256SUMS" "$www/downloads/vmr/$version/"
setpriv --pdeathsig TERM -- python3 "$here/release_server.py" "$www" >"$host/server.out" 2>"$host/server.log" &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$host/server.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "FAIL: the local HTTP server did not start: $(cat "$host/server.log")" >&2; exit 1; }
step=$(cat "$host/step.sh")
step=${step//"$origin"/http://127.0.0.1:$port}
# The runner's sudo is not in the root; the step installs into a bin folder of the test.
step=${step//"sudo mv vmr /usr/local/bin/vmr"/"mv vmr $inside/installed/vmr"}
mkdir -p "$work/workspace" "$work/installed"
printf '%s\n' "$step" >"$work/install-step.sh"
if in_root "$inside/workspace" bash -e "$inside/install-step.sh"; then
  grep -qx 'vmr: OK' "$host/out" || fail "sha256sum did not confirm the binary: $(cat "$host/out")"
  cmp -s "$work/installed/vmr" "$release/linux-amd64" || fail "the installed vmr differs from the released binary"
  in_root / "$inside/installed/vmr" --version && [ "$(cat "$host/out")" = "vmr $version" ] ||
    fail "the installed vmr does not run in the root: $(cat "$host/out")"
else
  fail "the install step failed in the root: $(cat "$host/out")"
fi

# The archive: its SHA256SUMS line checks out with the root's sha256sum, and the root's tar
# unpacks it into one folder laid out as a prefix, holding the released binary.
archive=vmr_${version}_linux_amd64.tar.gz
mkdir -p "$work/archive"
cp "$release/$archive" "$release/SHA256SUMS" "$work/archive/"
if in_root "$inside/archive" sha256sum --check --ignore-missing SHA256SUMS; then
  grep -qx "$archive: OK" "$host/out" || fail "sha256sum did not check the archive: $(cat "$host/out")"
else
  fail "the archive does not match its SHA256SUMS line: $(cat "$host/out")"
fi
in_root "$inside/archive" tar -xzf "$archive" || fail "tar cannot unpack $archive: $(cat "$host/out")"
prefix=$work/archive/vmr_${version}_linux_amd64
for f in bin/vmr share/man/man1/vmr.1 share/man/man5/velmora.yaml.5 share/bash-completion/completions/vmr \
  share/zsh/site-functions/_vmr share/fish/vendor_completions.d/vmr.fish; do
  [ -s "$prefix/$f" ] || fail "$archive lacks $f"
done
extra=$(cd "$prefix" && find . -type f | sed 's|^\./||' | grep -v -x -e bin/vmr -e 'share/man/man1/vmr.1' \
  -e 'share/man/man5/velmora.yaml.5' -e 'share/bash-completion/completions/vmr' -e 'share/zsh/site-functions/_vmr' \
  -e 'share/fish/vendor_completions.d/vmr.fish')
[ -z "$extra" ] || fail "$archive holds files that are not vmr's: $extra"
cmp -s "$prefix/bin/vmr" "$release/linux-amd64" || fail "bin/vmr in $archive differs from linux-amd64"
[ "$(ls "$work/archive" | grep -cv "^$archive\$\|^SHA256SUMS\$")" = 1 ] || fail "$archive unpacks into more than one folder"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ok: vmr $version runs on Debian 11 (glibc 2.31): version, stack create, init, plan, deploy --wait, the archive and the workflow's install step"
