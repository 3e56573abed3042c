// One deployment: what it is, and its events as a timeline that grows while it runs.
import { apiPath, getJson } from '../api.js';
import { fill, h, problem, route, statusBadge } from '../dom.js';
import { formatClock, formatTime, shortSha } from '../format.js';
import { keepFresh } from '../live.js';
import { loadOverview } from './context.js';
import { rollbackNote, servingBadge, tokenText } from './deployments.js';

const FINISHED = new Set(['succeeded', 'failed', 'cancelled']);

// Whether this deployment is what its environment runs now, and if not, which one is.
function servingText(stack, d, serving) {
  if (serving && String(serving.id) === String(d.id)) return [servingBadge(), ` ${d.environment} runs this deployment now`];
  if (!serving) return h('span', { class: 'muted' }, `no deployment of ${d.environment} has succeeded yet`);
  return ['no: ', h('a', { href: route('deployment', stack, serving.id) }, `#${serving.id}`), ` serves ${d.environment} now`];
}

function facts(stack, d, serving) {
  const pairs = [
    ['Status', statusBadge(d.status)],
    ['Stack', h('a', { href: route('deployments', stack, d.environment) }, stack)],
    ['Environment', h('a', { href: route('deployments', stack, d.environment) }, d.environment)],
    ['Serving', servingText(stack, d, serving)],
    ['Commit', h('code', {}, shortSha(d.commit_sha))],
    ['Ref', d.ref],
    ['Started by', tokenText(d.token)],
    ['Created', formatTime(d.created_at)],
    ['Started', formatTime(d.started_at)],
    ['Finished', formatTime(d.finished_at)],
  ];
  if (d.rollback_of) pairs.push(['Rollback', rollbackNote(d, stack)]);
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
  fill(main, h('h1', {}, `Deployment #${id} of ${params.stack}`), status, head, h('h2', {}, 'Events'), timeline);
  let after = 0;
  let lastHead = '';
  let pace = 700;
  keepFresh(async () => {
    const out = await getJson(apiPath('stacks', params.stack, 'deployments', id), { after }, { signal });
    const d = out.deployment;
    // What serves the environment now comes from the overview, asked along with the events.
    const overview = await loadOverview(signal);
    const env = overview.stacks.find((s) => s.slug === params.stack)?.environments.find((e) => e.name === d.environment);
    const serving = env?.current_deployment ?? null;
    const text = JSON.stringify([d, serving?.id ?? null]);
    if (text !== lastHead) {
      lastHead = text;
      fill(head, facts(params.stack, d, serving));
    }
    for (const e of out.events) timeline.append(eventItem(e));
    after = out.next_after;
    // Once finished and read to the end there is nothing more to wait for.
    // The serving mark can still change when a later deployment succeeds: asked on, more slowly.
    if (FINISHED.has(d.status) && out.events.length === 0) pace = 3000;
    return true;
  }, () => pace, signal, (e) => fill(status, e ? problem(e.message) : null));
}
