// A database: its tables with row counts, rows a page at a time, and a query box. The server runs
// queries on a read-only connection and refuses any statement that would write. Long text shows
// by its first bytes and its size, and a BLOB by its first 64 bytes; one cell comes whole on demand.
import { apiPath, getJson, postJson } from '../api.js';
import { emptyNote, fill, h, problem, table } from '../dom.js';
import { valueText } from '../format.js';
import { valueView } from '../value_view.js';
import { ExactNumber } from '../exact_json.js';
import { dataTrail } from './data.js';

const PAGE = 50;

// A BLOB as the server lists it: its first bytes as an SQL literal, and its size past 64 bytes.
const BLOB_PREVIEW = /^X'[0-9A-F]*'(?: \(\d+ bytes\))?$/;

// `whole(row, column)` asks for one cell whole.
function cell(v, r, c, whole) {
  if (v === null) return h('span', { class: 'muted' }, 'NULL');
  const load = () => whole(r, c);
  if (v !== null && typeof v === 'object' && !(v instanceof ExactNumber) && typeof v.text === 'string') {
    return valueView({ preview: v.text, size: v.size, complete: false, loadWhole: load, fileName: 'cell' });
  }
  if (typeof v === 'string' && BLOB_PREVIEW.test(v) && v.includes(' bytes)')) {
    return h('div', { class: 'value-view' }, h('code', {}, v),
      valueView({ preview: null, size: Number(/\((\d+) bytes\)/.exec(v)[1]), complete: false, loadWhole: load, fileName: 'cell.bin' }));
  }
  return typeof v === 'string' ? v : valueText(v);
}

function resultTable(caption, columns, rows, whole) {
  return table(caption, columns, rows.map((row, r) => row.map((v, c) => cell(v, r, c, whole))), { className: 'rows' });
}

export async function renderDatabase(main, params, signal) {
  const base = apiPath('stacks', params.stack, 'environments', params.environment, 'databases', params.name);
  const tablesBox = h('div');
  const rowsBox = h('div', { 'aria-live': 'polite' });
  const queryBox = h('div', { 'aria-live': 'polite' });

  const showRows = async (name, offset) => {
    let out;
    try {
      out = await getJson(`${base}/tables/${encodeURIComponent(name)}`, { offset, limit: PAGE }, { signal });
    } catch (e) {
      if (e.name !== 'AbortError') fill(rowsBox, problem(e.message));
      return;
    }
    const last = Math.min(offset + out.rows.length, out.total);
    const pager = h('div', { class: 'pager' },
      h('button', { type: 'button', disabled: offset === 0, onclick: () => showRows(name, Math.max(0, offset - PAGE)) }, 'Previous'),
      h('span', {}, out.total ? `Rows ${offset + 1}–${last} of ${out.total}` : 'No rows'),
      h('button', { type: 'button', disabled: last >= out.total, onclick: () => showRows(name, offset + PAGE) }, 'Next'));
    fill(rowsBox, h('h2', {}, `Table ${name}`),
      out.rows.length
        ? resultTable(`Rows of ${name}`, out.columns, out.rows,
          (r, c) => getJson(`${base}/tables/${encodeURIComponent(name)}`, { offset: offset + r, column: c }, { signal }))
        : emptyNote('The table is empty.'), pager);
  };

  const sql = h('textarea', { id: 'query-sql', rows: '4', spellcheck: 'false', required: true }, 'SELECT name FROM sqlite_schema');
  const form = h('form', {
    class: 'query',
    onsubmit: async (e) => {
      e.preventDefault();
      fill(queryBox, h('p', { class: 'muted' }, 'Running…'));
      try {
        const ran = sql.value;
        const out = await postJson(`${base}/query`, { sql: ran }, { signal });
        // A cell asked for whole runs the statement again and answers that one cell.
        const whole = (row, column) => postJson(`${base}/query`, { sql: ran, row, column }, { signal });
        fill(queryBox,
          out.rows.length ? resultTable('Query result', out.columns, out.rows, whole) : emptyNote('The query returned no rows.'),
          out.truncated ? h('p', { class: 'muted' }, `Only the first ${out.rows.length} rows are shown.`) : null);
      } catch (err) {
        if (err.name !== 'AbortError') fill(queryBox, problem(err.message));
      }
    },
  },
  h('label', { for: 'query-sql' }, 'Read-only query'),
  h('p', { class: 'muted small', id: 'query-help' }, 'One SQL statement. Statements that would change the database are refused.'),
  sql,
  h('div', {}, h('button', { type: 'submit' }, 'Run query')));
  sql.setAttribute('aria-describedby', 'query-help');

  fill(main, dataTrail(params, 'database'), h('h1', {}, `database ${params.name}`), tablesBox, rowsBox,
    h('h2', {}, 'Query'), form, queryBox);

  const out = await getJson(`${base}/tables`, {}, { signal });
  if (out.tables.length === 0) {
    fill(tablesBox, emptyNote('No tables yet.'));
    return;
  }
  const buttons = out.tables.map((t) => h('button', {
    type: 'button',
    class: 'link',
    'aria-pressed': 'false',
    onclick: (e) => choose(t.name, e.currentTarget),
  }, t.name, h('span', { class: 'muted' }, ` ${t.rows} ${t.rows === 1 ? 'row' : 'rows'}`)));
  const choose = (name, button) => {
    for (const b of buttons) b.setAttribute('aria-pressed', String(b === button));
    return showRows(name, 0);
  };
  fill(tablesBox, h('h2', {}, 'Tables'), h('ul', { class: 'chips' }, buttons.map((b) => h('li', {}, b))));
  sql.value = `SELECT * FROM "${out.tables[0].name.replaceAll('"', '""')}" LIMIT 20`;
  await choose(out.tables[0].name, buttons[0]);
}
