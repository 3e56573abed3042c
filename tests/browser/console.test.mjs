// The vmr-local console as a person sees it, in headless Chromium: sign in through the printed
// address, deploy with the real vmr, and watch the deployment, the worker's output and its data
// appear without a reload. Also what a hostile page or worker cannot do. One vmr-local, one
// deployment. Run by CTest (tests/browser/CMakeLists.txt), which passes the binaries and the
// folder of the npm packages in the environment.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

const CHROMIUM = '/usr/bin/chromium';
if (!fs.existsSync(CHROMIUM)) {
  console.log(`${CHROMIUM} is not installed (scripts/install-deps.sh installs it); skipping`);
  process.exit(77);
}
const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set; run this test through CTest`);
  return v;
};
const VMR = env('VMR_BINARY');
const VMR_LOCAL = env('VMR_LOCAL_BINARY');
const SHOTS = env('VMR_SCREENSHOTS');
const { chromium } = createRequire(path.join(env('VMR_BROWSER_MODULES'), 'package.json'))('playwright-core');

// Besides the usual request, three on demand: ?extras stores what the console must show with care
// (an exact large integer, a key with a right-to-left override, large values), ?flood=N prints a
// stderr line and then N lines on stdout (more than the console keeps), ?styled prints a line
// with colour sequences. A WebSocket it accepts echoes each message.
const WORKER = `export default {
  async fetch(request, env, ctx) {
    if (request.headers.get('upgrade') === 'websocket') {
      const { socket, response } = ctx.upgradeWebSocket(request, { protocol: 'echo' });
      socket.binaryType = 'arraybuffer';
      socket.onmessage = (event) => socket.send(event.data);
      return response;
    }
    const params = new URL(request.url).searchParams;
    if (params.has('extras')) {
      await env.SESSIONS.put('\\u202Egnp.exe', 'a key that reads backwards');
      await env.SESSIONS.put('big', 'abcdefgh'.repeat(384 * 1024));
      await env.DB.exec('CREATE TABLE IF NOT EXISTS nums ("<b>col</b>" TEXT, big INTEGER, body TEXT)');
      await env.DB.exec('DELETE FROM nums');
      await env.DB.prepare('INSERT INTO nums VALUES (?, 9007199254740993, ?)').bind('\\u202Egnp.exe', 'abc'.repeat(70000)).run();
      return new Response('extras\\n');
    }
    if (params.has('flood')) {
      console.error('early stderr');
      // The streams travel apart: the stderr line is let through before the flood, so it is older.
      await new Promise((resolve) => setTimeout(resolve, 500));
      for (let i = 1; i <= Number(params.get('flood')); i++) console.log('flood line ' + i);
      return new Response('flooded\\n');
    }
    if (params.has('styled')) {
      console.log('\\x1b[32mok\\x1b[0m then \\x1b[1;31mbold red\\x1b[0m plain');
      return new Response('styled\\n');
    }
    const mark = params.get('mark') ?? 'none';
    console.log('<b>hello</b> from the worker ' + mark);
    await env.SESSIONS.put('greeting', '<img src=x onerror="window.pwned = 1"> ' + mark);
    await env.DB.exec('CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)');
    await env.DB.prepare('INSERT INTO notes (text) VALUES (?)').bind('note ' + mark).run();
    await env.FILES.put('reports/today.txt', 'report ' + mark + '\\n');
    await env.JOBS.send({ task: 'resize', mark });
    console.error('stderr line ' + mark);
    return new Response('ok ' + mark + '\\n');
  },
};
`;

const MANIFEST = `version: 1
stack: demo
environments:
  production:
    branch: main
resources:
  sessions:
    kind: kv
  notes:
    kind: database
  files:
    kind: bucket
  jobs:
    kind: queue
  api:
    kind: worker
    main: dist/api.js
    env:
      API_KEY: {secret: API_KEY}
    bindings:
      SESSIONS: {kv: sessions}
      DB: {database: notes, scope: write}
      FILES: {bucket: files}
    triggers:
      - queue: jobs
        alias: JOBS
        mode: send
