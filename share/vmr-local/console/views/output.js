// What an environment's workers print, as it happens. Lines are filtered on the page, so a change
// of filter shows at once and nothing is asked twice.
import { apiPath, getJson } from '../api.js';
import { fill, h, problem } from '../dom.js';
import { formatClock, formatTime } from '../format.js';
import { keepFresh } from '../live.js';
import { chooseEnvironment, environmentPicker, loadOverview, noEnvironment } from './context.js';

const KEEP = 2000;

function lineItem(l) {
  return h('li', { class: `line stream-${l.stream === 'stderr' ? 'stderr' : 'stdout'}`, 'data-worker': l.worker, 'data-stream': l.stream },
    h('time', { datetime: l.time, title: formatTime(l.time) }, formatClock(l.time)),
    h('span', { class: 'worker' }, l.worker),
    h('span', { class: 'stream' }, l.stream),
    h('span', { class: 'text' }, l.text));
}

function select(id, label, options) {
  return [
    h('label', { for: id }, label),
    h('select', { id }, options.map(([value, text]) => h('option', { value }, text))),
  ];
}

export async function renderOutput(main, params, signal) {
  const overview = await loadOverview(signal);
  const chosen = chooseEnvironment(overview, params, 'output');
  if (!chosen) return fill(main, h('h1', {}, 'Worker output'), noEnvironment(params));

  const workers = chosen.detail.workers.map((w) => w.name);
  const filters = h('form', { class: 'filters', onsubmit: (e) => e.preventDefault() },
    h('div', {}, select('output-worker', 'Worker', [['', 'All workers'], ...workers.map((w) => [w, w])])),
    h('div', {}, select('output-stream', 'Stream', [['', 'Both streams'], ['stdout', 'stdout'], ['stderr', 'stderr']])),
    h('div', { class: 'check' },
      h('input', { id: 'output-follow', type: 'checkbox', checked: true }),
      h('label', { for: 'output-follow' }, 'Follow new lines')));
  const status = h('div', { 'aria-live': 'polite' });
  const empty = h('p', { class: 'muted empty' }, 'No output yet. What the workers print appears here as it happens.');
  const log = h('ol', { class: 'log', id: 'output-lines', 'aria-label': 'Output lines' });
  const box = h('div', { class: 'log-box', tabindex: '0', role: 'region', 'aria-label': 'Worker output' }, log);
  fill(main, h('h1', {}, 'Worker output'), environmentPicker(overview, chosen, 'output'), filters, status, empty, box);

  const workerSel = filters.querySelector('#output-worker');
  const streamSel = filters.querySelector('#output-stream');
  const follow = filters.querySelector('#output-follow');
  const known = new Set(workers);
  // A worker deployed after the page opened joins the choice with its first line.
  const learn = (name) => {
    if (known.has(name)) return;
    known.add(name);
    workerSel.append(h('option', { value: name }, name));
  };
  const visible = (li) => (!workerSel.value || li.dataset.worker === workerSel.value) &&
    (!streamSel.value || li.dataset.stream === streamSel.value);
  const refilter = () => {
    for (const li of log.children) li.hidden = !visible(li);
    empty.hidden = [...log.children].some((li) => !li.hidden);
  };
  workerSel.addEventListener('change', refilter);
  streamSel.addEventListener('change', refilter);

  let after = 0;
  keepFresh(async () => {
    const out = await getJson(apiPath('stacks', chosen.stack, 'environments', chosen.environment, 'output'),
      { after, limit: 1000 }, { signal });
    after = out.next_after;
    if (out.lines.length === 0) return;
    for (const l of out.lines) {
      learn(l.worker);
      const li = lineItem(l);
      li.hidden = !visible(li);
      log.append(li);
    }
    while (log.children.length > KEEP) log.firstElementChild.remove();
    empty.hidden = [...log.children].some((li) => !li.hidden);
    if (follow.checked) box.scrollTop = box.scrollHeight;
  }, 500, signal, (e) => fill(status, e ? problem(e.message) : null));
}
