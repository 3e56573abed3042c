// How times, sizes and values read on the page.
import { ExactNumber } from './exact_json.js';

const pad = (n) => String(n).padStart(2, '0');

// An RFC 3339 time in the browser's own time zone: "2026-12-14 15:37:35".
export function formatTime(text) {
  if (!text) return '—';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// Only the clock time, for output lines and events of today.
export function formatClock(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text ?? '');
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// "3 s", "2 min 5 s", "1 h 4 min" between two RFC 3339 times; empty when one is missing.
export function formatDuration(from, to) {
  if (!from || !to) return '';
  let s = Math.max(0, Math.round((new Date(to) - new Date(from)) / 1000));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  s %= 60;
  if (m < 60) return s ? `${m} min ${s} s` : `${m} min`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

export function formatSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n)) return String(bytes);
  if (n < 1024) return `${n} ${n === 1 ? 'byte' : 'bytes'}`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

export function shortSha(sha) {
  return sha ? String(sha).slice(0, 10) : '—';
}

// A stored value as text: text as it is, anything else as JSON, with its numbers as they came.
export function valueText(value) {
  if (value === null || value === undefined) return 'null';
  if (typeof value === 'string') return value;
  if (value instanceof ExactNumber) return value.text;
  if (typeof value === 'object' && Object.keys(value).length === 1 && 'blob' in value) {
    return `(blob, ${formatSize(value.blob)})`;
  }
  return jsonText(value);
}

// JSON text of a value read by exact_json.js: exact numbers written as they came.
export function jsonText(value) {
  if (value instanceof ExactNumber) return value.text;
  if (Array.isArray(value)) return `[${value.map(jsonText).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    return `{${Object.entries(value).map(([k, v]) => `${JSON.stringify(k)}:${jsonText(v)}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}
