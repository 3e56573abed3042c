// Keeps a view up to date by asking again at a fixed pace until the view goes away. A hidden tab
// is asked less often; an error is shown and the asking goes on, so the view recovers when
// vmr-local is back.

// Calls `step()` now and then every `everyMs` (a number, or a function giving it) until `signal` aborts or `step` returns false.
// `onError(error)` gets each failure (null once a step succeeds again).
export function keepFresh(step, everyMs, signal, onError = () => {}) {
  let timer = null;
  const run = async () => {
    if (signal.aborted) return;
    let again = true;
    try {
      again = (await step()) !== false;
      onError(null);
    } catch (e) {
      if (signal.aborted || e.name === 'AbortError') return;
      onError(e);
    }
    if (!again || signal.aborted) return;
    const pace = typeof everyMs === 'function' ? everyMs() : everyMs;
    timer = setTimeout(run, document.hidden ? Math.max(pace, 5000) : pace);
  };
  signal.addEventListener('abort', () => clearTimeout(timer), { once: true });
  run();
}
