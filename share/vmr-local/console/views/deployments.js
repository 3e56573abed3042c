// An environment's deployments, newest first, kept up to date while the page is open.
import { getJson, apiPath } from '../api.js';
import { emptyNote, fill, h, problem, route, statusBadge, table } from '../dom.js';
import { formatDuration, formatTime, shortSha } from '../format.js';
import { keepFresh } from '../live.js';
import { chooseEnvironment, environmentPicker, loadOverview, noEnvironment } from './context.js';

export function tokenText(token) {
  if (!token) return h('span', { class: 'muted' }, 'unknown');
  return token.personal ? 'personal token' : token.name;
}

// "rollback to deployment #2", linked, for a deployment that went back to an earlier one: the
// same words as its first event and vmr rollback.
export function rollbackNote(d, stack) {
  if (!d.rollback_of) return null;
  return h('span', { class: 'rollback-note' }, 'rollback to deployment ',
    h('a', { href: route('deployment', stack, d.rollback_of) }, `#${d.rollback_of}`), ' ');
}

// The deployment an environment serves: its last succeeded one (the list is newest first).
export function servingId(deployments) {
  return deployments.find((d) => d.status === 'succeeded')?.id ?? null;
}

export function servingBadge() {
  return h('span', { class: 'badge serving-badge' }, 'serving');
}

function rows(stack, deployments) {
  const serving = servingId(deployments);
  return deployments.map((d) => [
    h('span', { class: 'deployment-id' }, h('a', { href: route('deployment', stack, d.id) }, `#${d.id}`), ' ',
      String(d.id) === String(serving) ? servingBadge() : null, ' ', rollbackNote(d, stack)),
    statusBadge(d.status),
    formatTime(d.created_at),
    h('span', {}, h('code', {}, shortSha(d.commit_sha)), ' ', h('span', { class: 'muted' }, d.ref)),
    tokenText(d.token),
    formatDuration(d.started_at, d.finished_at),
  ]);
}

export async function renderDeployments(main, params, signal) {
  const overview = await loadOverview(signal);
  const chosen = chooseEnvironment(overview, params, 'deployments');
  if (!chosen) return fill(main, h('h1', {}, 'Deployments'), noEnvironment(params));
  const status = h('div', { 'aria-live': 'polite' });
  const list = h('div', { id: 'deployment-list' });
  fill(main, h('h1', {}, 'Deployments'), environmentPicker(overview, chosen, 'deployments'), status, list);
  let last = '';
  keepFresh(async () => {
    const out = await getJson(apiPath('stacks', chosen.stack, 'deployments'),
      { environment: chosen.environment, limit: 50 }, { signal });
    const text = JSON.stringify(out.deployments);
    if (text === last) return;
    last = text;
    if (out.deployments.length === 0) {
      fill(list, emptyNote('No deployments yet. They appear here as soon as vmr deploy starts one.'));
    } else {
      fill(list, table(`Deployments of ${chosen.stack} / ${chosen.environment}`,
        ['Deployment', 'Status', 'Created', 'Commit', 'Started by', 'Took'], rows(chosen.stack, out.deployments),
        { className: 'deployments' }));
    }
  }, 1000, signal, (e) => fill(status, e ? problem(e.message) : null));
}
