#!/usr/bin/env bash
# Installs the browser tests' npm packages (tests/browser/package-lock.json) into a folder of the
# build tree: `browser-test-deps.sh SOURCE_DIR DEST_DIR`. Nothing else is fetched: playwright-core
# drives Debian's Chromium and is told not to download a browser of its own. npm's cache lives
# outside the repository. A second run with the same lock file does nothing. npm is only the
# installer here: the test itself runs on the pinned engine (tests/browser/CMakeLists.txt).
# Exits 77 (skipped) when npm or Chromium is not installed.
set -euo pipefail
src=$1
dest=$2

command -v npm >/dev/null || { echo "npm is not installed; run scripts/install-deps.sh" >&2; exit 77; }
[ -x /usr/bin/chromium ] || { echo "/usr/bin/chromium is not installed; run scripts/install-deps.sh" >&2; exit 77; }

mkdir -p "$dest"
if cmp -s "$src/package-lock.json" "$dest/package-lock.json" && [ -f "$dest/node_modules/.package-lock.json" ]; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
export npm_config_cache="${XDG_CACHE_HOME:-$HOME/.cache}/vmr/npm"
export npm_config_update_notifier=false
# The lock file is the whole truth: no install scripts, no audit, nothing written back.
cd "$dest"
if ! npm ci --ignore-scripts --no-audit --no-fund >npm.log 2>&1; then
  cat npm.log >&2
  rm -f package-lock.json  # so that the next run tries again
  exit 1
fi
