// Colour and style sequences (SGR: ESC [ codes m) in worker output, drawn as styles. The
// sequences themselves never reach the page; any other escape stays in the text, where it shows
// as a visible mark like every control character. Styles are classes of the style sheet (no
// inline styles: the Content-Security-Policy forbids them).
import { visibleNodes } from './visible.js';

const SGR = /\x1b\[([0-9;]*)m/g;

function apply(state, codes) {
  const list = codes === '' ? [0] : codes.split(';').map((c) => (c === '' ? 0 : Number(c)));
  for (let i = 0; i < list.length; i++) {
    const n = list[i];
    if (n === 0) Object.assign(state, { fg: null, bg: null, bold: false, dim: false, italic: false, underline: false });
    else if (n === 1) state.bold = true;
    else if (n === 2) state.dim = true;
    else if (n === 3) state.italic = true;
    else if (n === 4) state.underline = true;
    else if (n === 22) state.bold = state.dim = false;
    else if (n === 23) state.italic = false;
    else if (n === 24) state.underline = false;
    else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) state.fg = n;
    else if (n === 39) state.fg = null;
    else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) state.bg = n;
    else if (n === 49) state.bg = null;
    // 256-colour and true-colour forms carry arguments: skipped, the text keeps its colour.
    else if ((n === 38 || n === 48) && list[i + 1] === 5) i += 2;
    else if ((n === 38 || n === 48) && list[i + 1] === 2) i += 4;
  }
}

function classes(state) {
  const out = [];
  if (state.fg !== null) out.push(`sgr-fg-${state.fg}`);
  if (state.bg !== null) out.push(`sgr-bg-${state.bg}`);
  if (state.bold) out.push('sgr-bold');
  if (state.dim) out.push('sgr-dim');
  if (state.italic) out.push('sgr-italic');
  if (state.underline) out.push('sgr-underline');
  return out.join(' ');
}

// The line's text as nodes: runs of styled text in spans, plain runs as text.
export function styledNodes(text) {
  const out = [];
  const state = { fg: null, bg: null, bold: false, dim: false, italic: false, underline: false };
  let last = 0;
  const run = (end) => {
    if (end <= last) return;
    const nodes = visibleNodes(text.slice(last, end));
    const cls = classes(state);
    if (!cls) return out.push(...nodes);
    const span = document.createElement('span');
    span.className = cls;
    span.append(...nodes);
    out.push(span);
  };
  for (const m of text.matchAll(SGR)) {
    run(m.index);
    apply(state, m[1]);
    last = m.index + m[0].length;
  }
  run(text.length);
  return out;
}

// The text without its style sequences: what a text filter matches.
export function plainText(text) {
  return text.replace(SGR, '');
}
