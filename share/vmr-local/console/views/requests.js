// The requests one worker answered lately, newest first, as vmr-local keeps them: method, path,
// status, duration and body sizes, and on demand what each did (its binding calls and fetches in
// the order they began, its output lines). Numbers show exactly as sent; texts with their
// invisible characters marked; a text kept only in part says how long the whole was.
import { apiPath, getJson } from '../api.js';
import { emptyNote, fill, h, problem, route, table } from '../dom.js';
import { formatSize, formatTime, jsonText } from '../format.js';
import { keepFresh } from '../live.js';
import { styledNodes } from '../sgr.js';
import { ExactNumber } from '../exact_json.js';
import { chooseEnvironment, environmentPicker, loadOverview, noEnvironment } from './context.js';

const text = (v) => (v instanceof ExactNumber ? v.text : v === null || v === undefined ? '—' : String(v));
const ms = (v) => (v === null || v === undefined ? '—' : `${text(v)} ms`);
const size = (v) => (v === null || v === undefined ? '—' : formatSize(text(v)));

// A kept text: a string as it is, or {text, bytes} when only its first bytes were kept.
function kept(v) {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'string') return h('code', {}, v);
  if (typeof v === 'object' && 'bytes' in v && !Array.isArray(v)) {
    const whole = formatSize(text(v.bytes));
    if (Number(text(v.bytes)) === 0) return h('span', { class: 'muted' }, '(empty)');
    if (!('text' in v)) return h('span', { class: 'muted' }, `(${whole}, not text)`);
    // Only what was kept in part says how long the whole was.
    const part = new TextEncoder().encode(v.text).length < Number(text(v.bytes));
    return h('span', {}, h('code', {}, v.text), part ? h('span', { class: 'muted small' }, ` … ${whole} in all`) : null);
  }
  return h('code', {}, jsonText(v));
}

// What one call or fetch touched, as label: value pairs.
function touched(e) {
  const parts = [];
  const add = (label, value) => parts.push(h('div', { class: 'touched' }, h('span', { class: 'muted' }, `${label} `), value));
  if (e.url !== undefined) add('url', kept(e.url));
  for (const name of ['key', 'prefix', 'from', 'to', 'sql']) if (e[name] !== undefined) add(name, kept(e[name]));
  if (Array.isArray(e.params)) add('params', h('span', {}, e.params.map((p, i) => [i ? ', ' : '', kept(p)])));
  if (e.value !== undefined) add('value', kept(e.value));
  for (const name of ['rows', 'changes', 'listed', 'queue_messages']) if (e[name] !== undefined) add(name.replace('_', ' '), text(e[name]));
  if (e.found !== undefined) add('found', e.found ? 'yes' : 'no');
  if (e.error) add('error', h('span', { class: 'problem-text' }, e.error));
  return parts;
}

function whatItDid(r) {
  const entries = r.entries.length === 0
    ? emptyNote('It made no binding calls and no fetches.')
    : table(`Calls and fetches of request ${text(r.id)}, in the order they began`,
      ['At', 'Call', 'Took', 'Status', 'What'],
      r.entries.map((e) => [
        ms(e.at_ms),
        h('code', {}, e.kind === 'fetch' ? `fetch ${e.op}` : `${e.alias}.${e.op} (${e.kind})`),
        ms(e.duration_ms),
        text(e.status),
        h('div', {}, touched(e)),
      ]), { className: 'request-calls' });
  const dropped = Number(text(r.calls_dropped));
  const lines = r.output.length === 0
    ? emptyNote('It wrote no output lines.')
    : h('ol', { class: 'log request-lines', 'aria-label': `Output lines of request ${text(r.id)}` },
      r.output.map((l) => h('li', { class: `line stream-${l.stream === 'stderr' ? 'stderr' : 'stdout'}` },
        h('span', { class: 'stream' }, l.stream),
        h('span', { class: 'text' }, styledNodes(String(l.text))),
        l.shared ? h('span', { class: 'muted small' }, ' (written while other requests ran too)') : null)));
  const bodies = [['Request body', r.request_body], ['Answer body', r.answer_body]]
    .filter(([, b]) => b !== null && b !== undefined)
    .map(([label, b]) => h('div', { class: 'touched' }, h('span', { class: 'muted' }, `${label} `), kept(b)));
  return [
    ...bodies,
    entries,
    dropped > 0 ? h('p', { class: 'muted small' }, `${dropped} more calls were not kept.`) : null,
    h('h3', {}, 'Output'),
    lines,
  ];
}

