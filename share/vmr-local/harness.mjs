// Runs one worker module for vmr-local. Started with an empty environment and read access to
// this file and the worker's own folder only. Its start-up record (token, module, env values,
// bindings) arrives as one JSON line on standard input, so no secret is ever in argv or the
// environment. vmr-local talks to it over HTTP on 127.0.0.1; every request must carry the token.
// It calls its bindings over descriptor 3, a channel of its own (call below).
import dns from 'node:dns';
import http from 'node:http';
import net from 'node:net';
import { AsyncLocalStorage } from 'node:async_hooks';
import { Buffer, isUtf8 } from 'node:buffer';
import { createHash } from 'node:crypto';

const READY = '\u001evmr-harness ';
// Instead of READY when the module cannot start: one line of JSON that says why (see loadModule).
const FAILED = '\u001evmr-harness-failed ';
// Instead of READY when a load check (start.check) imported the module.
const LOADED = '\u001evmr-harness-loaded';

async function readStartRecord() {
  const chunks = [];
  for await (const chunk of process.stdin) {
    chunks.push(chunk);
    if (chunk.includes(10)) break;
  }
  const text = Buffer.concat(chunks).toString('utf8');
  return JSON.parse(text.slice(0, text.indexOf('\n')));
}

const start = await readStartRecord();
process.stdin.destroy();

// Should vmr-local end without stopping us (a crash), we are handed to another parent: leave too.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 1000).unref();

// The request that the code running now serves, if any: when it reached us, and whether its
// answer's head has gone out (from then on timeout_ms no longer holds it).
const requests = new AsyncLocalStorage();
// `id`: the request's record in vmr-local (its x-vmr-request header), named in each call and
// trace the request makes; 0 for what vmr-local records nothing of.
const serving = (work, id = 0) => requests.run({ since: performance.now(), answered: false, id }, work);
const answered = () => { const r = requests.getStore(); if (r) r.answered = true; };

// Calls back to vmr-local for a binding operation over the process's own channel, descriptor 3
// (start.channel): a Unix socket only this process holds. Each frame is a 4-byte big-endian
// length and one JSON object; a call carries an id, and its answer the same id, so that answers
// may come in any order. A call made for a request says how long the request has run
// (request_ms), so that vmr-local gives its SQL only what is left of timeout_ms. A load check
// has no channel: calls made while the module loads fail.
const channel = { socket: null, closed: !start.channel, nextId: 1, waiting: new Map(), chunks: [], length: 0 };

// The channel closes when vmr-local retires this version (or is gone): its WebSockets close then
// too, with "going away", so that their clients reconnect to the version that replaced it.
const openSockets = new Set();

function closeChannel(why) {
  channel.closed = true;
  for (const { reject } of channel.waiting.values()) reject(new Error(why));
  channel.waiting.clear();
  for (const socket of openSockets) socket[GOING_AWAY]();
}

// Takes whole frames off what has arrived; the rest waits for more.
function readFrames() {
  while (channel.length >= 4) {
    if (channel.chunks[0].length < 4) channel.chunks = [Buffer.concat(channel.chunks)];
    const size = channel.chunks[0].readUInt32BE(0);
    if (channel.length < 4 + size) return;
    const all = channel.chunks.length === 1 ? channel.chunks[0] : Buffer.concat(channel.chunks);
    const text = all.toString('utf8', 4, 4 + size);
    const rest = all.subarray(4 + size);
    channel.chunks = rest.length ? [rest] : [];
    channel.length = rest.length;
    let out;
    try { out = JSON.parse(text); } catch { return closeChannel('binding call failed (an answer that is not JSON)'); }
    const pending = channel.waiting.get(out.id);
    if (!pending) continue;
    channel.waiting.delete(out.id);
    pending.resolve(out);
  }
}

function channelSocket() {
  if (channel.socket || channel.closed) return channel.socket;
  const socket = new net.Socket({ fd: start.channel, readable: true, writable: true });
  socket.on('data', (chunk) => {
    channel.chunks.push(chunk);
    channel.length += chunk.length;
    readFrames();
  });
  socket.on('error', () => {});
  socket.on('close', () => closeChannel('binding call failed (the channel to vmr-local is closed)'));
  // Waiting answers keep the process going; an idle channel does not.
  socket.unref();
  channel.socket = socket;
  return socket;
}

async function call(op, alias, args) {
  const request = requests.getStore();
  const message = { id: channel.nextId++, op, alias, args };
  if (request && !request.answered) message.request_ms = Math.floor(performance.now() - request.since);
  if (request && request.id) message.request = request.id;
  const socket = channelSocket();
  if (!socket || channel.closed) throw new Error('binding call failed (no channel to vmr-local)');
  const body = Buffer.from(JSON.stringify(message), 'utf8');
  // vmr-local closes a channel that sends it a larger frame: this call alone fails instead.
  if (body.length > start.max_call_bytes) throw new Error('binding call failed (413)');
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length, 0);
  const out = await new Promise((resolve, reject) => {
    channel.waiting.set(message.id, { resolve, reject });
    if (channel.waiting.size === 1) socket.ref();
    socket.write(Buffer.concat([head, body]));
  }).finally(() => { if (channel.waiting.size === 0 && channel.socket) channel.socket.unref(); });
  if (out.status !== 200) throw new Error(out.error || `binding call failed (${out.status})`);
  return out.value;
}

// What a request did that vmr-local cannot see from its calls: its answer (status, body sizes and
// first bytes) and each outbound fetch, sent on the channel without waiting for an answer.
const TRACE_FIRST_BYTES = 1024;
function trace(request, op, args) {
  if (!request || !request.id || channel.closed) return;
  const socket = channelSocket();
  if (!socket) return;
  const body = Buffer.from(JSON.stringify({ id: channel.nextId++, op, request: request.id, args }), 'utf8');
  if (body.length > start.max_call_bytes) return;
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length, 0);
  socket.write(Buffer.concat([head, body]));
}
// Counts a body's bytes into `seen` and keeps its first TRACE_FIRST_BYTES.
function noteBytes(seen, chunk) {
  if (!seen) return;
  const bytes = typeof chunk === 'string' ? Buffer.from(chunk) : Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  if (seen.first.length < TRACE_FIRST_BYTES)
    seen.first = Buffer.concat([seen.first, bytes.subarray(0, TRACE_FIRST_BYTES - seen.first.length)]);
  seen.bytes += bytes.length;
}
const bodySeen = () => ({ bytes: 0, first: Buffer.alloc(0) });
function traceAnswer(request, res) {
  trace(request, 'trace/answer', {
    status: res.statusCode, request_bytes: request.requestBody.bytes, answer_bytes: request.answerBody.bytes,
    request_body: toWire(request.requestBody.first), answer_body: toWire(request.answerBody.first),
  });
}
// A fetch made for a request is traced with its URL, status and time.
const systemFetch = globalThis.fetch;
globalThis.fetch = async function fetch(input, init) {
  const request = requests.getStore();
  if (!request || !request.id) return systemFetch(input, init);
  const begun = performance.now();
  const url = input instanceof Request ? input.url : String(input instanceof URL ? input.href : input);
  const method = String(init?.method ?? (input instanceof Request ? input.method : 'GET')).toUpperCase();
  try {
    const res = await systemFetch(input, init);
    trace(request, 'trace/fetch', { url, method, status: res.status, ms: performance.now() - begun });
    return res;
  } catch (e) {
    trace(request, 'trace/fetch', { url, method, status: 0, ms: performance.now() - begun, error: String(e?.message ?? e) });
    throw e;
  }
};

