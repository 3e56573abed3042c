// Which environment a view is about: taken from the route, or the first one there is, with a
// picker to move to another.
import { getJson } from '../api.js';
import { emptyNote, h, route } from '../dom.js';

export function loadOverview(signal) {
  return getJson('/overview', {}, { signal });
}

export function allEnvironments(overview) {
  return overview.stacks.flatMap((s) => s.environments.map((e) => ({ stack: s.slug, environment: e.name, detail: e })));
}

const NOTHING_YET = { workers: [], resources: [], secrets: [] };

// The environment named by `params`, else the first one (the address is then completed, without
// a new history entry); null when there is none. An environment of a known stack that has no
// deployment yet is shown empty: it comes into being with its first deployment.
export function chooseEnvironment(overview, params, section) {
  const all = allEnvironments(overview);
  if (params.stack !== undefined) {
    const known = all.find((e) => e.stack === params.stack && e.environment === params.environment);
    if (known) return known;
    const stackKnown = overview.stacks.some((s) => s.slug === params.stack);
    return stackKnown ? { stack: params.stack, environment: params.environment, detail: NOTHING_YET } : null;
  }
  if (all.length === 0) return null;
  history.replaceState(null, '', route(section, all[0].stack, all[0].environment));
  return all[0];
}

export function environmentPicker(overview, chosen, section) {
  const choices = allEnvironments(overview);
  if (chosen && !choices.some((e) => e.stack === chosen.stack && e.environment === chosen.environment)) {
    choices.push(chosen);
  }
  const select = h('select', {
    id: 'environment-picker',
    onchange: (e) => {
      const [stack, environment] = JSON.parse(e.target.value);
      location.hash = route(section, stack, environment);
    },
  }, choices.map((e) => h('option', {
    value: JSON.stringify([e.stack, e.environment]),
    selected: chosen && e.stack === chosen.stack && e.environment === chosen.environment,
  }, `${e.stack} / ${e.environment}`)));
  return h('div', { class: 'picker' }, h('label', { for: 'environment-picker' }, 'Environment'), select);
}

// What a view says when there is no environment to show.
export function noEnvironment(params) {
  if (params.stack !== undefined) {
    return emptyNote(`There is no stack ${params.stack}.`);
  }
  return emptyNote('Nothing is deployed yet. Create a stack with vmr stack create, then run vmr deploy.');
}
