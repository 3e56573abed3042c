// The worker both sides of the runtime benchmark serve: a trivial answer, and a stream whose
// first part is written at once and its second a little later.
export default {
  fetch(request) {
    if (new URL(request.url).pathname === '/stream') {
      let sent = 0;
      return new Response(new ReadableStream({
        async pull(controller) {
          if (sent++ === 0) return controller.enqueue(new TextEncoder().encode('first\n'));
          await new Promise((resolve) => setTimeout(resolve, 50));
          controller.enqueue(new TextEncoder().encode('second\n'));
          controller.close();
        },
      }), { headers: { 'content-type': 'text/plain' } });
    }
    return new Response('Hello\n', { headers: { 'content-type': 'text/plain' } });
  },
};