// Names under localhost reach 127.0.0.1, as browsers and curl send them there (RFC 6761), and so
// does a host name that a worker of this vmr-local answers at, as that name's DNS would send it
// to the platform: a worker calls another by the URL a person uses, its Host kept, and the apps
// port routes it like any request. Every other name is the system's to resolve.
const systemLookup = dns.lookup;
const underLocalhost = (name) => name === 'localhost' || name.endsWith('.localhost');
async function answeredHere(name) {
  if (underLocalhost(name)) return true;
  if (channel.closed) return false;
  try {
    return (await call('net/lookup', null, { name })).local === true;
  } catch {
    return false;
  }
}
dns.lookup = function lookup(hostname, options, callback) {
  if (typeof options === 'function') [callback, options] = [options, {}];
  const wanted = typeof options === 'number' ? { family: options } : (options ?? {});
  const name = String(hostname).toLowerCase().replace(/\.$/, '');
  if (net.isIP(name) || wanted.family === 6) return systemLookup.call(dns, hostname, options, callback);
  answeredHere(name).then((here) => {
    if (!here) return systemLookup.call(dns, hostname, options, callback);
    if (wanted.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
    else callback(null, '127.0.0.1', 4);
  });
};
const systemPromisedLookup = dns.promises.lookup;
dns.promises.lookup = async function lookup(hostname, options = {}) {
  const wanted = typeof options === 'number' ? { family: options } : options;
  const name = String(hostname).toLowerCase().replace(/\.$/, '');
  if (net.isIP(name) || wanted.family === 6 || !(await answeredHere(name))) {
    return systemPromisedLookup.call(dns.promises, hostname, options);
  }
  return wanted.all ? [{ address: '127.0.0.1', family: 4 }] : { address: '127.0.0.1', family: 4 };
};

// The channel is JSON both ways: one framing for calls, answers and errors, and database rows
// that mix bytes with other values. What JSON cannot carry as it is travels as a one-member
// object: {"base64": ...} for bytes, {"bigint": "decimal"} for an integer outside ±(2^53 - 1)
// (JSON.parse would round it), {"real": "Infinity"} or "-Infinity". Base64 costs a third more
// bytes, which on 127.0.0.1 is cheap next to a second framing for binary bodies.
const MAX_VALUE_BYTES = 25 * 1024 * 1024;
const utf8 = new TextDecoder();

const toWire = (bytes) => ({
  base64: Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('base64'),
});
// A Uint8Array of its own (Buffer.from may hand out a view of a shared pool).
const fromWire = (value) => new Uint8Array(Buffer.from(value.base64, 'base64'));

const viewOf = (value) => value instanceof ArrayBuffer
  ? new Uint8Array(value) : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);

// The bytes of a value given to kv or bucket put: text as UTF-8, binary as it is, a Blob or a
// stream read to its end.
async function valueBytes(value, what) {
  let bytes;
  if (typeof value === 'string') bytes = new TextEncoder().encode(value);
  else if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) bytes = viewOf(value);
  else if (value instanceof Blob) bytes = new Uint8Array(await value.arrayBuffer());
  else if (value instanceof ReadableStream) bytes = new Uint8Array(await new Response(value).arrayBuffer());
  else if (value && typeof value[Symbol.asyncIterator] === 'function') {
    const chunks = [];
    for await (const chunk of value) chunks.push(typeof chunk === 'string' ? Buffer.from(chunk) : viewOf(chunk));
    bytes = new Uint8Array(Buffer.concat(chunks));
  } else {
    throw new TypeError(`${what} takes a string, ArrayBuffer, typed array, Blob or stream`);
  }
  if (bytes.byteLength > MAX_VALUE_BYTES) throw new RangeError(`${what}: a value is at most 25 MiB`);
  return bytes;
}

// A stored value read the way the worker asks.
const readers = {
  text: (bytes) => utf8.decode(bytes),
  json: (bytes) => JSON.parse(utf8.decode(bytes)),
  arrayBuffer: (bytes) => bytes.slice().buffer,
  stream: (bytes) => new Blob([bytes]).stream(),
};

function readerFor(type) {
  if (!Object.hasOwn(readers, type)) throw new TypeError(`Read a value as text, json, arrayBuffer or stream, not ${type}`);
  return readers[type];
}

function kvBinding(alias) {
  return {
    get: async (key, options) => {
      const read = readerFor((typeof options === 'string' ? options : options?.type) ?? 'text');
      const value = await call('kv/get', alias, { key: String(key) });
      return value === null ? null : read(fromWire(value));
    },
    put: async (key, value, options = {}) => {
      const bytes = await valueBytes(value, 'put');
      await call('kv/put', alias, {
        key: String(key), value: toWire(bytes),
        expiration_ttl: options.expirationTtl ?? null, expiration: options.expiration ?? null,
      });
    },
    delete: (key) => call('kv/delete', alias, { key: String(key) }).then(() => undefined),
    list: (options = {}) => call('kv/list', alias, {
      prefix: options.prefix ?? '', cursor: options.cursor ?? null, limit: options.limit ?? 1000,
    }),
  };
}

// A statement parameter on the channel: bytes bind as a BLOB, a BigInt as an exact integer.
function sqlParam(value, index) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'bigint') return { bigint: value.toString() };
  if (typeof value === 'number') {
    if (value === Infinity || value === -Infinity) return { real: String(value) };
    return value;
  }
  if (typeof value === 'string' || typeof value === 'boolean') return value;
  if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) return toWire(viewOf(value));
  throw new TypeError(`Parameter ${index + 1} must be a string, number, BigInt, boolean, null, ` +
    'ArrayBuffer or typed array');
}

// A value of a row or of meta from the channel: BLOBs as Uint8Array, large integers as BigInt.
function sqlValue(value) {
  if (value === null || typeof value !== 'object') return value;
  if ('base64' in value) return fromWire(value);
  if ('bigint' in value) return BigInt(value.bigint);
  if ('real' in value) return Number(value.real);
  return value;
}

const sqlValues = (record) => Object.fromEntries(
  Object.entries(record).map(([name, value]) => [name, sqlValue(value)]));

function sqlOutcome(out) {
  if (out.results) out.results = out.results.map(sqlValues);
  if (out.meta) out.meta = sqlValues(out.meta);
  return out;
}

function databaseBinding(alias) {
  const statement = (sql, params = []) => {
    const args = () => ({ sql, params: params.map(sqlParam) });
    return {
      bind: (...values) => statement(sql, values),
      all: async () => sqlOutcome(await call('db/all', alias, args())),
      first: async (column) => {
        const out = sqlOutcome(await call('db/all', alias, args()));
        const row = out.results.length ? out.results[0] : null;
        return row && column !== undefined ? row[column] : row;
      },
      run: async () => sqlOutcome(await call('db/run', alias, args())),
    };
  };
  return {
    prepare: (sql) => statement(String(sql)),
    exec: (sql) => call('db/exec', alias, { sql: String(sql) }),
  };
}

