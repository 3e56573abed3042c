// What an environment's workers print, as it happens. Lines are filtered on the page, so a change
// of filter shows at once and nothing is asked twice. The page keeps the last KEEP lines, as the
// service keeps the last KEEP of each worker; lines dropped on either side are counted (each
// worker's lines are numbered, so a gap shows what the service dropped) and the page says so.
import { apiPath, getJson } from '../api.js';
import { fill, h, problem } from '../dom.js';
import { formatClock, formatTime } from '../format.js';
import { keepFresh } from '../live.js';
import { plainText, styledNodes } from '../sgr.js';
import { chooseEnvironment, environmentPicker, loadOverview, noEnvironment } from './context.js';

const KEEP = 2000;

// Each line element's text without style sequences, lower-cased, for the text filter.
const searchable = new WeakMap();

function lineItem(l) {
  const text = String(l.text);
  const li = h('li', { class: `line stream-${l.stream === 'stderr' ? 'stderr' : 'stdout'}`, 'data-worker': l.worker, 'data-stream': l.stream },
    h('time', { datetime: l.time, title: formatTime(l.time) }, formatClock(l.time)),
    h('span', { class: 'worker' }, l.worker),
    h('span', { class: 'stream' }, l.stream),
    h('span', { class: 'text' }, l.styled || text.includes('\x1b[') ? styledNodes(text) : text));
  searchable.set(li, plainText(text).toLowerCase());
  return li;
}

function select(id, label, options) {
  return [
    h('label', { for: id }, label),
    h('select', { id }, options.map(([value, text]) => h('option', { value }, text))),
  ];
}

const count = (n) => n.toLocaleString('en-US');

export async function renderOutput(main, params, signal) {
  const overview = await loadOverview(signal);
  const chosen = chooseEnvironment(overview, params, 'output');
  if (!chosen) return fill(main, h('h1', {}, 'Worker output'), noEnvironment(params));

  const workers = chosen.detail.workers.map((w) => w.name);
  const filters = h('form', { class: 'filters', onsubmit: (e) => e.preventDefault() },
    h('div', {}, select('output-worker', 'Worker', [['', 'All workers'], ...workers.map((w) => [w, w])])),
    h('div', {}, select('output-stream', 'Stream', [['', 'Both streams'], ['stdout', 'stdout'], ['stderr', 'stderr']])),
    h('div', {}, h('label', { for: 'output-text' }, 'Text'),
      h('input', { id: 'output-text', type: 'search', spellcheck: 'false', autocomplete: 'off', placeholder: 'lines containing…' })),
    h('div', { class: 'check' },
      h('input', { id: 'output-follow', type: 'checkbox', checked: true }),
      h('label', { for: 'output-follow' }, 'Follow new lines')));
  const status = h('div', { 'aria-live': 'polite' });
  const empty = h('p', { class: 'muted empty', id: 'output-empty' });
  const dropped = h('p', { class: 'muted small', id: 'output-dropped', hidden: true });
  const log = h('ol', { class: 'log', id: 'output-lines', 'aria-label': 'Output lines' });
  const box = h('div', { class: 'log-box', tabindex: '0', role: 'region', 'aria-label': 'Worker output', hidden: true }, log);
  fill(main, h('h1', {}, 'Worker output'), environmentPicker(overview, chosen, 'output'), filters, status, dropped, empty, box);

  const workerSel = filters.querySelector('#output-worker');
  const streamSel = filters.querySelector('#output-stream');
  const textBox = filters.querySelector('#output-text');
  const follow = filters.querySelector('#output-follow');
  const known = new Set(workers);
  // A worker deployed after the page opened joins the choice with its first line.
  const learn = (name) => {
    if (known.has(name)) return;
    known.add(name);
    workerSel.append(h('option', { value: name }, name));
  };
  const visible = (li) => (!workerSel.value || li.dataset.worker === workerSel.value) &&
    (!streamSel.value || li.dataset.stream === streamSel.value) &&
    (!textBox.value || searchable.get(li).includes(textBox.value.toLowerCase()));

  // Lines that are gone: never sent because the service had dropped them, or taken off the page.
  let droppedCount = 0;
  const lastSeq = new Map();
  const filtered = () => Boolean(workerSel.value || streamSel.value || textBox.value);
  const showState = () => {
    const any = [...log.children].some((li) => !li.hidden);
    box.hidden = !any;
    const note = droppedCount > 0
      ? `${count(droppedCount)} older ${droppedCount === 1 ? 'line was' : 'lines were'} dropped: the console keeps only the last ${count(KEEP)}.`
      : '';
    dropped.hidden = !note;
    dropped.textContent = note;
    empty.hidden = any;
    if (any) return;
    if (log.children.length === 0) {
      empty.textContent = droppedCount > 0
        ? 'No lines to show.'
        : 'No output yet. What the workers print appears here as it happens.';
    } else {
      empty.textContent = droppedCount > 0 && filtered()
        ? 'None of the lines kept matches the filter; older ones may have, before they were dropped.'
        : 'None of the lines matches the filter.';
    }
  };
  const refilter = () => {
    for (const li of log.children) li.hidden = !visible(li);
    showState();
  };
  workerSel.addEventListener('change', refilter);
  streamSel.addEventListener('change', refilter);
  textBox.addEventListener('input', refilter);
  showState();

  let after = 0;
  keepFresh(async () => {
    const out = await getJson(apiPath('stacks', chosen.stack, 'environments', chosen.environment, 'output'),
      { after, limit: 1000 }, { signal });
    after = out.next_after;
    if (out.lines.length === 0) return;
    for (const l of out.lines) {
      learn(l.worker);
      const seq = Number(l.seq);
      if (Number.isSafeInteger(seq)) {
        droppedCount += Math.max(0, seq - (lastSeq.get(l.worker) ?? 0) - 1);
        lastSeq.set(l.worker, seq);
      }
      const li = lineItem(l);
      li.hidden = !visible(li);
      log.append(li);
    }
    while (log.children.length > KEEP) {
      log.firstElementChild.remove();
      droppedCount++;
    }
    showState();
    if (follow.checked) box.scrollTop = box.scrollHeight;
  }, 500, signal, (e) => fill(status, e ? problem(e.message) : null));
}
