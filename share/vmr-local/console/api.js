// Talks to the console's JSON endpoints on the same origin. A 401 means the session has ended:
// the browser goes to the sign-in page. Answers are read with their numbers exact.
import { parseExactJson } from './exact_json.js';

export class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const BASE = '/console/api';

async function request(path, options) {
  let res;
  try {
    res = await fetch(BASE + path, { credentials: 'same-origin', cache: 'no-store', ...options });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, 'unreachable', 'vmr-local does not answer. Is it still running?');
  }
  if (res.status === 401) {
    location.assign('/login?error=expired');
    throw new ApiError(401, 'not_signed_in', 'Signed out.');
  }
  let body = null;
  try {
    body = parseExactJson(await res.text());
  } catch {
    throw new ApiError(res.status, 'bad_answer', `vmr-local answered HTTP ${res.status} without JSON.`);
  }
  if (!res.ok) {
    throw new ApiError(res.status, body?.code ?? 'http_error', body?.message ?? `HTTP ${res.status}`);
  }
  return body;
}

// `path` below /console/api; `query` an object of parameters (null and undefined left out).
export function getJson(path, query = {}, { signal } = {}) {
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== null && v !== undefined) params.set(k, String(v));
  const qs = params.toString();
  return request(qs ? `${path}?${qs}` : path, { signal });
}

export function postJson(path, body, { signal } = {}) {
  return request(path, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
}

// A path below /console/api made of segments, each percent-encoded.
export function apiPath(...segments) {
  return '/' + segments.map((s) => encodeURIComponent(String(s))).join('/');
}

// The address of a console endpoint for a link (downloads).
export function apiUrl(path, query = {}) {
  const params = new URLSearchParams(query).toString();
  return BASE + path + (params ? `?${params}` : '');
}
