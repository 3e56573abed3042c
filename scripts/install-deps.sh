#!/usr/bin/env bash
# Installs every Debian package that building and testing vmr needs.
# Safe to run again: when everything is present it only checks and exits.
set -euo pipefail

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
  nodejs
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

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser test installs its driver with npm. NodeSource's nodejs carries npm (and refuses
# Debian's npm beside it); Debian's nodejs leaves it to a package of its own. So npm is asked
# for only once nodejs is in place and only when it brought none.
if ! command -v npm >/dev/null; then
  echo "Installing: npm"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi
