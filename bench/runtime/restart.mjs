// How long a worker takes to start: COUNT times, the worker's process is ended (GET /exit, which
// the worker answers by exiting, and vmr-local with 502), and the time is taken from that answer
// to the first 200 that comes from a new process (a new mark in the body). Requests go to
// 127.0.0.1:PORT with the given Host. Prints "median_ms p90_ms failures"; a start that does not
// answer within 10 s is a failure.
// Usage: node restart.mjs PORT HOST COUNT
import http from 'node:http';

const [port, host, count] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4])];
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function get(path) {
  return new Promise((resolve) => {
    const req = http.get({ port, host: '127.0.0.1', path, agent, headers: { host }, timeout: 10000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => resolve({ status: 0, body: '' }));
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The first 200 from a process other than `old`'s, within 10 s; its time, or NaN.
async function firstAnswer(old, since) {
  const end = since + 10_000_000_000n;
  while (process.hrtime.bigint() < end) {
    const { status, body } = await get('/');
    if (status === 200 && body !== old) return Number(process.hrtime.bigint() - since) / 1e6;
    await sleep(1);
  }
  return NaN;
}

const times = [];
let failures = 0;
let mark = '';
for (let i = 0; i < count; i += 1) {
  const before = await get('/');
  if (before.status === 200) mark = before.body;
  await get('/exit');
  const ms = await firstAnswer(mark, process.hrtime.bigint());
  if (Number.isNaN(ms)) failures += 1; else times.push(ms);
  await sleep(50);  // the ended process's sandbox is taken down before the next round
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))] ?? NaN;
console.log(`${at(0.5).toFixed(2)} ${at(0.9).toFixed(2)} ${failures}`);
agent.destroy();
