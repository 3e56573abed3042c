// JSON as the server wrote it: a number whose text a JavaScript number would change
// (9007199254740993 becomes ...992, 1.10 becomes 1.1) is kept as an ExactNumber holding that text,
// so the page shows integers and every other number exactly as they came.

export class ExactNumber {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

// The reviver's third argument gives each value's source text where the browser supports it.
const SOURCE_TEXT = (() => {
  try {
    let seen = false;
    JSON.parse('1', (_k, v, context) => { seen = typeof context?.source === 'string'; return v; });
    return seen;
  } catch {
    return false;
  }
})();

function revive(_key, value, context) {
  if (typeof value === 'number' && context && context.source !== String(value)) return new ExactNumber(context.source);
  return value;
}

// Without source text: number tokens outside strings are taken from the text itself.
function parseByHand(text) {
  let i = 0;
  const ws = () => { while (i < text.length && ' \t\n\r'.includes(text[i])) i++; };
  const fail = () => { throw new SyntaxError(`bad JSON at ${i}`); };
  const value = () => {
    ws();
    const c = text[i];
    if (c === '{') {
      i++;
      const out = {};
      ws();
      if (text[i] === '}') { i++; return out; }
      for (;;) {
        ws();
        const k = value();
        if (typeof k !== 'string') fail();
        ws();
        if (text[i++] !== ':') fail();
        out[k] = value();
        ws();
        const sep = text[i++];
        if (sep === '}') return out;
        if (sep !== ',') fail();
      }
    }
    if (c === '[') {
      i++;
      const out = [];
      ws();
      if (text[i] === ']') { i++; return out; }
      for (;;) {
        out.push(value());
        ws();
        const sep = text[i++];
        if (sep === ']') return out;
        if (sep !== ',') fail();
      }
    }
    if (c === '"') {
      const start = i++;
      while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
      i++;
      return JSON.parse(text.slice(start, i));
    }
    const m = /^(?:-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null)/.exec(text.slice(i, i + 400));
    if (!m) fail();
    i += m[0].length;
    const v = JSON.parse(m[0]);
    return typeof v === 'number' && String(v) !== m[0] ? new ExactNumber(m[0]) : v;
  };
  const out = value();
  ws();
  if (i !== text.length) fail();
  return out;
}

export function parseExactJson(text) {
  return SOURCE_TEXT ? JSON.parse(text, revive) : parseByHand(text);
}
