#!/usr/bin/env bash
# vmr's main job on one machine: installs what the build needs, builds vmr and vmr-local, starts
# vmr-local on a free port with a throwaway data folder, and takes a sample repository from
# `vmr init` through plan, deploy, status and logs, then calls the deployed worker. The service is stopped however the script
# ends. Nothing outside a temporary folder is touched: vmr keeps its credentials under a
# temporary HOME, so the user's own login stays as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
repo_root=$(pwd)
build_dir="$repo_root/build-demo"

# Variables that would point vmr at another service, another token or another commit.
unset VELMORA_TOKEN VELMORA_BASE_URL GITHUB_SHA GITEA_SHA CI_COMMIT_SHA GITHUB_REF GITEA_REF \
  CI_COMMIT_REF_NAME

step() { printf '\n==> %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }

work=""
service_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    step "Stopping vmr-local"
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
  if [ "$status" -ne 0 ]; then
    printf '\ndemo failed (exit code %d)\n' "$status" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "Installing build dependencies"
bash scripts/install-deps.sh

step "Building vmr and vmr-local in $build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMR_BUILD_TESTS=OFF >/dev/null
# Everything the install step needs: the programs, their manual pages and the completions.
cmake --build "$build_dir" -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/vmr-demo.XXXXXX")
# vmr-local makes the data folder itself, owner-only.
mkdir -p "$work/home" "$work/sample"

# vmr with its credentials under the temporary HOME.
vmr() {
  show "vmr $*"
  HOME="$work/home" "$build_dir/vmr" "$@"
}

step "Starting vmr-local on a free port (data in $work/data)"
"$build_dir/vmr-local" --port 0 --apps-port 0 --data "$work/data" >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
base_url=""
for _ in $(seq 1 100); do
  base_url=$(sed -n 's/^listening on //p' "$work/service.out" | head -n 1)
  if [ -n "$base_url" ]; then break; fi
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$work/service.log" >&2
    echo "vmr-local did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$base_url" ]; then
  echo "vmr-local did not report its address within 10 seconds" >&2
  exit 1
fi
echo "vmr-local is listening on $base_url"

step "Logging in with the service's personal token"
# The token goes in on standard input, not as an argument, so no process listing shows it.
show "vmr login --base-url $base_url < $work/data/personal-token"
HOME="$work/home" "$build_dir/vmr" login --base-url "$base_url" <"$work/data/personal-token"

step "Creating the stack"
vmr stack create demo

step "Setting up a sample repository"
cd "$work/sample"
show "git init -b main"
git init -q -b main
vmr init --stack demo
show "mkdir dist && write dist/api.js"
mkdir -p dist
cat >dist/api.js <<'EOF'
export default {
  async fetch(request) {
    return new Response("Hello from the vmr demo!\n");
  },
};
EOF
show "git add -A && git commit -m 'Sample worker'"
git add -A
git -c user.name="vmr demo" -c user.email="demo@example.invalid" -c commit.gpgsign=false \
  commit -q -m "Sample worker"

step "Previewing the deployment"
vmr plan

step "Deploying and waiting for it to finish"
vmr deploy --wait | tee "$work/deploy.out"
deployment=$(sed -n 's/^Deployment \([0-9][0-9]*\) .*/\1/p' "$work/deploy.out" | head -n 1)
if [ -z "$deployment" ]; then
  echo "vmr deploy printed no deployment id" >&2
  exit 1
fi

step "Showing the deployment"
vmr status

step "Showing its events"
vmr logs "$deployment"

step "Calling the deployed worker"
# The apps port is the second line vmr-local prints; curl sends names under localhost to 127.0.0.1.
apps_port=$(sed -n 's/^workers on http:\/\/127.0.0.1://p' "$work/service.out" | head -n 1)
worker_url="http://api.production.demo.localhost:$apps_port/"
show "curl $worker_url"
answer=""
for _ in $(seq 1 50); do
  answer=$(curl -sf "$worker_url" || true)
  if [ -n "$answer" ]; then break; fi
  sleep 0.1
done
if [ -z "$answer" ]; then
  echo "the deployed worker did not answer" >&2
  exit 1
fi
printf '%s\n' "$answer"

step "Done"
echo "The sample repository was planned, deployed and inspected against vmr-local."
echo "To install vmr and vmr-local with their manual pages and completions below /usr/local:"
echo "  sudo cmake --install $build_dir"
