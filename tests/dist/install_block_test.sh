#!/usr/bin/env bash
# Runs the "Install vmr" step of the workflow that `vmr init` writes, as a CI runner would, against
# a local HTTP server that serves the release folder in place of the release origin. The checksum
# must pass for the released files and the installed binary must run; a tampered binary, or a
# checksum list without this version's line, must stop the step before anything is installed.
#
# usage: install_block_test.sh VMR RELEASE_DIR RELEASE_ORIGIN
set -uo pipefail

vmr=$(realpath "$1") release=$(realpath "$2") origin=$3

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for f in linux-amd64 SHA256SUMS; do
  # scripts/release.sh writes nothing when it cannot build here (dist.release is skipped then).
  [ -f "$release/$f" ] || { echo "SKIP: $release/$f is missing (scripts/release.sh made no release)" >&2; exit 77; }
done

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

version=$("$vmr" --version | sed 's/^vmr //')

# The workflow, written by init into an empty repository.
if ! HOME="$work/home" "$vmr" init --dir "$work/repo" --stack demo >"$work/init.log" 2>&1; then
  cat "$work/init.log" >&2
  echo "FAIL: vmr init failed" >&2
  exit 1
fi
workflow=$work/repo/.github/workflows/velmora-deploy.yml

# The run block of the step named "Install vmr".
awk -f "$(dirname "$0")/install_step.awk" "$workflow" >"$work/install-step.sh"
block=$(cat "$work/install-step.sh")
if [ -z "$block" ]; then
  echo "FAIL: no run block in the Install vmr step of $workflow" >&2
  exit 1
fi

# It downloads this version from the configured release origin and installs with sudo; point it
# at the local server and at a scratch bin folder instead.
grep -qF "\"$origin/downloads/vmr/$version\"" <<<"$block" || fail "the step does not download $version from $origin"
[ "$(grep -c '^sudo mv vmr /usr/local/bin/vmr$' <<<"$block")" = 1 ] || fail "the step does not install with 'sudo mv vmr /usr/local/bin/vmr'"

# A local server for the release folder, laid out as the release origin serves it.
www=$work/www
mkdir -p "$www/downloads/vmr/$version"
served=$www/downloads/vmr/$version
cp "$release/linux-amd64" "$release/SHA256SUMS" "$served/"
: >"$work/server.out"
python3 "$(dirname "$0")/release_server.py" "$www" >"$work/server.out" 2>"$work/server.log" &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "FAIL: the local HTTP server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
local_origin=http://127.0.0.1:$port

step=${block//"$origin"/$local_origin}
step=${step//"sudo mv vmr /usr/local/bin/vmr"/"mv vmr \"\$VMR_TEST_BIN/vmr\""}
printf '%s\n' "$step" >"$work/install-step.sh"

# run_step NAME: runs the step the way the runner does (bash -e) in a fresh workspace with its own
# bin folder; sets rc and output.
run_step() {
  mkdir -p "$work/$1/workspace" "$work/$1/bin"
  output=$(cd "$work/$1/workspace" && VMR_TEST_BIN="$work/$1/bin" bash -e "$work/install-step.sh" 2>&1)
  rc=$?
}

# The released files pass the check and the installed binary runs.
run_step good
if [ "$rc" -ne 0 ]; then
  fail "the install step failed with the released files (exit $rc): $output"
else
  grep -qx 'vmr: OK' <<<"$output" || fail "sha256sum did not confirm the binary: $output"
  got=$("$work/good/bin/vmr" --version 2>&1)
  [[ $got == "vmr $version" ]] || fail "the installed vmr prints '$got', want 'vmr $version'"
  cmp -s "$work/good/bin/vmr" "$release/linux-amd64" || fail "the installed vmr differs from the released binary"
  # The released binary works beyond --version: its shared libcurl sends the plan request and
  # its built-in libcrypto digests the worker's code.
  mkdir -p "$work/repo/dist"
  echo 'export default { fetch() { return new Response("ok"); } };' >"$work/repo/dist/api.js"
  (cd "$work/repo" && HOME="$work/home" "$work/good/bin/vmr" plan --base-url "$local_origin" --token test-token \
    >"$work/plan.out" 2>&1) || fail "vmr plan with the installed binary failed: $(cat "$work/plan.out")"
  digest=$(sha256sum "$work/repo/dist/api.js" | cut -d' ' -f1)
  grep -q "\"api\": *\"$digest\"" "$work/last-post.json" 2>/dev/null ||
    fail "the plan request does not carry the worker digest $digest: $(cat "$work/last-post.json" 2>&1)"
fi

# A binary changed after its checksum was published is refused and not installed.
printf '\0' >>"$served/linux-amd64"
run_step tampered
[ "$rc" -ne 0 ] || fail "the install step accepted a tampered binary"
grep -q 'vmr: FAILED' <<<"$output" || fail "sha256sum did not report the tampered binary: $output"
[ ! -e "$work/tampered/bin/vmr" ] || fail "the tampered binary was installed"
cp "$release/linux-amd64" "$served/linux-amd64"

# A checksum list without this version's line gives no digest to check against: refused too.
sed "s/ vmr_${version//./\\.}_linux_amd64\$/ vmr_0.0.0_linux_amd64/" "$release/SHA256SUMS" >"$served/SHA256SUMS"
run_step other-version
[ "$rc" -ne 0 ] || fail "the install step accepted a checksum list without vmr_${version}_linux_amd64"
[ ! -e "$work/other-version/bin/vmr" ] || fail "a binary without a matching checksum line was installed"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "ok: the install step verifies and installs vmr $version from $local_origin"