// A bucket object: its metadata, and for get its body, readable as often and in whatever form.
function storedObject(meta, bytes) {
  const object = { key: meta.key, size: meta.size, etag: meta.etag, uploaded: meta.uploaded };
  if (!bytes) return object;
  return Object.defineProperties(object, {
    body: { enumerable: true, get: () => readers.stream(bytes) },
    text: { value: async () => readers.text(bytes) },
    json: { value: async () => readers.json(bytes) },
    arrayBuffer: { value: async () => readers.arrayBuffer(bytes) },
    bytes: { value: async () => new Uint8Array(bytes) },
    blob: { value: async () => new Blob([bytes]) },
    // Workers written before objects had readers took the text from here.
    value: { get: () => readers.text(bytes) },
  });
}

function bucketBinding(alias) {
  return {
    put: async (key, value) => {
      const bytes = await valueBytes(value, 'put');
      await call('bucket/put', alias, { key: String(key), value: toWire(bytes) });
    },
    get: async (key) => {
      const out = await call('bucket/get', alias, { key: String(key) });
      return out === null ? null : storedObject(out, fromWire(out.value));
    },
    head: async (key) => {
      const out = await call('bucket/head', alias, { key: String(key) });
      return out === null ? null : storedObject(out, null);
    },
    delete: (key) => call('bucket/delete', alias, { key: String(key) }).then(() => undefined),
    list: (options = {}) => call('bucket/list', alias, { prefix: options.prefix ?? '' }),
    rename: (from, to) => call('bucket/rename', alias, { from: String(from), to: String(to) })
      .then(() => undefined),
    restore: (key) => call('bucket/restore', alias, { key: String(key) }).then(() => undefined),
  };
}

function producer(alias) {
  return {
    send: (body) => call('queue/send', alias, { messages: [JSON.stringify(body)] }).then(() => undefined),
    sendBatch: (messages) => call('queue/send', alias, {
      messages: messages.map((m) => JSON.stringify(m.body)),
    }).then(() => undefined),
  };
}

const env = { ...start.env };
for (const b of start.bindings) {
  if (b.type === 'kv') env[b.alias] = kvBinding(b.alias);
  else if (b.type === 'database') env[b.alias] = databaseBinding(b.alias);
  else if (b.type === 'bucket') env[b.alias] = bucketBinding(b.alias);
}
for (const alias of start.producers) env[alias] = producer(alias);
Object.freeze(env);

// An error as the worker's output shows it: its stack without the frames of this file, which say
// nothing about the worker's code.
function describe(error) {
  if (!(error && error.stack)) return String(error);
  return String(error.stack).split('\n').filter((line) => !line.includes(import.meta.url)).join('\n');
}

// Runs one invocation; the promises given to waitUntil are awaited before the answer is final
// for triggers, and after the answer for fetch. `offer`: the request asks for a WebSocket, which
// upgradeWebSocket accepts.
function context(pending, offer = null) {
  return {
    waitUntil(promise) {
      pending.push(Promise.resolve(promise).catch((e) => console.error(`waitUntil: ${describe(e)}`)));
    },
    passThroughOnException() {},
    upgradeWebSocket: (request, options) => upgradeWebSocket(offer, request, options),
  };
}

// The worker's file as the repository names it ("dist/api.js"). vmr-local ends the runtime's copy
// of the module with a sourceURL comment naming it, so that stacks name it too.
const source = start.source ?? 'worker.mjs';

// A message that names the runtime's copy of the module (or its folder) made to name the
// repository's file (or the folder that holds it there).
function inRepository(text) {
  const folder = start.module.slice(0, start.module.lastIndexOf('/') + 1);
  const sourceFolder = source.slice(0, source.lastIndexOf('/') + 1);
  return text.replaceAll(`file://${start.module}`, source).replaceAll(start.module, source)
    .replaceAll(`file://${folder}`, sourceFolder).replaceAll(folder, sourceFolder);
}

// "dist/api.js:3:9": the first frame of a stack in the worker's own file; empty without one.
function placeOf(error) {
  const stack = error && typeof error.stack === 'string' ? error.stack : '';
  // A TypeScript module is named by the engine's own URL for it: its type stripping appends a
  // sourceURL of its own after the one naming `main`. vmr-local names it as the repository does.
  for (const name of [source, `file://${start.module}`]) {
    const file = name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const frame = new RegExp(`^\\s+at (?:.*\\()?(${file}:\\d+:\\d+)\\)?$`, 'm').exec(stack);
    if (frame) return frame[1];
  }
  return '';
}

// What to do about a module that did not load, when there is something to say.
function hintFor(error) {
  if (/\.(cts|tsx)$/.test(source))
    return 'Compile TypeScript to JavaScript before deploying, and name the compiled .js file as main.';
  if (/\.jsx$/.test(source))
    return 'Compile JSX to JavaScript before deploying, and name the compiled .js file as main.';
  const message = String(error && error.message);
  if (error instanceof ReferenceError && /^(module|exports|require|__dirname|__filename) is not defined/.test(message))
    return 'Write the worker as an ES module: export default { fetch(request, env, ctx) { ... } }.';
  if (error && (error.code === 'ERR_MODULE_NOT_FOUND' || error.code === 'ERR_UNSUPPORTED_DIR_IMPORT'))
    return 'A worker is one file: bundle what it imports into it (the built-in node: modules excepted).';
  return '';
}

// Imports the module. When it cannot start, says why on standard output (read by vmr-local) and
// ends. A syntax error has no stack that places it: it is thrown on, uncaught, so that the engine
// reports it on standard error with its line and a caret under the column, which vmr-local reads.
async function loadModule() {
  try {
    return await import(start.module);
  } catch (e) {
    const at = placeOf(e);
    const error = e instanceof Error ? `${e.name}: ${e.message}` : `Uncaught ${String(e)}`;
    const compile = !at && e instanceof SyntaxError;
    const failure = { error: inRepository(error), at: at || source, hint: hintFor(e), compile };
    process.stdout.write(`${FAILED}${JSON.stringify(failure)}\n`);
    if (compile) throw e;
    process.exit(1);
  }
}

// Why a module that loads can still never answer: it has no default export to hold its handlers
// (a script, or a bundle written for browsers), or the worker has routes and the default export
// has no fetch. Empty when it can. A worker without routes needs no fetch: its scheduled, queue
// or bucket handlers are called by vmr-local.
function unusable(module, routes) {
  const named = Object.keys(module).filter((n) => n !== 'default');
  if (module.default === undefined) {
    return {
      error: named.length
        ? `The module has no default export (it exports ${named.join(', ')}).`
        : 'The module has no default export (it exports nothing: it reads as a script, not as a module).',
      hint: 'Export the handlers as the default export: export default { fetch(request, env, ctx) { ... } }; ' +
        'a bundler must be told to write an ES module (format "esm"), not a script for browsers.',
    };
  }
  const handlers = module.default;
  if (routes && (handlers === null || typeof handlers.fetch !== 'function')) {
    let what = handlers === null ? 'null' : `a ${typeof handlers}`;
    if (typeof handlers === 'function') what = 'a function';
    else if (handlers !== null && typeof handlers === 'object') {
      const members = Object.keys(handlers);
      what = members.length ? `an object with ${members.join(', ')}` : 'an empty object';
    }
    return {
      error: `The worker has routes, but its default export has no fetch handler (it is ${what}).`,
      hint: 'Add fetch to the default export: export default { fetch(request, env, ctx) { ... } }; ' +
        'a worker that only handles triggers takes routes: [].',
    };
  }
  return null;
}