function requestRow(r, path, signal) {
  const detail = h('div', { class: 'request-detail', hidden: true });
  const toggle = h('button', { type: 'button', 'aria-expanded': 'false', class: 'link-button' }, 'What it did');
  toggle.addEventListener('click', async () => {
    const open = toggle.getAttribute('aria-expanded') !== 'true';
    toggle.setAttribute('aria-expanded', String(open));
    detail.hidden = !open;
    if (!open || detail.dataset.loaded) return;
    fill(detail, h('p', { class: 'muted' }, 'Loading…'));
    try {
      const whole = await getJson(`${path}/${encodeURIComponent(text(r.id))}`, {}, { signal });
      fill(detail, whatItDid(whole.request));
      detail.dataset.loaded = '1';
    } catch (e) {
      if (e.name !== 'AbortError') fill(detail, problem(e.message));
    }
  });
  const status = r.status === null ? (r.ended ? 'no answer' : 'answering…') : text(r.status);
  return [
    h('time', { datetime: new Date(Number(text(r.time_ms))).toISOString() }, formatTime(new Date(Number(text(r.time_ms))).toISOString())),
    h('code', { class: 'request-line' }, `${r.method} `, r.path),
    h('span', { class: `http-status http-${String(status)[0]}xx` }, status,
      r.answered_by === 'vmr-local' ? h('span', { class: 'muted small' }, ' (vmr-local)') : null),
    ms(r.duration_ms),
    `${size(r.request_bytes)} / ${size(r.answer_bytes)}`,
    `${text(r.calls)} calls, ${text(r.fetches)} fetches, ${text(r.lines)} lines`,
    h('div', {}, toggle, detail),
  ];
}

export async function renderRequests(main, params, signal) {
  const overview = await loadOverview(signal);
  const chosen = chooseEnvironment(overview, params, 'requests');
  if (!chosen) return fill(main, h('h1', {}, 'Requests'), noEnvironment(params));
  const workers = chosen.detail.workers.map((w) => w.name);
  if (workers.length === 0) {
    return fill(main, h('h1', {}, 'Requests'), environmentPicker(overview, chosen, 'requests'),
      emptyNote('This environment runs no workers.'));
  }
  const worker = params.worker !== undefined && workers.includes(params.worker) ? params.worker : workers[0];
  const picker = h('div', { class: 'picker' }, h('label', { for: 'requests-worker' }, 'Worker'),
    h('select', {
      id: 'requests-worker',
      onchange: (e) => { location.hash = route('requests', chosen.stack, chosen.environment, e.target.value); },
    }, workers.map((w) => h('option', { value: w, selected: w === worker }, w))));
  const note = h('p', { class: 'muted small', id: 'requests-bounds' });
  const list = h('div', { id: 'requests-list', 'aria-live': 'polite' });
  const errorBox = h('div');
  fill(main, h('h1', {}, 'Requests'), environmentPicker(overview, chosen, 'requests'), picker, note, errorBox, list);

  const path = apiPath('stacks', chosen.stack, 'environments', chosen.environment, 'workers', worker, 'requests');
  let shown = '';
  keepFresh(async () => {
    const out = await getJson(path, {}, { signal });
    const b = out.bounds;
    note.textContent = `The last ${text(b.per_worker)} requests of each worker are kept (at most ` +
      `${formatSize(text(b.bytes_per_worker))} each), each text to its first ${formatSize(text(b.shown_bytes))}; ` +
      'values the worker was given in env show as [env NAME].';
    // Rows the reader opened stay as they are until something changes.
    const seen = out.requests.map((r) => `${text(r.id)}:${r.ended}`).join(',');
    if (seen === shown) return;
    shown = seen;
    if (out.requests.length === 0) return fill(list, emptyNote(`${worker} has answered no requests yet.`));
    const opened = new Set([...list.querySelectorAll('[aria-expanded="true"]')].map((b) => b.closest('tr')?.dataset.id));
    fill(list, table(`Requests ${worker} answered, newest first`,
      ['Time', 'Request', 'Status', 'Took', 'Bytes in / out', 'Did', ''],
      out.requests.map((r) => requestRow(r, path, signal)), { className: 'requests' }));
    list.querySelectorAll('tbody tr').forEach((tr, i) => {
      tr.dataset.id = text(out.requests[i].id);
      if (opened.has(tr.dataset.id)) tr.querySelector('button[aria-expanded]')?.click();
    });
  }, 2000, signal, (e) => fill(errorBox, e ? problem(e.message) : null));
}
