// One deployment: what it is, and its events as a timeline that grows while it runs.
import { apiPath, getJson } from '../api.js';
import { fill, h, problem, route, statusBadge } from '../dom.js';
import { formatClock, formatTime, shortSha } from '../format.js';
import { keepFresh } from '../live.js';
import { tokenText } from './deployments.js';

const FINISHED = new Set(['succeeded', 'failed', 'cancelled']);

function facts(stack, d) {
  const pairs = [
    ['Status', statusBadge(d.status)],
    ['Environment', h('a', { href: route('deployments', stack, d.environment) }, d.environment)],
    ['Commit', h('code', {}, shortSha(d.commit_sha))],
    ['Ref', d.ref],
    ['Started by', tokenText(d.token)],
    ['Created', formatTime(d.created_at)],
    ['Started', formatTime(d.started_at)],
    ['Finished', formatTime(d.finished_at)],
  ];
  if (d.rollback_of) pairs.push(['Rollback of', h('a', { href: route('deployment', stack, d.rollback_of) }, `#${d.rollback_of}`)]);
  if (d.error) pairs.push(['Error', h('span', { class: 'error-text' }, d.error)]);
  return h('dl', { class: 'facts' }, pairs.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
}

function eventItem(e) {
  return h('li', { class: `event level-${String(e.level).replace(/[^a-z]/g, '')}` },
    h('time', { datetime: e.created_at, title: formatTime(e.created_at) }, formatClock(e.created_at)),
    h('span', { class: 'badge' }, e.level),
    h('span', { class: 'message' }, e.message));
}

export async function renderDeployment(main, params, signal) {
  const id = params.id;
  const head = h('div', { 'aria-live': 'polite' });
  const status = h('div');
  const timeline = h('ol', { class: 'timeline', 'aria-label': 'Events', 'aria-live': 'polite' });
  fill(main, h('h1', {}, `Deployment #${id}`), status, head, h('h2', {}, 'Events'), timeline);
  let after = 0;
  let lastHead = '';
  keepFresh(async () => {
    const out = await getJson(apiPath('stacks', params.stack, 'deployments', id), { after }, { signal });
    const d = out.deployment;
    const text = JSON.stringify(d);
    if (text !== lastHead) {
      lastHead = text;
      fill(head, facts(params.stack, d));
    }
    for (const e of out.events) timeline.append(eventItem(e));
    after = out.next_after;
    // Once finished and read to the end there is nothing more to wait for.
    return !(FINISHED.has(d.status) && out.events.length === 0);
  }, 700, signal, (e) => fill(status, e ? problem(e.message) : null));
}
