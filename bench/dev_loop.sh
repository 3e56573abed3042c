#!/usr/bin/env bash
# Save to new answer with `vmr-local dev`: a small worker's file is saved (through a new file and a
# rename, as editors do) with a new text, and the worker's URL is polled every 5 ms until that
# text answers. Prints the time of each save and their median, 90th percentile and worst, against
# the target: every save answered anew within 500 ms. Everything stays on 127.0.0.1, and the saving
# and polling script runs on the pinned engine (BUILD_DIR/lib/vmr-local/node), as the workers do.
# Usage: bench/dev_loop.sh [BUILD_DIR] [SAVES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
saves=${2:-20}
[ -x "$build/vmr-local" ] || { echo "no $build/vmr-local; build it first" >&2; exit 1; }
engine=$build/lib/vmr-local/node
[ -x "$engine" ] || { echo "no engine at $engine; run scripts/install-engine.sh, then configure the build again" >&2; exit 1; }
command -v git >/dev/null || { echo "git is needed" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

project=$work/shop
mkdir -p "$project/dist"
worker() { printf "export default {\n  fetch() {\n    return new Response('%s');\n  },\n};\n" "$1"; }
worker start >"$project/dist/api.js"
printf 'version: 1\nstack: shop\nenvironments:\n  production: {}\nresources:\n  api:\n    kind: worker\n    main: dist/api.js\n' >"$project/velmora.yaml"
git_env=(env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_CEILING_DIRECTORIES="$work")
"${git_env[@]}" git -C "$project" init -q -b main
"${git_env[@]}" git -C "$project" -c user.name=Bench -c user.email=bench@example.test add -A
"${git_env[@]}" git -C "$project" -c user.name=Bench -c user.email=bench@example.test commit -q -m start

"${git_env[@]}" HOME="$work/home" "$build/vmr-local" dev "$project" --port 0 --apps-port 0 \
  --data "$work/data" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q '^workers on ' "$work/out" && break; sleep 0.05; done
apps_port=$(sed -n 's/^workers on http:\/\/127.0.0.1://p' "$work/out")
[ -n "$apps_port" ] || { cat "$work/out" >&2; echo "vmr-local dev did not start" >&2; exit 1; }

"$engine" - "$apps_port" "$project/dist/api.js" "$saves" <<'JS'
const fs = require('fs');
const http = require('http');
const [port, file, saves] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4])];
const get = () => new Promise((resolve) => {
  const req = http.get({ host: '127.0.0.1', port, path: '/', headers: { host: 'api.production.shop.localhost' } },
    (res) => { let body = ''; res.on('data', (c) => { body += c; }); res.on('end', () => resolve(body)); });
  req.on('error', () => resolve(''));
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(text, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) { if ((await get()) === text) return true; await sleep(5); }
  return false;
}
const worker = (text) => `export default {\n  fetch() {\n    return new Response('${text}');\n  },\n};\n`;
(async () => {
  if (!(await until('start', 20000))) { console.error('the first deployment did not answer'); process.exit(1); }
  const times = [];
  for (let i = 1; i <= saves; i += 1) {
    const text = `save ${i}`;
    const t0 = process.hrtime.bigint();
    fs.writeFileSync(`${file}.tmp`, worker(text));
    fs.renameSync(`${file}.tmp`, file);
    if (!(await until(text, 10000))) { console.error(`save ${i} did not answer within 10 s`); process.exit(1); }
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    times.push(ms);
    console.log(`save ${String(i).padStart(3)}: ${ms.toFixed(0).padStart(5)} ms`);
    await sleep(200);
  }
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`median ${at(0.5).toFixed(0)} ms, 90th percentile ${at(0.9).toFixed(0)} ms, worst ${sorted[sorted.length - 1].toFixed(0)} ms (target: every save under 500 ms)`);
  process.exit(sorted[sorted.length - 1] < 500 ? 0 : 1);
})();
JS
