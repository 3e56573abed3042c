// The first and the second request after a deployment: ROUNDS times, a new version of a small
// worker is deployed through vmr-local's API, the deployment's status is read until it succeeds
// (which it does once the new version answers), and then two GET requests are timed one after
// the other, each on a new connection, to the end of the answer. Each answer must come from the
// new version. Prints one line per round: "first_ms second_ms wrong" (wrong: 0 or 1).
// Usage: node first_request.mjs API_PORT TOKEN APPS_PORT ROUNDS
import http from 'node:http';

const [apiPort, token, appsPort, rounds] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4]),
  Number(process.argv[5])];
const host = 'first.production.bench.localhost';

function request(port, method, path, headers, body) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false, timeout: 30000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => resolve({ status: 0, body: '' }));
    req.end(body);
  });
}

const api = (method, path, body) => request(apiPort, method, `/api/v1/stacks/bench${path}`,
  { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A worker that does what a small one does on every request: reads its URL and answers JSON.
const code = (version) => `export default {
  async fetch(request) {
    const url = new URL(request.url);
    return new Response(JSON.stringify({ version: ${version}, path: url.pathname }),
      { headers: { 'content-type': 'application/json' } });
  },
};
`;

async function deploy(version) {
  const body = JSON.stringify({
    environment: 'production',
    manifest: { version: 1, stack: 'bench', environments: { production: {} },
      resources: { first: { kind: 'worker', main: 'first.mjs' } } },
    workers: { first: { code: code(version) } },
  });
  const created = await api('POST', '/deployments', body);
  const id = JSON.parse(created.body).deployment.id;
  for (let i = 0; i < 30000; i += 1) {
    const status = JSON.parse((await api('GET', `/deployments/${id}`)).body).deployment.status;
    if (status === 'succeeded') return true;
    if (status === 'failed') return false;
    await sleep(2);
  }
  return false;
}

async function timed(version) {
  const since = process.hrtime.bigint();
  const answer = await request(appsPort, 'GET', '/', { host });
  const ms = Number(process.hrtime.bigint() - since) / 1e6;
  let ok = answer.status === 200;
  try { ok = ok && JSON.parse(answer.body).version === version; } catch { ok = false; }
  return { ms, ok };
}

for (let version = 1; version <= rounds; version += 1) {
  const deployed = await deploy(version);
  const first = await timed(version);
  const second = await timed(version);
  const wrong = deployed && first.ok && second.ok ? 0 : 1;
  console.log(`${first.ms.toFixed(2)} ${second.ms.toFixed(2)} ${wrong}`);
}
