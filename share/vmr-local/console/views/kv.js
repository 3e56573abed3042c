// A kv store's keys by prefix, with their values and expiry, a page at a time. Each value shows
// by its first bytes and its size; the whole of one comes on demand.
import { apiPath, getJson } from '../api.js';
import { emptyNote, fill, h, problem, table } from '../dom.js';
import { formatTime } from '../format.js';
import { valueView } from '../value_view.js';
import { dataTrail } from './data.js';

// A key as a file's name: the characters every file system takes.
function fileNameOf(key) {
  const name = String(key).split('/').pop().replace(/[^A-Za-z0-9._-]/g, '_');
  return !name || name.startsWith('.') ? `value${name}` : name;
}

export async function renderKv(main, params, signal) {
  const path = apiPath('stacks', params.stack, 'environments', params.environment, 'kv', params.name);
  const prefix = h('input', { id: 'kv-prefix', name: 'prefix', type: 'search', spellcheck: 'false', autocomplete: 'off' });
  const results = h('div', { 'aria-live': 'polite' });
  const more = h('button', { type: 'button', hidden: true }, 'Next page');
  let cursor = null;
  let shownPrefix = '';

  const load = async (from) => {
    let out;
    try {
      out = await getJson(path, { prefix: shownPrefix, cursor: from, limit: 50 }, { signal });
    } catch (e) {
      if (e.name !== 'AbortError') fill(results, problem(e.message));
      return;
    }
    cursor = out.list_complete ? null : out.cursor;
    more.hidden = cursor === null;
    if (out.keys.length === 0) {
      fill(results, emptyNote(shownPrefix ? `No keys begin with “${shownPrefix}”.` : 'This store holds no keys.'));
      return;
    }
    fill(results, table(`Keys of ${params.name}`, ['Key', 'Value', 'Expires'], out.keys.map((k) => [
      h('code', { class: 'key' }, k.name),
      valueView({
        preview: k.value,
        size: k.size,
        complete: k.complete ?? true,
        loadWhole: () => getJson(path, { key: k.name }, { signal }),
        fileName: fileNameOf(k.name),
      }),
      k.expiration ? formatTime(k.expiration) : h('span', { class: 'muted' }, 'never'),
    ]), { className: 'kv' }));
  };
  more.addEventListener('click', () => load(cursor));

  const form = h('form', {
    class: 'filters',
    onsubmit: (e) => {
      e.preventDefault();
      shownPrefix = prefix.value;
      load(null);
    },
  }, h('div', {}, h('label', { for: 'kv-prefix' }, 'Key prefix'), prefix), h('button', { type: 'submit' }, 'List keys'));

  fill(main, dataTrail(params, 'kv'), h('h1', {}, `kv ${params.name}`), form, results, more);
  await load(null);
}
