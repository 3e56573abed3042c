// The worker that the runtime benchmark restarts: it answers with a mark of the process that
// runs it, and `/exit` ends that process, so that vmr-local starts a new one for the next request.
const processMark = `${Date.now()}-${Math.random()}`;
export default {
  fetch(request) {
    if (new URL(request.url).pathname === '/exit') process.exit(0);
    return new Response(processMark, { headers: { 'content-type': 'text/plain' } });
  },
};