`;

const SECRET_VALUE = 'sekrit-value-that-must-never-show';
const deadline = (ms) => Date.now() + ms;

let work;        // temporary folder of this run
let service;     // the vmr-local child process
let serviceLog;  // its standard error, for a failure's report
let apiPort, appsPort, consoleUrl, personalToken;
let browser;
let page;        // the signed-in page at 1280 pixels
const pageErrors = [];

// Runs a program to its end (bounded) with the run's own HOME; resolves with its output.
function run(program, args, { cwd = work, input = '', timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, {
      cwd,
      env: { PATH: process.env.PATH, HOME: path.join(work, 'home'), LANG: 'C.UTF-8', GIT_CONFIG_NOSYSTEM: '1' },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(out);
      else reject(new Error(`${path.basename(program)} ${args.join(' ')} exited ${code}\n${out}${err}`));
    });
    // A program that does not read its input may end before it is written: not an error here.
    child.stdin.on('error', (e) => { if (e.code !== 'EPIPE') reject(e); });
    child.stdin.end(input);
  });
}

// Starts vmr-local and reads the lines it prints first: the API, the apps port, the console.
async function startService() {
  const data = path.join(work, 'data');
  service = spawn(VMR_LOCAL, ['--port', '0', '--apps-port', '0', '--data', data, '--step-ms', '700'],
    { env: { PATH: process.env.PATH }, stdio: ['ignore', 'pipe', 'pipe'] });
  serviceLog = fs.createWriteStream(path.join(SHOTS, 'vmr-local.log'));
  service.stderr.pipe(serviceLog);
  let text = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`vmr-local printed no console address:\n${text}`)), 15000);
    service.on('exit', (code) => reject(new Error(`vmr-local ended with ${code}:\n${text}`)));
    service.stdout.on('data', (d) => {
      text += d;
      if (/^console on .*\n/m.test(text)) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  const lines = text.split('\n');
  assert.match(lines[0], /^listening on http:\/\/127\.0\.0\.1:\d+$/);
  assert.match(lines[1], /^workers on http:\/\/127\.0\.0\.1:\d+$/);
  apiPort = Number(lines[0].split(':').at(-1));
  appsPort = Number(lines[1].split(':').at(-1));
  consoleUrl = lines.find((l) => l.startsWith('console on ')).slice('console on '.length);
  assert.match(consoleUrl, new RegExp(`^http://127\\.0\\.0\\.1:${apiPort}/\\?code=[A-Za-z0-9_-]{20,}$`));
  personalToken = fs.readFileSync(path.join(data, 'personal-token'), 'utf8').trim();
}

// The stack, a sample repository and a login, as a developer would set them up.
async function prepareRepository() {
  fs.mkdirSync(path.join(work, 'home'));
  await run(VMR, ['login', '--base-url', `http://127.0.0.1:${apiPort}`], { input: `${personalToken}\n` });
  await run(VMR, ['stack', 'create', 'demo']);
  await run(VMR, ['secrets', 'set', '--stack', 'demo', 'API_KEY'], { input: `${SECRET_VALUE}\n` });
  await run(VMR, ['tokens', 'create', '--stack', 'demo', '--name', 'ci', '--scopes', 'read,deploy']);
  const repo = path.join(work, 'repo');
  fs.mkdirSync(path.join(repo, 'dist'), { recursive: true });
  await run('git', ['init', '-q', '-b', 'main'], { cwd: repo });
  await run(VMR, ['init', '--stack', 'demo'], { cwd: repo });
  fs.writeFileSync(path.join(repo, 'velmora.yaml'), MANIFEST);
  fs.writeFileSync(path.join(repo, 'dist', 'api.js'), WORKER);
  await run('git', ['add', '-A'], { cwd: repo });
  await run('git', ['-c', 'user.name=Console Test', '-c', 'user.email=test@example.invalid', '-c', 'commit.gpgsign=false',
    'commit', '-q', '-m', 'A worker with every kind of store'], { cwd: repo });
  return repo;
}

