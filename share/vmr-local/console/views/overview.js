// Every stack and environment at a glance: what runs, where it answers, what it holds.
import { emptyNote, fill, h, problem, route, statusBadge } from '../dom.js';
import { formatTime, shortSha } from '../format.js';
import { keepFresh } from '../live.js';
import { loadOverview } from './context.js';
import { rollbackNote } from './deployments.js';

const KINDS = { kv: 'kv', database: 'database', bucket: 'bucket', queue: 'queue' };

function deploymentLine(label, d, stack, className) {
  if (!d) return null;
  return h('p', { class: `deployment-line ${className}` },
    h('span', { class: 'label' }, label), ' ',
    h('a', { href: route('deployment', stack, d.id) }, `#${d.id}`), ' ',
    statusBadge(d.status), ' ',
    rollbackNote(d, stack),
    h('code', {}, shortSha(d.commit_sha)), ' ',
    h('span', { class: 'muted' }, formatTime(d.finished_at ?? d.created_at)));
}

function workerList(stack, env) {
  return h('ul', { class: 'workers', 'aria-label': `Workers of ${stack} / ${env.name}` }, env.workers.map((w) => h('li', {},
    h('span', { class: 'name' }, w.name),
    h('span', { class: 'links' },
      w.urls.length ? w.urls.map((u) => h('a', { href: u, rel: 'noreferrer' }, u)) : h('span', { class: 'muted' }, 'no address'),
      w.hostnames.length ? h('span', { class: 'muted small' }, `also ${w.hostnames.join(', ')}`) : null))));
}

function resourceList(stack, env) {
  const stores = env.resources.filter((r) => r.kind !== 'worker');
  if (stores.length === 0) return emptyNote('No stores.');
  return h('ul', { class: 'chips', 'aria-label': `Resources of ${stack} / ${env.name}` },
    stores.map((r) => h('li', {},
      KINDS[r.kind]
        ? h('a', { href: route('data', stack, env.name, r.kind, r.name) }, h('span', { class: 'kind' }, r.kind), ' ', r.name)
        : [h('span', { class: 'kind' }, r.kind), ' ', r.name])));
}

function environmentCard(stack, env) {
  return h('article', { class: 'card' },
    h('header', { class: 'card-head' },
      h('h3', {}, env.name),
      env.branch ? h('span', { class: 'muted' }, `branch ${env.branch}`) : null,
      h('span', { class: 'card-links' },
        h('a', { href: route('deployments', stack, env.name) }, 'Deployments'),
        h('a', { href: route('output', stack, env.name) }, 'Output'),
        h('a', { href: route('data', stack, env.name) }, 'Data'))),
    // The environment's last succeeded deployment is the one its workers run.
    deploymentLine('Serving', env.current_deployment, stack, 'serving') ?? emptyNote('Nothing serves yet: no deployment has succeeded.'),
    deploymentLine('In progress', env.active_deployment, stack, 'in-progress'),
    h('h4', {}, 'Workers'),
    env.workers.length ? workerList(stack, env) : emptyNote('No workers.'),
    h('h4', {}, 'Stores'),
    resourceList(stack, env),
    h('h4', {}, 'Secrets'),
    env.secrets.length
      ? h('ul', { class: 'chips' }, env.secrets.map((s) => h('li', {}, s.name)))
      : emptyNote('No secrets.'));
}

function render(body, overview) {
  if (overview.stacks.length === 0) {
    return fill(body, emptyNote('No stacks yet. Create one with vmr stack create NAME, then deploy with vmr deploy.'));
  }
  fill(body, overview.stacks.map((s) => h('section', { class: 'stack', 'aria-labelledby': `stack-${s.slug}` },
    h('h2', { id: `stack-${s.slug}` }, s.slug,
      s.repo_url ? h('span', { class: 'muted small' }, ` ${s.repo_url}`) : null),
    s.environments.length
      ? h('div', { class: 'cards' }, s.environments.map((e) => environmentCard(s.slug, e)))
      : emptyNote('No environments yet.'))));
}

export async function renderOverview(main, _params, signal) {
  const status = h('div', { 'aria-live': 'polite' });
  const body = h('div');
  fill(main, h('h1', {}, 'Overview'), status, body);
  let last = '';
  await new Promise((resolve) => {
    keepFresh(async () => {
      const overview = await loadOverview(signal);
      const text = JSON.stringify(overview);
      // Drawn again only when something changed, so focus and scrolling stay where they are.
      if (text !== last) {
        last = text;
        render(body, overview);
      }
      resolve();
    }, 2000, signal, (e) => {
      fill(status, e ? problem(e.message) : null);
      if (e) resolve();
    });
  });
}
