// Time to the first byte of a streamed answer: COUNT requests, one at a time, to
// 127.0.0.1:PORT with the given Host and PATH, each timed from its sending to the first byte of
// its body. Prints "median_ms p90_ms errors".
// Usage: node first_byte.mjs PORT HOST PATH COUNT
import http from 'node:http';

const [port, host, path, count] = [Number(process.argv[2]), process.argv[3], process.argv[4],
  Number(process.argv[5])];
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const times = [];
let errors = 0;

function one() {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const req = http.get({ port, host: '127.0.0.1', path, agent, headers: { host }, timeout: 10000 }, (res) => {
      res.once('data', () => times.push(Number(process.hrtime.bigint() - started) / 1e6));
      res.on('end', () => { if (res.statusCode !== 200) errors += 1; resolve(); });
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => { errors += 1; resolve(); });
  });
}

for (let i = 0; i < count; i += 1) await one();
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))] ?? NaN;
console.log(`${at(0.5).toFixed(2)} ${at(0.9).toFixed(2)} ${errors}`);
agent.destroy();
