// A bucket's objects by prefix; each can be downloaded (as a file, never shown as a page).
import { apiPath, apiUrl, getJson } from '../api.js';
import { emptyNote, fill, h, problem, table } from '../dom.js';
import { formatSize, formatTime } from '../format.js';
import { dataTrail } from './data.js';

export async function renderBucket(main, params, signal) {
  const base = apiPath('stacks', params.stack, 'environments', params.environment, 'buckets', params.name);
  const prefix = h('input', { id: 'bucket-prefix', type: 'search', spellcheck: 'false', autocomplete: 'off' });
  const results = h('div', { 'aria-live': 'polite' });

  const load = async () => {
    let out;
    try {
      out = await getJson(`${base}/objects`, { prefix: prefix.value }, { signal });
    } catch (e) {
      if (e.name !== 'AbortError') fill(results, problem(e.message));
      return;
    }
    if (out.objects.length === 0) return fill(results, emptyNote('No objects.'));
    fill(results, table(`Objects of ${params.name}`, ['Key', 'Size', 'Uploaded', ''], out.objects.map((o) => [
      h('code', { class: 'key' }, o.key),
      formatSize(o.size),
      formatTime(o.uploaded),
      h('a', { href: apiUrl(`${base}/object`, { key: o.key }), download: '' }, 'Download', h('span', { class: 'visually-hidden' }, ` ${o.key}`)),
    ])));
  };

  const form = h('form', { class: 'filters', onsubmit: (e) => { e.preventDefault(); load(); } },
    h('div', {}, h('label', { for: 'bucket-prefix' }, 'Key prefix'), prefix),
    h('button', { type: 'submit' }, 'List objects'));
  fill(main, dataTrail(params, 'bucket'), h('h1', {}, `bucket ${params.name}`), form, results);
  await load();
}
