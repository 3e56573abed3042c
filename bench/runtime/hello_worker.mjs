// The trivial worker both sides of the runtime benchmark serve.
export default {
  fetch() {
    return new Response('Hello\n', { headers: { 'content-type': 'text/plain' } });
  },
};