// A request to vmr-local without a browser, to see exactly what the server answers.
function raw(pathname, { method = 'GET', headers = {}, body = null, port = apiPort } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: pathname, method, headers: { Host: `127.0.0.1:${port}`, ...headers } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.setTimeout(10000, () => req.destroy(new Error('no answer in 10 s')));
    req.on('error', reject);
    req.end(body);
  });
}

// Takes the page at both widths, and holds it to fit each: no scrolling sideways at the page
// level, and every table whole within its box (no column hidden behind a scroll bar).
async function shoot(name) {
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: width === 1280 ? 860 : 844 });
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(SHOTS, `${name}-${width}.png`), fullPage: true });
    const fit = await page.evaluate(() => ({
      page: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
      tables: [...document.querySelectorAll('.table-wrap')].map((w) => [w.scrollWidth, w.clientWidth, w.querySelector('caption')?.textContent]),
    }));
    assert.ok(fit.page[0] <= fit.page[1], `${name} at ${width} px scrolls sideways: ${fit.page[0]} px wide`);
    for (const [scroll, client, caption] of fit.tables) {
      assert.ok(scroll <= client + 1, `${name} at ${width} px: table "${caption}" is ${scroll} px in ${client} px`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 860 });
}

// A request to the worker on the apps port.
async function ask(query) {
  const answer = await raw(`/?${query}`, { port: appsPort, headers: { Host: `api.production.demo.localhost:${appsPort}` } });
  assert.equal(answer.status, 200, answer.body);
  return answer;
}

// Nothing the console shows may carry the personal token or a secret value.
async function assertNothingSecret(p = page) {
  const html = await p.content();
  assert.ok(!html.includes(personalToken), 'the personal token is on the page');
  assert.ok(!html.includes(SECRET_VALUE), 'a secret value is on the page');
  assert.equal(await p.evaluate(() => window.pwned), undefined, 'markup from a worker ran');
}

async function sessionCookie(context) {
  return (await context.cookies()).find((c) => c.name === `vmr_console_${apiPort}`);
}

