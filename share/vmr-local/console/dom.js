// Builds the page out of elements. Strings always become text nodes, never markup: names, keys,
// values and output lines come from workers and users, and must show as what they are, with
// invisible characters made visible (visible.js).
import { visibleNodes, visibleString } from './visible.js';

// h('a', {href: '#/'}, 'Overview') -> <a href="#/">Overview</a>. Props starting with "on" add
// event listeners; null, undefined and false props are left out; children may be strings,
// numbers, nodes, arrays of them, or null.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2), value);
    } else if (name === 'class') {
      el.className = value;
    } else if (name === 'href') {
      el.setAttribute('href', safeHref(value));
    } else if (name === 'title' || name === 'data-label') {
      // Both are shown to the reader (as a tooltip, or before a cell on a narrow screen).
      el.setAttribute(name, visibleString(value));
    } else {
      el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    if (child instanceof Node) el.append(child);
    else el.append(...visibleNodes(child));
  }
  return el;
}

// Replaces what `el` holds.
export function fill(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

// Links go to the console's own routes or to plain web addresses; anything else (javascript:,
// data:) becomes a dead link.
export function safeHref(value) {
  const text = String(value);
  if (text.startsWith('#') || text.startsWith('/')) return text.startsWith('//') ? '#' : text;
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '#';
  } catch {
    return '#';
  }
}

// A console route made of path segments, each percent-encoded: '#/data/demo/production'.
export function route(...segments) {
  return '#/' + segments.map((s) => encodeURIComponent(String(s))).join('/');
}

// A table with a caption and column headers; `rows` are arrays of cells (strings or nodes). On a
// narrow screen the style sheet lays each row out as a block, every cell under its column's name
// (data-label); the roles keep it a table for screen readers whatever its display.
export function table(caption, headers, rows, { className = '' } = {}) {
  return h('div', { class: `table-wrap ${className}`.trim() },
    h('table', { role: 'table' },
      h('caption', {}, caption),
      h('thead', { role: 'rowgroup' }, h('tr', { role: 'row' }, headers.map((t) => h('th', { scope: 'col', role: 'columnheader' }, t)))),
      h('tbody', { role: 'rowgroup' }, rows.map((cells) => h('tr', { role: 'row' },
        // One element per cell: on a narrow screen the cell is a grid of its label and its body.
        cells.map((c, i) => h('td', { role: 'cell', 'data-label': headers[i] ?? '' }, h('div', { class: 'cell-body' }, c))))))));
}

export function statusBadge(status) {
  return h('span', { class: `badge status-${String(status).replace(/[^a-z_]/g, '')}` }, status);
}

// A line saying what went wrong, announced to screen readers.
export function problem(text) {
  return h('p', { class: 'problem', role: 'alert' }, text);
}

export function emptyNote(text) {
  return h('p', { class: 'muted empty' }, text);
}
