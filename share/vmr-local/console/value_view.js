// A stored value where a list shows many: its first bytes and its size, with the whole value on
// demand, shown on the page or saved as a file. Lists never carry whole values, so a page of
// large values stays small and quick to draw.
import { h } from './dom.js';
import { formatSize } from './format.js';
import { visibleNodes } from './visible.js';

// The bytes of an answer of one whole value: {"size", "text"} or {"size", "base64"}.
function bytesOf(whole) {
  if (typeof whole.text === 'string') return new TextEncoder().encode(whole.text);
  const raw = atob(whole.base64 ?? '');
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

function save(whole, fileName) {
  const url = URL.createObjectURL(new Blob([bytesOf(whole)], { type: 'application/octet-stream' }));
  // Made by hand: dom.js gives links only to the console's routes and web addresses.
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// `preview`: the text shown (null for bytes that are not text); `size`: the whole value's length
// in bytes; `complete`: whether the preview is all of it; `loadWhole()` resolves with the whole
// value; `fileName` names a saved copy.
export function valueView({ preview, size, complete, loadWhole, fileName = 'value' }) {
  const text = h('pre', { class: 'value' }, preview ?? h('span', { class: 'muted' }, `(${formatSize(size)}, not text)`));
  if (complete) return text;
  const note = h('span', { class: 'muted small' },
    preview === null ? '' : `First ${formatSize(new TextEncoder().encode(preview).length)} of ${formatSize(size)}. `);
  const status = h('span', { class: 'muted small', 'aria-live': 'polite' });
  let whole = null;
  const get = async () => {
    whole ??= await loadWhole();
    return whole;
  };
  const act = (label, fn) => h('button', {
    type: 'button',
    class: 'link',
    onclick: async (e) => {
      const button = e.currentTarget;
      button.disabled = true;
      status.textContent = 'Loading…';
      try {
        await fn(await get());
        status.textContent = '';
      } catch (err) {
        status.textContent = err.message;
      } finally {
        button.disabled = false;
      }
    },
  }, label);
  const show = preview === null ? null : act('Show all', (w) => {
    text.replaceChildren(...(typeof w.text === 'string' ? visibleNodes(w.text) : [`(${formatSize(w.size)}, not text)`]));
    text.classList.add('whole');
    show.remove();
    note.textContent = `All ${formatSize(w.size)}. `;
  });
  const download = act('Download', (w) => save(w, fileName));
  return h('div', { class: 'value-view' }, text, h('div', { class: 'value-more' }, note, show, ' ', download, ' ', status));
}