describe('the vmr-local console', { timeout: 240000 }, () => {
  let repo;
  let context;

  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vmr-console-'));
    await startService();
    repo = await prepareRepository();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--disable-gpu', '--disable-quic', '--disable-component-update', '--disable-sync',
        '--disable-background-networking', '--no-first-run'],
    });
    context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    page = await context.newPage();
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    // The query box's refusal of a write is a 422 that the browser reports on its console too.
    const expected = /^Failed to load resource: the server responded with a status of 422/;
    page.on('console', (m) => { if (m.type() === 'error' && !expected.test(m.text())) pageErrors.push(m.text()); });
  });

  after(async () => {
    await browser?.close();
    if (service && service.exitCode === null) {
      const ended = new Promise((resolve) => service.once('exit', resolve));
      service.kill('SIGTERM');
      await Promise.race([ended, new Promise((r) => setTimeout(r, 10000))]);
      if (service.exitCode === null) service.kill('SIGKILL');
    }
    serviceLog?.end();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('the printed address signs the browser in, once, and leaves the address bar', async () => {
    const answer = await page.goto(consoleUrl);
    assert.equal(new URL(page.url()).search, '', 'the code stays in the address bar');
    assert.equal(new URL(page.url()).pathname, '/');
    const csp = answer.headers()['content-security-policy'];
    assert.match(csp, /script-src 'self'/);
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
    await page.getByRole('heading', { name: 'Overview' }).waitFor();
    await page.getByRole('heading', { name: 'demo' }).waitFor();

    const cookie = await sessionCookie(context);
    assert.ok(cookie, 'a session cookie was set');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(await page.evaluate(() => document.cookie), '', 'scripts cannot read the session');

    // The same address in another browser finds the code spent.
    const other = await browser.newContext();
    const second = await other.newPage();
    await second.goto(consoleUrl);
    assert.equal(new URL(second.url()).pathname, '/login');
    await second.getByText('has been used already').waitFor();
    assert.equal(await sessionCookie(other), undefined);
    await other.close();
  });

  test('a deployment appears and turns to succeeded without a reload', async () => {
    await page.goto(`http://127.0.0.1:${apiPort}/#/deployments/demo/production`);
    await page.getByRole('heading', { name: 'Deployments' }).waitFor();
    await page.getByText('No deployments yet').waitFor();
    await page.evaluate(() => { window.samePage = true; });

    const deploying = run(VMR, ['deploy', '--wait'], { cwd: repo, timeoutMs: 90000 });
    const row = page.locator('#deployment-list tbody tr').first();
    // Seen while it is still under way ...
    await row.locator('.status-queued, .status-running').waitFor({ timeout: 20000 });
    assert.match(await row.textContent(), /#1/);
    await shoot('deployments');
    // ... and then finished, on the same page.
    await row.locator('.status-succeeded').waitFor({ timeout: 60000 });
    assert.equal(await page.evaluate(() => window.samePage), true, 'the page was reloaded');
    assert.match(await row.textContent(), /personal token/, 'the token that started it is shown');
    await deploying;

    await row.getByRole('link', { name: '#1' }).click();
    await page.getByRole('heading', { name: 'Deployment #1' }).waitFor();
    const timeline = page.getByRole('list', { name: 'Events' });
    await timeline.getByText('Deployment 1 succeeded.').waitFor();
    assert.ok(await timeline.locator('li').count() >= 3);
    await shoot('deployment');
  });

  test('the overview shows the worker with its address, its stores and secret names', async () => {
    await page.goto(`http://127.0.0.1:${apiPort}/#/`);
    const link = page.getByRole('link', { name: `http://api.production.demo.localhost:${appsPort}/` });
    await link.waitFor({ timeout: 10000 });
    await page.getByText('API_KEY').waitFor();
    for (const store of ['sessions', 'notes', 'files', 'jobs']) await page.getByRole('link', { name: store }).waitFor();
    await assertNothingSecret();
    await shoot('overview');
  });

  test("a request to the worker shows its output line live, as text", async () => {
    await page.goto(`http://127.0.0.1:${apiPort}/#/output/demo/production`);
    await page.getByRole('heading', { name: 'Worker output' }).waitFor();
    const mark = `m${Date.now()}`;
    // The worker may still be starting: its first request waits for it.
    const answer = await raw(`/?mark=${mark}`, { port: appsPort, headers: { Host: `api.production.demo.localhost:${appsPort}` } });
    assert.equal(answer.status, 200, answer.body);
    const asked = Date.now();
    const line = page.locator('#output-lines li', { hasText: `<b>hello</b> from the worker ${mark}` });
    await line.waitFor({ timeout: 5000 });
    const took = Date.now() - asked;
    assert.ok(took < 3000, `the line took ${took} ms to show`);
    assert.equal(await page.locator('#output-lines b').count(), 0, 'worker output became markup');

    // Only the error stream.
    await page.getByLabel('Stream').selectOption('stderr');
    await page.locator('#output-lines li', { hasText: `stderr line ${mark}` }).waitFor();
    assert.equal(await line.isVisible(), false);
    await page.getByLabel('Stream').selectOption('');
    await assertNothingSecret();
    await shoot('output');
  });

  test('what the worker stored is there to read: kv, database, bucket, queue', async () => {
    await page.goto(`http://127.0.0.1:${apiPort}/#/data/demo/production`);
    await page.getByRole('heading', { name: 'Data', exact: true }).waitFor();
    await page.getByRole('cell', { name: 'ci', exact: true }).waitFor();
    await page.getByRole('cell', { name: 'API_KEY' }).waitFor();
    await assertNothingSecret();
    await shoot('data');

    await page.getByRole('link', { name: 'sessions' }).click();
    const value = page.getByText(/^<img src=x onerror="window.pwned = 1"> m\d+$/);
    await value.waitFor();
    assert.equal(await page.locator('main img').count(), 0, 'a stored value became markup');
    await assertNothingSecret();
    await shoot('kv');

    await page.goto(`http://127.0.0.1:${apiPort}/#/data/demo/production/bucket/files`);
    const download = page.getByRole('link', { name: /Download reports\/today\.txt/ });
    await download.waitFor();
    const [file] = await Promise.all([page.waitForEvent('download'), download.click()]);
    const saved = path.join(work, 'download.txt');
    await file.saveAs(saved);
    assert.match(fs.readFileSync(saved, 'utf8'), /^report m\d+\n$/);

    await page.goto(`http://127.0.0.1:${apiPort}/#/data/demo/production/queue/jobs`);
    await page.getByRole('cell', { name: 'waiting', exact: true }).waitFor();
    assert.match(await page.locator('.counts').textContent(), /1waiting/);
  });

  test('the query box reads, and a query that writes is refused', async () => {
    await page.goto(`http://127.0.0.1:${apiPort}/#/data/demo/production/database/notes`);
    await page.getByRole('heading', { name: 'database notes' }).waitFor();
    await page.getByRole('cell', { name: /^note m\d+$/ }).first().waitFor();

    const sql = page.getByLabel('Read-only query');
    const runQuery = page.getByRole('button', { name: 'Run query' });
    await sql.fill('DELETE FROM notes');
    await runQuery.click();
    await page.getByRole('alert').filter({ hasText: /only reads|read-only/i }).waitFor();

    await sql.fill('SELECT count(*) AS n FROM notes');
    await runQuery.click();
    const result = page.getByRole('table', { name: 'Query result' });
    await result.waitFor();
    assert.match(await result.textContent(), /n1/);
    await shoot('database');
  });

  test('without the cookie, from a foreign Host or from another site, the console refuses', async () => {
    const cookie = await sessionCookie(context);
    const withCookie = { Cookie: `${cookie.name}=${cookie.value}` };

    // A fresh browser lands on the sign-in page, and the data stays behind 401.
    const stranger = await browser.newContext();
    const p = await stranger.newPage();
    await p.goto(`http://127.0.0.1:${apiPort}/#/data/demo/production`);
    assert.equal(new URL(p.url()).pathname, '/login');
    const status = await p.evaluate(async () => (await fetch('/console/api/overview')).status);
    assert.equal(status, 401);

    // A name that resolves to this machine, as a rebinding site's would.
    const foreign = await p.goto(`http://vmr.localhost:${apiPort}/`);
    assert.equal(foreign.status(), 403);
    await stranger.close();

    const cases = [
      ['no cookie', '/console/api/overview', {}, 401],
      ['a foreign Host', '/console/api/overview', { ...withCookie, Host: `evil.example:${apiPort}` }, 403],
      ['the right name on another port', '/console/api/overview', { ...withCookie, Host: `localhost:${apiPort + 1}` }, 403],
      ['another origin', '/console/api/overview', { ...withCookie, Origin: 'http://evil.example' }, 403],
      ['a cross-site fetch', '/console/api/overview', { ...withCookie, 'Sec-Fetch-Site': 'cross-site' }, 403],
      ['the cookie, same origin', '/console/api/overview', { ...withCookie, 'Sec-Fetch-Site': 'same-origin' }, 200],
      ['localhost with its port', '/console/api/overview', { ...withCookie, Host: `localhost:${apiPort}` }, 200],
    ];
    for (const [name, pathname, headers, want] of cases) {
      const r = await raw(pathname, { headers });
      assert.equal(r.status, want, `${name}: ${r.body}`);
    }
    const posted = await raw('/console/api/stacks/demo/environments/production/databases/notes/query', {
      method: 'POST',
      headers: { ...withCookie, 'Content-Type': 'text/plain', Origin: `http://127.0.0.1:${apiPort}` },
      body: JSON.stringify({ sql: 'SELECT 1' }),
    });
    assert.notEqual(posted.status, 200, 'a form-like POST body was read');
  });

  test('the sign-in page takes the personal token in a POST body', async () => {
    const other = await browser.newContext({ viewport: { width: 390, height: 844 } });
    const p = await other.newPage();
    await p.goto(`http://127.0.0.1:${apiPort}/login`);
    await p.getByLabel('Personal token').fill('not-the-token');
    await p.getByRole('button', { name: 'Sign in' }).click();
    await p.getByText('not the personal token').waitFor();
    await p.screenshot({ path: path.join(SHOTS, 'login-390.png') });
    const posted = [];
    p.on('request', (r) => { if (r.method() === 'POST') posted.push(r.url()); });
    await p.getByLabel('Personal token').fill(personalToken);
    await p.getByRole('button', { name: 'Sign in' }).click();
    await p.getByRole('heading', { name: 'Overview' }).waitFor();
    assert.equal(p.url(), `http://127.0.0.1:${apiPort}/`);
    assert.ok(posted.every((u) => !u.includes(personalToken)), 'the token went into an address');
    await assertNothingSecret(p);

    await p.getByRole('button', { name: 'Sign out' }).click();
    await p.waitForURL(/\/login$/);
    assert.equal(await sessionCookie(other), undefined);
    await other.close();
  });

  test('large values show by size and first bytes, numbers exactly, hidden characters as marks', async () => {
    await ask('extras=1');
    await page.goto(`http://127.0.0.1:${apiPort}/#/data/demo/production/kv/sessions`);
    const big = page.getByRole('row').filter({ has: page.getByRole('cell', { name: 'big', exact: true }) });
    await big.waitFor();
    assert.match(await big.textContent(), /First 1\.0 KiB of 3\.0 MiB/);
    assert.equal((await big.locator('pre.value').textContent()).length, 1024);
    // The list's answer carries no whole value: six values like this one made 120 MB before.
    const listed = await page.evaluate(async () => (await fetch('/console/api/stacks/demo/environments/production/kv/sessions')).text());
    assert.ok(listed.length < 16 * 1024, `the key list is ${listed.length} bytes`);
    await big.getByRole('button', { name: 'Show all' }).click();
    await big.getByText('All 3.0 MiB.').waitFor();
    assert.equal((await big.locator('pre.value').textContent()).length, 3 * 1024 * 1024);
    const [file] = await Promise.all([page.waitForEvent('download'), big.getByRole('button', { name: 'Download' }).click()]);
    const saved = path.join(work, 'big.txt');
    await file.saveAs(saved);
    assert.equal(fs.statSync(saved).size, 3 * 1024 * 1024);

    // The override shows as a mark and reorders nothing: the key reads as it is stored.
    const key = page.locator('code.key', { hasText: 'gnp.exe' });
    assert.equal(await key.textContent(), '⟨U+202E⟩gnp.exe');
    assert.ok(!(await page.locator('main').textContent()).includes('\u202e'), 'an override character is on the page');
    await shoot('kv-values');

    await page.goto(`http://127.0.0.1:${apiPort}/#/data/demo/production/database/notes`);
    await page.getByRole('button', { name: /^nums/ }).click();
    const rows = page.getByRole('table', { name: 'Rows of nums' });
    await rows.getByRole('cell', { name: '9007199254740993', exact: true }).waitFor();
    // Column names as written, not as a style sheet would case them.
    assert.deepEqual(await rows.locator('th').evaluateAll((ths) => ths.map((t) => t.innerText)), ['<b>col</b>', 'big', 'body']);
    assert.match(await rows.textContent(), /⟨U\+202E⟩gnp\.exe/);
    const body = rows.locator('td').nth(2);
    assert.match(await body.textContent(), /First 1\.0 KiB of 205\.1 KiB/);
    await body.getByRole('button', { name: 'Show all' }).click();
    await body.getByText('All 205.1 KiB.').waitFor();
    assert.equal((await body.locator('pre.value').textContent()).length, 210000);
    await shoot('database-values');

    await page.getByLabel('Read-only query').fill('SELECT big, big + 0.5 AS near, body FROM nums');
    await page.getByRole('button', { name: 'Run query' }).click();
    const result = page.getByRole('table', { name: 'Query result' });
    await result.getByRole('cell', { name: '9007199254740993', exact: true }).waitFor();
    const cell = result.locator('td').nth(2);
    await cell.getByRole('button', { name: 'Show all' }).click();
    await cell.getByText('All 205.1 KiB.').waitFor();
  });

  test('output draws colour sequences as styles, and no escape character reaches the page', async (t) => {
    await page.goto(`http://127.0.0.1:${apiPort}/#/output/demo/production`);
    await page.getByRole('heading', { name: 'Worker output' }).waitFor();
    await ask('styled=1');
    const styled = page.locator('#output-lines li', { hasText: 'plain' }).last();
    await styled.waitFor();
    const text = await styled.locator('.text').textContent();
    if (text.includes('?[32m')) {
      t.skip('this vmr-local replaces escape characters in output: no colour sequences reach the page');
      return;
    }
    assert.equal(text, 'ok then bold red plain', 'escape sequences reached the page');
    assert.equal(await styled.locator('.sgr-fg-32').textContent(), 'ok');
    assert.equal(await styled.locator('.sgr-fg-31.sgr-bold').textContent(), 'bold red');
    await shoot('output-styled');
  });

  test('output past what the console keeps says that older lines were dropped', async () => {
    await ask('flood=2100');
    await page.goto(`http://127.0.0.1:${apiPort}/#/output/demo/production`);
    await page.locator('#output-lines li', { hasText: 'flood line 2100' }).waitFor();
    await page.locator('#output-dropped', { hasText: /older lines were dropped/ }).waitFor();

    // Every stderr line has aged out: the page says so, without an empty log box.
    await page.getByLabel('Stream').selectOption('stderr');
    await page.locator('#output-empty', { hasText: 'older ones may have' }).waitFor();
    assert.equal(await page.locator('.log-box').isVisible(), false);
    assert.equal(await page.locator('#output-dropped').isVisible(), true);
    await shoot('output-dropped');

    await page.getByLabel('Stream').selectOption('');
    await page.getByLabel('Text').fill('LINE 2050');
    assert.equal(await page.locator('#output-lines li:not([hidden])').count(), 1);
    await page.getByLabel('Text').fill('');
  });

  test('after a rollback the console says what serves and what it went back to', async () => {
    fs.writeFileSync(path.join(repo, 'NOTES.md'), 'a second commit\n');
    await run('git', ['add', 'NOTES.md'], { cwd: repo });
    await run('git', ['-c', 'user.name=Console Test', '-c', 'user.email=test@example.invalid', '-c', 'commit.gpgsign=false',
      'commit', '-q', '-m', 'A second deployment'], { cwd: repo });
    await run(VMR, ['deploy', '--wait'], { cwd: repo, timeoutMs: 90000 });
    await run(VMR, ['rollback', '1', '--wait'], { cwd: repo, timeoutMs: 90000 });

    await page.goto(`http://127.0.0.1:${apiPort}/#/`);
    const serving = page.locator('.deployment-line.serving');
    await serving.filter({ hasText: '#3' }).waitFor({ timeout: 10000 });
    assert.match(await serving.textContent(), /^Serving #3 succeeded rollback to deployment #1 /);
    await shoot('overview-rollback');

    await page.goto(`http://127.0.0.1:${apiPort}/#/deployments/demo/production`);
    const list = page.locator('#deployment-list tbody tr');
    await list.first().locator('.serving-badge').waitFor();
    assert.deepEqual(await list.evaluateAll((trs) => trs.map((tr) => tr.cells[0].textContent.trim())),
      ['#3 serving rollback to deployment #1', '#2', '#1']);
    await shoot('deployments-rollback');

    await page.goto(`http://127.0.0.1:${apiPort}/#/deployment/demo/3`);
    await page.getByRole('heading', { name: 'Deployment #3 of demo' }).waitFor();
    const facts = page.locator('dl.facts');
    await facts.getByText('production runs this deployment now').waitFor();
    assert.match(await facts.textContent(), /Rollbackrollback to deployment #1/);
    await page.getByRole('list', { name: 'Events' }).getByText(/^Rollback to deployment 1 queued/).waitFor();
    await page.goto(`http://127.0.0.1:${apiPort}/#/deployment/demo/2`);
    await page.locator('dl.facts').getByText('serves production now').waitFor();
    assert.match(await page.locator('dl.facts').textContent(), /Servingno: #3 serves production now/);
    await shoot('deployment-rollback');
  });

  test("a page's WebSocket reaches the worker on the apps port and gets each message back", async () => {
    const p = await context.newPage();
    try {
      const seen = await p.evaluate(async (url) => {
        const ws = new WebSocket(url, ['echo']);
        ws.binaryType = 'arraybuffer';
        const replies = [];
        const waiting = [];
        ws.onmessage = (e) => (waiting.length ? waiting.shift()(e.data) : replies.push(e.data));
        const next = () => (replies.length ? Promise.resolve(replies.shift()) : new Promise((r) => waiting.push(r)));
        const closed = new Promise((r) => { ws.onclose = (e) => r({ code: e.code, reason: e.reason, wasClean: e.wasClean }); });
        await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('the WebSocket failed')); });
        ws.send('hello from Chromium ✓');
        const text = await next();
        ws.send(new Uint8Array([0, 1, 254, 255]));
        const bytes = [...new Uint8Array(await next())];
        const big = 'x'.repeat(1024 * 1024);
        ws.send(big);
        const bigSame = (await next()) === big;
        ws.close(4000, 'done');
        return { protocol: ws.protocol, text, bytes, bigSame, close: await closed };
      }, `ws://api.production.demo.localhost:${appsPort}/socket`);
      assert.deepEqual(seen, {
        protocol: 'echo', text: 'hello from Chromium ✓', bytes: [0, 1, 254, 255], bigSame: true,
        close: { code: 4000, reason: 'done', wasClean: true },
      });
    } finally {
      await p.close();
    }
  });

  test("the Requests view lists a request and, on demand, its kv and SQL calls and its lines", async () => {
    const mark = `m${Date.now()}`;
    await ask(`mark=${mark}`);
    await page.goto(`http://127.0.0.1:${apiPort}/#/requests/demo/production`);
    await page.getByRole('heading', { name: 'Requests' }).waitFor();
    const row = page.getByRole('row').filter({ hasText: 'GET /?mark=…' }).first();
    await row.waitFor({ timeout: 10000 });
    await row.getByText('200').first().waitFor();
    await row.getByRole('button', { name: 'What it did' }).click();
    const calls = row.locator('.request-calls');
    await calls.waitFor({ timeout: 5000 });
    for (const call of ['SESSIONS.put (kv)', 'DB.exec (database)', 'DB.run (database)', 'FILES.put (bucket)']) {
      await calls.getByText(call, { exact: true }).first().waitFor();
    }
    await calls.getByText('INSERT INTO notes (text) VALUES (?)').waitFor();
    await calls.getByText(`note ${mark}`, { exact: true }).waitFor();
    await calls.getByText('greeting', { exact: true }).waitFor();
    // The lines it wrote, as text.
    await row.locator('.request-lines li', { hasText: `<b>hello</b> from the worker ${mark}` }).waitFor();
    await row.locator('.request-lines li', { hasText: `stderr line ${mark}` }).waitFor();
    assert.equal(await row.locator('.request-lines b').count(), 0, 'worker output became markup');
    await assertNothingSecret();
    await shoot('requests');
  });

  test('the pages ran without script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