const workerModule = await loadModule();
const worker = workerModule.default ?? {};
if (start.check) {
  // A load check before a deployment: the module loads and can answer; nothing is served.
  const problem = unusable(workerModule, start.routes);
  if (problem) {
    process.stdout.write(`${FAILED}${JSON.stringify({ ...problem, at: source, compile: false })}\n`);
    process.exit(1);
  }
  process.stdout.write(`${LOADED}\n`);
  process.exit(0);
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks);
}

// What the module exports, for the output of a worker that lacks a handler.
function exported() {
  const names = Object.keys(workerModule).filter((n) => n !== 'default');
  const handlers = workerModule.default && typeof workerModule.default === 'object' ? Object.keys(workerModule.default) : [];
  return [
    workerModule.default === undefined ? 'no default export' : `a default export with ${handlers.length ? handlers.join(', ') : 'no members'}`,
    ...(names.length ? [`named exports ${names.join(', ')}`] : []),
  ].join(' and ');
}

function reply(res, status, text) {
  noteBytes(requests.getStore()?.answerBody, text);
  res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8' });
  res.end(text);
}

// Hop-by-hop headers belong to the connection from vmr-local, and its own header to the harness.
const NOT_FOR_THE_WORKER = new Set(['x-vmr-harness', 'x-vmr-trigger', 'x-vmr-request', 'connection', 'keep-alive']);
// Framing is node's to choose for each answer; a length the worker gives is kept (below).
const NOT_FROM_THE_WORKER = new Set(['connection', 'keep-alive', 'transfer-encoding', 'set-cookie']);

// A request body as a stream the worker reads as it arrives, so that a large upload is never
// held whole; node's buffer is its back-pressure. `drop()` reads and drops what the worker has
// not read (so that vmr-local can finish sending it); a worker still reading then sees an error.
function bodyStream(req) {
  let controller;
  let open = true;
  const seen = requests.getStore()?.requestBody;
  const settle = (how) => { if (open) { open = false; how(); } };
  const drop = () => {
    if (req.complete) return;
    settle(() => controller.error(new TypeError('the request body was dropped after the answer')));
    req.removeAllListeners('data');
    req.resume();
  };
  const stream = new ReadableStream({
    start(c) {
      controller = c;
      req.on('data', (chunk) => {
        noteBytes(seen, chunk);
        controller.enqueue(new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength));
        if (controller.desiredSize <= 0) req.pause();
      });
      req.on('end', () => settle(() => controller.close()));
      req.on('error', (e) => settle(() => controller.error(e)));
    },
    pull() { req.resume(); },
    cancel() { open = false; drop(); },
  }, { highWaterMark: 64 * 1024, size: (chunk) => chunk.byteLength });
  return { stream, drop };
}

// The worker's request, and how to drop what it leaves of its body. It has a body when the
// caller announced one (a length, even zero, or chunks).
function toRequest(req) {
  const headers = new Headers();
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    if (NOT_FOR_THE_WORKER.has(req.rawHeaders[i].toLowerCase())) continue;
    headers.append(req.rawHeaders[i], req.rawHeaders[i + 1]);
  }
  const announced = req.headers['content-length'] !== undefined || req.headers['transfer-encoding'] !== undefined;
  const body = req.method === 'GET' || req.method === 'HEAD' || !announced ? null : bodyStream(req);
  const request = new Request(new URL(req.url, `http://${req.headers.host || 'localhost'}`), {
    method: req.method, headers, body: body && body.stream, duplex: 'half',
  });
  return { request, drop: body ? body.drop : () => {} };
}

function headLines(response) {
  const raw = [];
  for (const [k, v] of response.headers) if (!NOT_FROM_THE_WORKER.has(k)) raw.push(k, v);
  for (const c of response.headers.getSetCookie()) raw.push('set-cookie', c);
  return raw;
}

// Resolves at the event loop's next turn. One wait is shared by every answer begun in the same
// turn: an immediate per answer made each answer cost an extra turn of the loop, about a third of
// the harness's time per request under load.
const NEXT_TURN = Symbol('next turn');
let turnAhead = null;
const nextTurn = () => turnAhead || (turnAhead = new Promise((resolve) => setImmediate(() => {
  turnAhead = null;
  resolve(NEXT_TURN);
})));
// What a body has ready at once is sent in one write with its length, up to this much.
const READY_AT_ONCE = 256 * 1024;

function bytesOf(value) {
  if (value instanceof Uint8Array) return value;
  throw new TypeError(`a response body gives Uint8Array chunks, not ${typeof value}`);
}

function drained(res) {
  return new Promise((resolve) => {
    const done = () => { res.off('drain', done); res.off('close', done); resolve(); };
    res.on('drain', done);
    res.on('close', done);
  });
}

// Sends the worker's answer. A body made whole (text, bytes, JSON) has all of it ready at once
// and goes out with its length; a stream goes out chunk by chunk as the worker writes it, its
// first chunk no later than the event loop's next turn. A caller that goes away cancels the
// stream; a stream that fails after its head is out cuts the answer short.
async function sendResponse(req, res, response) {
  const raw = headLines(response);
  res.strictContentLength = true;
  answered();
  if (response.body === null || req.method === 'HEAD') {
    res.writeHead(response.status, raw);
    res.end();
    if (response.body !== null) response.body.cancel().catch(() => {});
    return;
  }
  const reader = response.body.getReader();
  res.on('close', () => { if (!res.writableFinished) reader.cancel().catch(() => {}); });
  const ready = [];
  let size = 0;
  let next = reader.read();
  // One turn for the whole body: what is ready before it goes out at once.
  const turn = nextTurn();
  for (;;) {
    const step = await Promise.race([next, turn]);
    if (step === NEXT_TURN) break;
    if (step.done) {
      const given = response.headers.get('content-length');
      if (given !== null && Number(given) !== size)
        throw new TypeError(`the body has ${size} bytes but content-length says ${given}`);
      // With its length the answer needs no chunks, and head and body leave in one write.
      if (given === null) raw.push('content-length', String(size));
      res.writeHead(response.status, raw);
      const whole = ready.length === 1 ? ready[0] : Buffer.concat(ready);
      noteBytes(requests.getStore()?.answerBody, whole);
      res.end(whole);
      return;
    }
    ready.push(bytesOf(step.value));
    size += step.value.byteLength;
    next = reader.read();
    if (size >= READY_AT_ONCE) break;
  }
  res.writeHead(response.status, raw);
  const seen = requests.getStore()?.answerBody;
  for (const chunk of ready) {
    noteBytes(seen, chunk);
    res.write(chunk);
  }
  for (let step = await next; !step.done; step = await reader.read()) {
    if (res.destroyed) return;
    noteBytes(seen, bytesOf(step.value));
    if (!res.write(bytesOf(step.value))) await drained(res);
  }
  if (!res.destroyed) res.end();
}

