#!/usr/bin/env bash
# Installs every Debian package that building and testing vmr needs, then the pinned JavaScript
# engine (scripts/install-engine.sh) that vmr-local runs workers on.
# Safe to run again: when everything is present it only checks and exits.
#
# Only apt-get needs root: run as another user, the script asks sudo for that alone. The engine
# goes to the cache of the user who builds: started by sudo itself (`sudo bash install-deps.sh`),
# the script installs it for the user who called sudo, not for root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libyaml-dev libre2-dev libssl-dev
  libfmt-dev libsqlite3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 procps jq ccache
  man-db groff-base zsh fish bash-completion
  libfyaml-dev
  openssl tinyproxy
  debootstrap
  # vmr-local's sandbox around each worker process.
  bubblewrap
  # The pinned engine's one library beyond glibc and the C++ runtime.
  libatomic1
  # The console's browser test drives Debian's Chromium (its driver comes from npm, see
  # scripts/browser-test-deps.sh; no browser is ever downloaded).
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# sudo clears the environment, so apt's setting is passed on the command line.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
if [ "$(id -u)" -ne 0 ]; then apt=(sudo "${apt[@]}"); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${apt[@]}" update -qq
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm downloads the engine and the browser test's driver; nothing runs on the Node.js it comes
# with. NodeSource's nodejs carries npm (and refuses Debian's npm beside it); on Debian's own, npm
# is a package of its own (which brings Debian's nodejs). So npm is asked for only when none is
# there.
if ! command -v npm >/dev/null; then
  echo "Installing: npm"
  "${apt[@]}" update -qq
  "${apt[@]}" install -y -qq --no-install-recommends npm
fi

engine_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] &&
  [ "$(cat "/proc/$PPID/comm" 2>/dev/null)" = sudo ]; then
  # -H: the user's own HOME, so the engine lands in their ~/.cache.
  engine_user=(sudo -u "$SUDO_USER" -H)
  if [ -n "${XDG_CACHE_HOME:-}" ]; then engine_user+=(env "XDG_CACHE_HOME=$XDG_CACHE_HOME"); fi
fi
"${engine_user[@]}" bash "$here/install-engine.sh"
