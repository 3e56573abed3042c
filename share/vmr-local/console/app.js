// The console's single page: a hash route picks the view; each view renders into <main> and keeps
// itself fresh until the route changes, when its signal aborts.
import { fill, h, problem } from './dom.js';
import { renderOverview } from './views/overview.js';
import { renderDeployments } from './views/deployments.js';
import { renderDeployment } from './views/deployment.js';
import { renderOutput } from './views/output.js';
import { renderData } from './views/data.js';
import { renderKv } from './views/kv.js';
import { renderDatabase } from './views/database.js';
import { renderBucket } from './views/bucket.js';
import { renderQueue } from './views/queue.js';
import { renderRequests } from './views/requests.js';

// Route patterns: the first segment names the view, the rest are its parameters.
const routes = [
  { section: 'overview', parts: [], render: renderOverview },
  { section: 'deployments', parts: ['deployments'], render: renderDeployments },
  { section: 'deployments', parts: ['deployments', ':stack', ':environment'], render: renderDeployments },
  { section: 'deployments', parts: ['deployment', ':stack', ':id'], render: renderDeployment },
  { section: 'output', parts: ['output'], render: renderOutput },
  { section: 'output', parts: ['output', ':stack', ':environment'], render: renderOutput },
  { section: 'requests', parts: ['requests'], render: renderRequests },
  { section: 'requests', parts: ['requests', ':stack', ':environment'], render: renderRequests },
  { section: 'requests', parts: ['requests', ':stack', ':environment', ':worker'], render: renderRequests },
  { section: 'data', parts: ['data'], render: renderData },
  { section: 'data', parts: ['data', ':stack', ':environment'], render: renderData },
  { section: 'data', parts: ['data', ':stack', ':environment', 'kv', ':name'], render: renderKv },
  { section: 'data', parts: ['data', ':stack', ':environment', 'database', ':name'], render: renderDatabase },
  { section: 'data', parts: ['data', ':stack', ':environment', 'bucket', ':name'], render: renderBucket },
  { section: 'data', parts: ['data', ':stack', ':environment', 'queue', ':name'], render: renderQueue },
];

function match(hash) {
  const path = hash.replace(/^#\/?/, '');
  let segments;
  try {
    segments = path === '' ? [] : path.split('/').map(decodeURIComponent);
  } catch {
    return null;
  }
  for (const r of routes) {
    if (r.parts.length !== segments.length) continue;
    const params = {};
    const ok = r.parts.every((p, i) => {
      if (p.startsWith(':')) {
        params[p.slice(1)] = segments[i];
        return segments[i] !== '';
      }
      return p === segments[i];
    });
    if (ok) return { ...r, params };
  }
  return null;
}

const main = document.getElementById('main');
let current = null;

function markSection(section) {
  for (const a of document.querySelectorAll('#sections a')) {
    if (a.dataset.section === section) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

async function show() {
  current?.abort();
  const controller = new AbortController();
  current = controller;
  const r = match(location.hash);
  if (!r) {
    markSection(null);
    fill(main, h('h1', {}, 'Not found'), problem('The console has no page at this address.'),
      h('p', {}, h('a', { href: '#/' }, 'Go to the overview')));
    return;
  }
  markSection(r.section);
  fill(main, h('p', { class: 'muted' }, 'Loading…'));
  try {
    await r.render(main, r.params, controller.signal);
  } catch (e) {
    if (controller.signal.aborted || e.name === 'AbortError') return;
    fill(main, h('h1', {}, 'Something went wrong'), problem(e.message));
  }
  // Keyboard and screen reader users land on the new page's heading.
  if (!controller.signal.aborted) {
    const heading = main.querySelector('h1');
    if (heading) {
      heading.setAttribute('tabindex', '-1');
      if (document.activeElement === document.body || !main.contains(document.activeElement)) {
        heading.focus({ preventScroll: true });
      }
    }
    document.title = `${heading?.textContent ?? 'Console'} · vmr-local`;
  }
}

window.addEventListener('hashchange', show);
show();
