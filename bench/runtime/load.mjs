// A small, bounded load generator: CONNECTIONS keep-alive connections send REQUESTS GET requests
// in all to 127.0.0.1:PORT with the given Host, one at a time per connection. Prints
// "requests/s p50_ms p99_ms errors".
// Usage: node load.mjs PORT HOST REQUESTS CONNECTIONS
import http from 'node:http';

const [port, host, total, connections] = [Number(process.argv[2]), process.argv[3],
  Number(process.argv[4]), Number(process.argv[5])];
const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
const latencies = [];
let errors = 0;
let sent = 0;

function one() {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const req = http.get({ port, host: '127.0.0.1', path: '/', agent, headers: { host }, timeout: 10000 },
      (res) => {
        res.resume();
        res.on('end', () => {
          if (res.statusCode !== 200) errors += 1;
          latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
          resolve();
        });
      });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => { errors += 1; resolve(); });
  });
}

async function lane() {
  while (sent < total) {
    sent += 1;
    await one();
  }
}

const start = process.hrtime.bigint();
await Promise.all(Array.from({ length: connections }, lane));
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
latencies.sort((a, b) => a - b);
const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
console.log(`${(latencies.length / seconds).toFixed(0)} ${at(0.5).toFixed(2)} ${at(0.99).toFixed(2)} ${errors}`);
agent.destroy();