async function serveFetch(req, res, target = worker) {
  if (typeof target.fetch !== 'function') {
    console.error(`This worker has no fetch handler: its module has ${exported()}; ` +
      'expected export default { fetch(request, env, ctx) { ... } }.');
    return reply(res, 502, 'This worker has no fetch handler; see its output.\n');
  }
  const pending = [];
  const served = requests.getStore();
  if (served && served.id) {
    served.requestBody = bodySeen();
    served.answerBody = bodySeen();
    res.once('close', () => traceAnswer(served, res));
  }
  const { request, drop } = toRequest(req);
  res.on('finish', drop);
  let response;
  try {
    response = await target.fetch(request, env, context(pending));
    if (!(response instanceof Response)) throw new TypeError('fetch must return a Response');
  } catch (e) {
    console.error(`Uncaught ${describe(e)}`);
    return reply(res, 500, 'Internal Server Error\n');
  }
  // A body the worker answered without touching is not going to be read: vmr-local sends the
  // whole request before it reads the answer, so drop the rest now rather than after a stream.
  if (request.body !== null && !request.bodyUsed && !request.body.locked) drop();
  try {
    await sendResponse(req, res, response);
  } catch (e) {
    console.error(`Uncaught ${describe(e)}`);
    if (!res.headersSent) reply(res, 500, 'Internal Server Error\n');
    else res.destroy();
  }
  await Promise.all(pending);
}

// WebSockets (RFC 6455), accepted by a worker's fetch through ctx.upgradeWebSocket(request).
// vmr-local passes the client's upgrade request here with its Upgrade and Connection lines and,
// after the 101, the connection's bytes both ways as they are; the protocol is spoken here:
// framing, the client's masks, control frames, the close handshake and the checks of what a
// client sends. A message or frame from the client is at most WS_MAX_MESSAGE bytes (close 1009).
const WS_ACCEPT_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const WS_MAX_MESSAGE = 16 * 1024 * 1024;
// After a close frame goes out, how long the client has to answer it before the socket is cut.
const WS_CLOSE_WAIT_MS = 5000;
const WS_OP = { continuation: 0, text: 1, binary: 2, close: 8, ping: 9, pong: 10 };
const [CONNECTING, OPEN, CLOSING, CLOSED] = [0, 1, 2, 3];
// How the harness tells a socket it opened, or never will; not reachable from the worker's code.
const OPENED = Symbol('opened');
const ABANDONED = Symbol('abandoned');
const GOING_AWAY = Symbol('going away');

// A close code a peer may send (RFC 6455 section 7.4): not 1004-1006 or 1015, which say what
// happened locally, nor an unassigned one below 3000.
const validCloseCode = (code) => (code >= 1000 && code <= 1014 && ![1004, 1005, 1006].includes(code)) ||
  (code >= 3000 && code <= 4999);

const CloseEventOf = globalThis.CloseEvent ?? class CloseEvent extends Event {
  constructor(type, init = {}) {
    super(type, init);
    this.code = init.code ?? 0;
    this.reason = init.reason ?? '';
    this.wasClean = init.wasClean ?? false;
  }
};

function frameHead(op, size) {
  if (size < 126) return Buffer.from([0x80 | op, size]);
  if (size < 65536) {
    const head = Buffer.alloc(4);
    head[0] = 0x80 | op;
    head[1] = 126;
    head.writeUInt16BE(size, 2);
    return head;
  }
  const head = Buffer.alloc(10);
  head[0] = 0x80 | op;
  head[1] = 127;
  head.writeBigUInt64BE(BigInt(size), 2);
  return head;
}

function unmask(payload, mask) {
  for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i & 3];
  return payload;
}

const guardedListeners = new WeakMap();

// The worker's end of one WebSocket, shaped as the standard client object is: send, close,
// readyState, bufferedAmount, binaryType, protocol, extensions, url, and the open, message, close
// and error events (as listeners or on* properties).
class WorkerWebSocket extends EventTarget {
  static CONNECTING = CONNECTING;
  static OPEN = OPEN;
  static CLOSING = CLOSING;
  static CLOSED = CLOSED;

  #socket = null;
  #state = CONNECTING;
  #binaryType = 'blob';
  #queued = 0;     // bytes given to send() and not yet handed to the system
  #discarded = 0;  // bytes given to send() once the socket was closing or closed
  #sending = null; // a send waiting for a Blob's bytes, which later sends queue behind
  #pendingClose = null;
  #closeTimer = null;
  #chunks = [];
  #buffered = 0;
  #message = null; // { op, parts, size } while a fragmented message arrives
  #ended = false;
  #handlers = new Map(); // type -> { handler, listener }

  constructor(url, protocol) {
    super();
    Object.defineProperty(this, 'url', { value: url, enumerable: true });
    Object.defineProperty(this, 'protocol', { value: protocol, enumerable: true });
    Object.defineProperty(this, 'extensions', { value: '', enumerable: true });
  }

  // A listener that throws (or rejects) is reported in the worker's output, as an uncaught error
  // is, and the process goes on serving its other sockets and requests.
  addEventListener(type, listener, options) {
    if (listener === null || listener === undefined) return super.addEventListener(type, listener, options);
    let guarded = guardedListeners.get(listener);
    if (!guarded) {
      guarded = function guardedListener(event) {
        try {
          const out = typeof listener === 'function' ? listener.call(this, event) : listener.handleEvent(event);
          if (out && typeof out.then === 'function') out.then(undefined, (e) => console.error(`Uncaught ${describe(e)}`));
        } catch (e) {
          console.error(`Uncaught ${describe(e)}`);
        }
      };
      guardedListeners.set(listener, guarded);
    }
    return super.addEventListener(type, guarded, options);
  }

  removeEventListener(type, listener, options) {
    return super.removeEventListener(type, guardedListeners.get(listener) ?? listener, options);
  }

