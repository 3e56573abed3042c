// An environment's stores, its secret names and the stack's deploy tokens.
import { apiPath, getJson } from '../api.js';
import { emptyNote, fill, h, route, table } from '../dom.js';
import { formatTime } from '../format.js';
import { chooseEnvironment, environmentPicker, loadOverview, noEnvironment } from './context.js';

const SECTIONS = [
  ['kv', 'Key-value stores'],
  ['database', 'Databases'],
  ['bucket', 'Buckets'],
  ['queue', 'Queues'],
];

export function dataTrail(params, kindLabel) {
  return h('nav', { class: 'trail', 'aria-label': 'Breadcrumb' },
    h('a', { href: route('data', params.stack, params.environment) }, `Data of ${params.stack} / ${params.environment}`),
    h('span', { 'aria-hidden': 'true' }, ' › '),
    h('span', {}, `${kindLabel} ${params.name}`));
}

function tokenRows(tokens) {
  return tokens.map((t) => [
    t.name,
    h('code', {}, t.prefix),
    t.scopes.join(', '),
    t.environment ?? h('span', { class: 'muted' }, 'all'),
    t.revoked_at ? h('span', { class: 'badge status-failed' }, `revoked ${formatTime(t.revoked_at)}`)
      : t.expires_at ? formatTime(t.expires_at) : h('span', { class: 'muted' }, 'never'),
  ]);
}

export async function renderData(main, params, signal) {
  const overview = await loadOverview(signal);
  const chosen = chooseEnvironment(overview, params, 'data');
  if (!chosen) return fill(main, h('h1', {}, 'Data'), noEnvironment(params));
  const { stack, environment, detail } = chosen;
  const tokens = await getJson(apiPath('stacks', stack, 'tokens'), {}, { signal });

  const stores = SECTIONS.map(([kind, title]) => {
    const named = detail.resources.filter((r) => r.kind === kind);
    return h('section', { class: 'card' }, h('h2', {}, title),
      named.length
        ? h('ul', { class: 'plain' }, named.map((r) => h('li', {}, h('a', { href: route('data', stack, environment, kind, r.name) }, r.name))))
        : emptyNote('None.'));
  });
  fill(main,
    h('h1', {}, 'Data'),
    environmentPicker(overview, chosen, 'data'),
    h('div', { class: 'cards' }, stores),
    h('section', {}, h('h2', {}, 'Secrets'),
      h('p', { class: 'muted' }, 'Names only: the console never reads a secret’s value.'),
      detail.secrets.length
        ? table(`Secrets of ${stack} / ${environment}`, ['Name', 'Set'], detail.secrets.map((s) => [h('code', {}, s.name), formatTime(s.updated_at)]))
        : emptyNote('No secrets.')),
    h('section', {}, h('h2', {}, `Deploy tokens of ${stack}`),
      tokens.tokens.length
        ? table(`Deploy tokens of ${stack}`, ['Name', 'Prefix', 'Scopes', 'Environment', 'Expires'], tokenRows(tokens.tokens))
        : emptyNote('No deploy tokens.')));
}
