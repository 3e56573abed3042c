// A queue: how many messages wait, are being handled, were dropped, and the oldest of them.
import { apiPath, getJson } from '../api.js';
import { emptyNote, fill, h, problem, table } from '../dom.js';
import { formatTime, valueText } from '../format.js';
import { keepFresh } from '../live.js';
import { dataTrail } from './data.js';

function count(label, n) {
  return h('div', { class: 'count' }, h('span', { class: 'number' }, String(n)), h('span', { class: 'label' }, label));
}

export async function renderQueue(main, params, signal) {
  const path = apiPath('stacks', params.stack, 'environments', params.environment, 'queues', params.name);
  const status = h('div', { 'aria-live': 'polite' });
  const body = h('div');
  fill(main, dataTrail(params, 'queue'), h('h1', {}, `queue ${params.name}`), status, body);
  let last = '';
  keepFresh(async () => {
    const out = await getJson(path, {}, { signal });
    const text = JSON.stringify(out);
    if (text === last) return;
    last = text;
    fill(body,
      h('div', { class: 'counts' }, count('waiting', out.waiting), count('in flight', out.in_flight), count('dropped', out.dropped)),
      out.messages.length
        ? table(`Oldest messages of ${params.name}`, ['Message', 'State', 'Attempts', 'Sent', 'Body'], out.messages.map((m) => [
          h('code', {}, m.id.slice(0, 12)),
          m.state === 'in_flight' ? 'in flight' : m.state,
          String(m.attempts),
          formatTime(m.created_at),
          h('pre', { class: 'value' }, valueText(m.body)),
        ]))
        : emptyNote('The queue is empty.'));
  }, 2000, signal, (e) => fill(status, e ? problem(e.message) : null));
}