  get readyState() { return this.#state; }
  get bufferedAmount() { return this.#queued + this.#discarded; }
  get binaryType() { return this.#binaryType; }
  set binaryType(type) { if (type === 'blob' || type === 'arraybuffer') this.#binaryType = type; }

  send(data) {
    if (this.#state === CONNECTING) throw new DOMException('The WebSocket is not open yet.', 'InvalidStateError');
    let op = WS_OP.binary;
    let bytes;
    if (typeof data === 'string') [op, bytes] = [WS_OP.text, Buffer.from(data, 'utf8')];
    else if (data instanceof ArrayBuffer) bytes = Buffer.from(data);
    else if (ArrayBuffer.isView(data)) bytes = Buffer.from(data.buffer, data.byteOffset, data.byteLength);
    else if (data instanceof Blob) bytes = data;
    else [op, bytes] = [WS_OP.text, Buffer.from(String(data), 'utf8')];
    const size = bytes instanceof Blob ? bytes.size : bytes.length;
    if (this.#state !== OPEN) {
      this.#discarded += size;
      return;
    }
    // Copied now: the worker may reuse its buffer as soon as send returns.
    if (!(bytes instanceof Blob) && op === WS_OP.binary) bytes = Buffer.from(bytes);
    this.#queued += size;
    if (!(bytes instanceof Blob) && !this.#sending) return this.#write(op, bytes, size);
    const after = this.#sending ?? Promise.resolve();
    const turn = after.then(async () => {
      const whole = bytes instanceof Blob ? Buffer.from(await bytes.arrayBuffer()) : bytes;
      if (this.#state === OPEN) this.#write(op, whole, size);
      else this.#queued -= size;
    });
    this.#sending = turn;
    turn.finally(() => { if (this.#sending === turn) this.#sending = null; });
  }

  close(code, reason = '') {
    if (code !== undefined && code !== 1000 && !(code >= 3000 && code <= 4999))
      throw new DOMException(`A close code is 1000 or 3000 to 4999, not ${code}.`, 'InvalidAccessError');
    const text = Buffer.from(String(reason), 'utf8');
    if (text.length > 123) throw new DOMException('A close reason is at most 123 bytes of UTF-8.', 'SyntaxError');
    if (this.#state === CLOSING || this.#state === CLOSED) return;
    if (this.#state === CONNECTING) {
      // Not open yet: it closes the moment it opens.
      this.#pendingClose = { code, text };
      this.#state = CLOSING;
      return;
    }
    this.#startClose(code, text);
  }

  // Called by the harness once the 101 is out on `socket`; `head` is what came after it.
  [OPENED](socket, head) {
    this.#socket = socket;
    socket.on('data', (chunk) => {
      try {
        this.#receive(chunk);
      } catch (e) {
        console.error(`WebSocket: ${describe(e)}`);
        this.#fail(1011, 'the server could not read a frame');
      }
    });
    // Node's HTTP server keeps a socket open after the client's end: it is the end here.
    socket.on('end', () => { socket.end(); this.#finish(1006, '', false); });
    socket.on('close', () => this.#finish(1006, '', false));
    socket.on('error', () => {});
    openSockets.add(this);
    channelSocket();
    const pendingClose = this.#pendingClose;
    this.#state = OPEN;
    this.dispatchEvent(new Event('open'));
    if (pendingClose) this.#startClose(pendingClose.code, pendingClose.text);
    if (head && head.length) this.#receive(head);
  }

  // This version is retired: the client is told, with the code for a server going away.
  [GOING_AWAY]() {
    if (this.#state === OPEN) this.#startClose(1001, Buffer.from('this version of the worker was replaced'));
  }

  // The upgrade was never answered with its 101 (the worker returned another answer, or threw).
  [ABANDONED]() {
    this.#state = CLOSED;
    this.dispatchEvent(new CloseEventOf('close', { code: 1006, reason: '', wasClean: false }));
  }

  #write(op, bytes, size) {
    const socket = this.#socket;
    socket.cork();
    socket.write(frameHead(op, bytes.length));
    socket.write(bytes, () => { this.#queued -= size; });
    socket.uncork();
  }

  #control(op, payload = Buffer.alloc(0)) {
    if (!this.#socket.writable) return;
    this.#socket.write(Buffer.concat([frameHead(op, payload.length), payload]));
  }

  #closePayload(code, text) {
    if (code === undefined) return Buffer.alloc(0);
    const payload = Buffer.alloc(2 + text.length);
    payload.writeUInt16BE(code, 0);
    text.copy(payload, 2);
    return payload;
  }

  #startClose(code, text) {
    this.#state = CLOSING;
    this.#control(WS_OP.close, this.#closePayload(code, text));
    this.#closeTimer = setTimeout(() => this.#socket.destroy(), WS_CLOSE_WAIT_MS);
  }

  // Fails the connection for what the client sent: a close frame with `code`, the socket ended,
  // and the worker told (error, then close with that code).
  #fail(code, reason) {
    if (this.#ended) return;
    this.#control(WS_OP.close, this.#closePayload(code, Buffer.from(reason, 'utf8')));
    this.#socket.end();
    this.#chunks = [];
    this.dispatchEvent(new Event('error'));
    this.#finish(code, reason, false);
  }

  #finish(code, reason, wasClean) {
    if (this.#ended) return;
    this.#ended = true;
    openSockets.delete(this);
    this.#state = CLOSED;
    clearTimeout(this.#closeTimer);
    this.#chunks = [];
    this.#message = null;
    this.dispatchEvent(new CloseEventOf('close', { code, reason, wasClean }));
  }

  // The first `n` bytes of what has arrived, taken off it.
  #take(n) {
    if (n === 0) return Buffer.alloc(0);
    if (this.#chunks[0].length < n) this.#chunks = [Buffer.concat(this.#chunks)];
    const first = this.#chunks[0];
    const taken = first.subarray(0, n);
    if (first.length === n) this.#chunks.shift();
    else this.#chunks[0] = first.subarray(n);
    this.#buffered -= n;
    return taken;
  }

  #peek(n) {
    if (this.#chunks[0].length < n) this.#chunks = [Buffer.concat(this.#chunks)];
    return this.#chunks[0];
  }

  #receive(chunk) {
    if (this.#ended) return;
    this.#chunks.push(chunk);
    this.#buffered += chunk.length;
    while (!this.#ended && this.#buffered >= 2) {
      const bytes = this.#peek(Math.min(this.#buffered, 14));
      const fin = (bytes[0] & 0x80) !== 0;
      const op = bytes[0] & 0x0f;
      const masked = (bytes[1] & 0x80) !== 0;
      const short = bytes[1] & 0x7f;
      const headSize = 2 + (short === 126 ? 2 : short === 127 ? 8 : 0) + (masked ? 4 : 0);
      if (this.#buffered < headSize) return;
      let size = short;
      if (short === 126) size = bytes.readUInt16BE(2);
      if (short === 127) {
        const long = bytes.readBigUInt64BE(2);
        size = long > BigInt(WS_MAX_MESSAGE) ? Infinity : Number(long);
      }
      if (bytes[0] & 0x70) return this.#fail(1002, 'reserved bits are set without an extension');
      if (!masked) return this.#fail(1002, 'a client frame must be masked');
      const control = (op & 0x08) !== 0;
      if (control) {
        if (op !== WS_OP.close && op !== WS_OP.ping && op !== WS_OP.pong) return this.#fail(1002, `unknown opcode ${op}`);
        if (!fin || size > 125) return this.#fail(1002, 'a control frame is whole and at most 125 bytes');
      } else if (op === WS_OP.continuation) {
        if (!this.#message) return this.#fail(1002, 'a continuation frame with no message to continue');
      } else if (op === WS_OP.text || op === WS_OP.binary) {
        if (this.#message) return this.#fail(1002, 'a new message began before the last one ended');
      } else {
        return this.#fail(1002, `unknown opcode ${op}`);
      }
      if (!control && (this.#message?.size ?? 0) + size > WS_MAX_MESSAGE)
        return this.#fail(1009, `a message is at most ${WS_MAX_MESSAGE} bytes`);
      if (this.#buffered < headSize + size) return;
      const mask = Buffer.from(this.#take(headSize).subarray(headSize - 4));
      // A copy of its own: the chunk it came in may be shared with the next frame.
      const payload = unmask(Buffer.from(this.#take(size)), mask);
      if (control) this.#onControl(op, payload);
      else this.#onData(op, fin, payload);
    }
  }

  #onControl(op, payload) {
    if (op === WS_OP.ping) {
      if (this.#state === OPEN) this.#control(WS_OP.pong, payload);
      return;
    }
    if (op === WS_OP.pong) return;
    if (payload.length === 1) return this.#fail(1002, 'a close frame with a one-byte body');
    const code = payload.length ? payload.readUInt16BE(0) : 1005;
    if (payload.length && !validCloseCode(code)) return this.#fail(1002, `close code ${code} may not be sent`);
    const text = payload.subarray(2);
    if (!isUtf8(text)) return this.#fail(1007, 'a close reason that is not UTF-8');
    const reason = text.toString('utf8');
    // The client's close ends it: answered with the same code and reason unless this side closed
    // first, and the server ends the connection (RFC 6455 section 7.1.1).
    if (this.#state === OPEN) this.#control(WS_OP.close, payload);
    this.#socket.end();
    this.#finish(code, reason, true);
  }

  #onData(op, fin, payload) {
    if (this.#state !== OPEN && this.#state !== CLOSING) return;
    if (!fin || this.#message) {
      this.#message ??= { op, parts: [], size: 0 };
      this.#message.parts.push(payload);
      this.#message.size += payload.length;
      if (!fin) return;
      ({ op } = this.#message);
      payload = Buffer.concat(this.#message.parts);
      this.#message = null;
    }
    // Messages that come after this side began to close are dropped, as a client drops them.
    if (this.#state !== OPEN) return;
    let data;
    if (op === WS_OP.text) {
      if (!isUtf8(payload)) return this.#fail(1007, 'a text message that is not UTF-8');
      data = payload.toString('utf8');
    } else {
      const bytes = payload.buffer.slice(payload.byteOffset, payload.byteOffset + payload.length);
      data = this.#binaryType === 'arraybuffer' ? bytes : new Blob([bytes]);
    }
    this.dispatchEvent(new MessageEvent('message', { data }));
  }

  // on* handlers, as the standard object has them.
  static {
    for (const type of ['open', 'message', 'close', 'error']) {
      Object.defineProperty(this.prototype, `on${type}`, {
        get() { return this.#handlers.get(type)?.handler ?? null; },
        set(handler) {
          const old = this.#handlers.get(type);
          if (old) this.removeEventListener(type, old.listener);
          this.#handlers.delete(type);
          if (typeof handler !== 'function') return;
          const listener = (event) => handler.call(this, event);
          this.#handlers.set(type, { handler, listener });
          this.addEventListener(type, listener);
        },
        enumerable: true,
        configurable: true,
      });
    }
  }
}
for (const [name, value] of Object.entries({ CONNECTING, OPEN, CLOSING, CLOSED }))
  Object.defineProperty(WorkerWebSocket.prototype, name, { value, enumerable: true });

// Answers that accept an upgrade, and the socket each opens.
const acceptedBy = new WeakMap();

// ctx.upgradeWebSocket(request, { protocol }) for the request `offer` holds: the socket and the
// 101 answer to return from fetch. Throws when the request did not ask for a WebSocket.
function upgradeWebSocket(offer, request, options = {}) {
  if (!offer || request !== offer.request)
    throw new TypeError('upgradeWebSocket takes the request fetch was called with, and only one that asks ' +
      'for a WebSocket (a GET with Upgrade: websocket).');
  if (offer.socket) throw new TypeError('This request has been upgraded already.');
  const key = request.headers.get('sec-websocket-key') ?? '';
  if (request.method !== 'GET' || request.headers.get('sec-websocket-version') !== '13' ||
      Buffer.from(key, 'base64').length !== 16)
    throw new TypeError('The request is not a WebSocket handshake: a GET with Sec-WebSocket-Version: 13 and ' +
      'a Sec-WebSocket-Key of 16 bytes in base64.');
  const offered = (request.headers.get('sec-websocket-protocol') ?? '').split(',').map((p) => p.trim()).filter(Boolean);
  const protocol = options.protocol ?? '';
  if (protocol && !offered.includes(protocol))
    throw new TypeError(`The client did not offer the subprotocol ${protocol} (it offered ${offered.join(', ') || 'none'}).`);
  const url = new URL(request.url);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WorkerWebSocket(url.href, protocol);
  // A Response cannot be made with 101; this one reads as 101 and is known by its identity.
  const response = new Response(null, { status: 200, headers: options.headers });
  Object.defineProperties(response, {
    status: { value: 101 }, statusText: { value: 'Switching Protocols' }, ok: { value: false },
    webSocket: { value: socket },
  });
  const accept = createHash('sha1').update(key + WS_ACCEPT_GUID).digest('base64');
  acceptedBy.set(response, { socket, accept, protocol });
  offer.socket = socket;
  return { socket, response };
}

// A whole answer on a socket that left node's HTTP server: an upgrade the worker did not accept.
async function answerOnSocket(socket, response) {
  let body = Buffer.alloc(0);
  try {
    if (response.body !== null) body = Buffer.from(await response.arrayBuffer());
  } catch (e) {
    console.error(`Uncaught ${describe(e)}`);
    response = new Response('Internal Server Error\n', { status: 500 });
    body = Buffer.from('Internal Server Error\n');
  }
  const raw = headLines(response);
  let head = `HTTP/1.1 ${response.status} ${response.statusText || http.STATUS_CODES[response.status] || ''}\r\n`;
  for (let i = 0; i < raw.length; i += 2) {
    if (raw[i] === 'content-length') continue;
    head += `${raw[i]}: ${raw[i + 1]}\r\n`;
  }
  head += `content-length: ${body.length}\r\nconnection: close\r\n\r\n`;
  answered();
  socket.end(Buffer.concat([Buffer.from(head, 'latin1'), body]));
}

// An upgrade request: the worker's fetch decides. An answer from upgradeWebSocket switches the
// connection to the WebSocket; any other goes out as it would to any request, and the
// connection closes after it.
async function serveUpgrade(req, socket, head) {
  socket.on('error', () => {});
  if (req.headers['x-vmr-harness'] !== start.token) return socket.end('HTTP/1.1 403 Forbidden\r\nconnection: close\r\ncontent-length: 0\r\n\r\n');
  if (typeof worker.fetch !== 'function') {
    console.error(`This worker has no fetch handler: its module has ${exported()}; ` +
      'expected export default { fetch(request, env, ctx) { ... } }.');
    return answerOnSocket(socket, new Response('This worker has no fetch handler; see its output.\n', { status: 502 }));
  }
  const pending = [];
  const offer = { request: null, socket: null };
  const { request } = toRequest(req);
  offer.request = request;
  let response;
  try {
    response = await worker.fetch(request, env, context(pending, offer));
    if (!(response instanceof Response)) throw new TypeError('fetch must return a Response');
  } catch (e) {
    console.error(`Uncaught ${describe(e)}`);
    response = new Response('Internal Server Error\n', { status: 500 });
  }
  const accepted = acceptedBy.get(response);
  if (accepted && accepted.socket === offer.socket && !socket.destroyed) {
    socket.setTimeout(0);
    socket.setNoDelay(true);
    let lines = 'HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n' +
      `sec-websocket-accept: ${accepted.accept}\r\n`;
    if (accepted.protocol) lines += `sec-websocket-protocol: ${accepted.protocol}\r\n`;
    const raw = headLines(response);
    for (let i = 0; i < raw.length; i += 2)
      if (!/^(upgrade|sec-websocket-accept|sec-websocket-protocol|content-length)$/.test(raw[i])) lines += `${raw[i]}: ${raw[i + 1]}\r\n`;
    answered();
    socket.write(`${lines}\r\n`, 'latin1');
    accepted.socket[OPENED](socket, head);
  } else {
    if (offer.socket) offer.socket[ABANDONED]();
    await answerOnSocket(socket, response);
  }
  await Promise.all(pending);
}

// Triggers: the body is the event as JSON; the answer says how it went.
async function serveTrigger(kind, req, res) {
  const event = JSON.parse((await readBody(req)).toString('utf8') || '{}');
  const handler = worker[kind];
  if (typeof handler !== 'function') return reply(res, 501, `This worker has no ${kind} handler.\n`);
  const pending = [];
  const outcome = { ok: true, acks: [], retries: [] };
  try {
    if (kind === 'queue') {
      let all = null;
      const messages = event.messages.map((m) => ({
        id: m.id, body: JSON.parse(m.body), attempts: m.attempts, timestamp: new Date(m.timestamp),
        ack() { outcome.acks.push(m.id); },
        retry() { outcome.retries.push(m.id); },
      }));
      const batch = {
        queue: event.queue, messages,
        ackAll() { all = 'ack'; }, retryAll() { all = 'retry'; },
      };
      await handler.call(worker, batch, env, context(pending));
      if (all === 'ack') outcome.acks = messages.map((m) => m.id);
      if (all === 'retry') outcome.retries = messages.map((m) => m.id);
    } else {
      await handler.call(worker, event, env, context(pending));
    }
    await Promise.all(pending);
  } catch (e) {
    console.error(`Uncaught ${describe(e)}`);
    outcome.ok = false;
  }
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(outcome));
}

// Schedule and interval triggers run on vmr-local's clock, which may run faster than real time
// (--clock-scale): virtual now = origin + (real now - origin) * scale.
const clock = start.clock ?? { origin: Date.now(), scale: 1 };
const virtualNow = () => clock.origin + (Date.now() - clock.origin) * clock.scale;

// One cron field ("*", "5", "1-5", "*/15", "10-50/20", lists of these) as a test on a number.
function cronField(text, min, max) {
  const parts = text.split(',').map((part) => {
    const [base, stepText] = part.split('/');
    const step = stepText ? Number(stepText) : 1;
    let [lo, hi] = base === '*' ? [min, max] : base.split('-').map(Number);
    if (hi === undefined) hi = stepText ? max : lo;
    return (v) => v >= lo && v <= hi && (v - lo) % step === 0;
  });
  return { any: text === '*', test: (v) => parts.some((p) => p(v)) };
}

function cronMatcher(expression, timeZone) {
  const [minute, hour, dom, month, dow] = expression.split(' ');
  const f = {
    minute: cronField(minute, 0, 59), hour: cronField(hour, 0, 23), dom: cronField(dom, 1, 31),
    month: cronField(month, 1, 12), dow: cronField(dow, 0, 7),
  };
  const format = new Intl.DateTimeFormat('en-US', {
    timeZone, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric',
    hour: 'numeric', minute: 'numeric', weekday: 'short',
  });
  const days = { Sun: 0, Mon: 1, Tue: 2, Wed: 3, Thu: 4, Fri: 5, Sat: 6 };
  return (ms) => {
    const p = Object.fromEntries(format.formatToParts(new Date(ms)).map((x) => [x.type, x.value]));
    const weekday = days[p.weekday];
    const dayOk = f.dom.any || f.dow.any
      ? f.dom.test(Number(p.day)) && (f.dow.test(weekday) || (weekday === 0 && f.dow.test(7)))
      : f.dom.test(Number(p.day)) || f.dow.test(weekday) || (weekday === 0 && f.dow.test(7));
    return f.minute.test(Number(p.minute)) && f.hour.test(Number(p.hour)) &&
      f.month.test(Number(p.month)) && dayOk;
  };
}

async function runScheduled(event) {
  if (typeof worker.scheduled !== 'function') return;
  const pending = [];
  try {
    await worker.scheduled(event, env, context(pending));
    await Promise.all(pending);
  } catch (e) {
    console.error(`Uncaught ${describe(e)}`);
  }
}

function startTimers() {
  const schedules = [];
  const intervals = [];
  const now = virtualNow();
  for (const t of start.triggers ?? []) {
    if (t.type === 'schedule') {
      try {
        schedules.push({ cron: t.schedule, matches: cronMatcher(t.schedule, t.timezone) });
      } catch (e) {
        console.error(`The schedule ${t.schedule} (${t.timezone}) cannot run: ${describe(e)}`);
      }
    } else if (t.type === 'interval') {
      const every = t.interval_minutes * 60000;
      intervals.push({ every, next: now + every });
    }
  }
  if (!schedules.length && !intervals.length) return;
  let lastMinute = Math.floor(now / 60000);
  setInterval(() => {
    const t = virtualNow();
    const minute = Math.floor(t / 60000);
    // At most one virtual day is caught up per tick, so a suspended machine cannot flood.
    for (let m = Math.max(lastMinute + 1, minute - 1440); m <= minute; m += 1)
      for (const s of schedules)
        if (s.matches(m * 60000)) runScheduled({ type: 'schedule', cron: s.cron, scheduledTime: m * 60000 });
    lastMinute = minute;
    for (const i of intervals) {
      for (let n = 0; n < 1440 && t >= i.next; n += 1) {
        runScheduled({ type: 'interval', cron: null, scheduledTime: i.next });
        i.next += i.every;
      }
      if (t >= i.next) i.next = t + i.every;
    }
  }, 20);
}

// The engine builds what a request needs (its HTTP parser, Request, Response, Headers, URL, the
// streams, TextEncoder and TextDecoder) on first use, which made the first request after a
// deployment cost ten times the next. Before the harness says it is ready, it sends itself
// requests that take the whole way a request takes, answered by this stand-in instead of the
// worker's code; only then is the worker's first request as quick as the ones after it.
const WARM_UP = 'x-vmr-warm-up';
let warming = true;
const standIn = {
  async fetch(request) {
    const url = new URL(request.url);
    url.searchParams.get('q');
    request.headers.get('content-type');
    const text = request.body ? await request.text() : '';
    const bytes = new TextEncoder().encode(JSON.stringify({ text, path: url.pathname }));
    JSON.parse(new TextDecoder().decode(bytes));
    const body = url.pathname === '/stream'
      ? new ReadableStream({ start(c) { c.enqueue(bytes); c.close(); } })
      : bytes;
    return new Response(body, { status: 200, headers: { 'content-type': 'application/json', 'set-cookie': 'w=1' } });
  },
};

function warmUpOnce(port, method, path, body) {
  return new Promise((resolve) => {
    const headers = { 'x-vmr-harness': start.token, [WARM_UP]: '1', host: 'localhost' };
    if (body) headers['content-type'] = 'text/plain';
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      res.resume();
      res.on('end', resolve);
      res.on('error', resolve);
    });
    req.on('error', resolve);
    req.setTimeout(2000, () => { req.destroy(); resolve(); });
    req.end(body);
  });
}

async function warmUp(port) {
  try {
    await warmUpOnce(port, 'GET', '/?q=1');
    await warmUpOnce(port, 'POST', '/stream', 'warm');
  } finally {
    warming = false;
  }
}

const server = http.createServer((req, res) => {
  if (req.headers['x-vmr-harness'] !== start.token) return reply(res, 403, 'Forbidden\n');
  // vmr-local drops this header from outside traffic, so only it can raise a trigger.
  const trigger = req.headers['x-vmr-trigger'];
  const target = warming && req.headers[WARM_UP] === '1' ? standIn : worker;
  const work = serving(() => (trigger && ['scheduled', 'queue', 'bucket'].includes(trigger)
    ? serveTrigger(trigger, req, res) : serveFetch(req, res, target)), Number(req.headers['x-vmr-request']) || 0);
  work.catch((e) => {
    console.error(`Uncaught ${describe(e)}`);
    if (!res.headersSent) reply(res, 500, 'Internal Server Error\n');
    else res.destroy();
  });
});
server.on('upgrade', (req, socket, head) => {
  serving(() => serveUpgrade(req, socket, head)).catch((e) => {
    console.error(`Uncaught ${describe(e)}`);
    socket.destroy();
  });
});
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', async () => {
  await warmUp(server.address().port);
  process.stdout.write(`${READY}${server.address().port}\n`);
  startTimers();
});
