// Characters that change how text reads without showing themselves: bidirectional controls (a
// right-to-left override turns "gnp.exe" into what looks like "exe.png"), zero-width and other
// format characters, and control characters. Everything that shows worker or user text puts
// each of them on the page as a visible mark naming its code point, in place of the character.

// Format characters (Cf: bidi controls, zero-width ones, tags, the byte order mark, the soft
// hyphen), control characters but tab and line feed, and the line and paragraph separators.
const HIDDEN = /[\p{Cf}\u0000-\u0008\u000b-\u001f\u007f-\u009f\u2028\u2029]/gu;

const NAMES = {
  0x061c: 'arabic letter mark', 0x200b: 'zero width space', 0x200c: 'zero width non-joiner',
  0x200d: 'zero width joiner', 0x200e: 'left-to-right mark', 0x200f: 'right-to-left mark',
  0x202a: 'left-to-right embedding', 0x202b: 'right-to-left embedding', 0x202c: 'pop directional formatting',
  0x202d: 'left-to-right override', 0x202e: 'right-to-left override', 0x2066: 'left-to-right isolate',
  0x2067: 'right-to-left isolate', 0x2068: 'first strong isolate', 0x2069: 'pop directional isolate',
  0xfeff: 'zero width no-break space', 0x00ad: 'soft hyphen', 0x001b: 'escape',
};

export function codePointLabel(ch) {
  return `U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;
}

// The text with each hidden character written as ⟨U+XXXX⟩: for places that hold only text
// (attributes, options, the title).
export function visibleString(text) {
  return String(text).replace(HIDDEN, (ch) => `⟨${codePointLabel(ch)}⟩`);
}

// The text as nodes: plain runs as text nodes, each hidden character as a marked span.
export function visibleNodes(text) {
  const s = String(text);
  // search, not test: a global expression's test moves its lastIndex, where matchAll would start.
  if (s.search(HIDDEN) < 0) return [document.createTextNode(s)];
  const out = [];
  let last = 0;
  for (const m of s.matchAll(HIDDEN)) {
    if (m.index > last) out.push(document.createTextNode(s.slice(last, m.index)));
    const mark = document.createElement('span');
    mark.className = 'hidden-char';
    const label = codePointLabel(m[0]);
    mark.title = NAMES[m[0].codePointAt(0)] ?? 'invisible character';
    mark.textContent = `⟨${label}⟩`;
    out.push(mark);
    last = m.index + m[0].length;
  }
  if (last < s.length) out.push(document.createTextNode(s.slice(last)));
  return out;
}
