"""A stand-in for the release origin and the service on 127.0.0.1.

GET serves files below DIR; POST answers {"actions": []} and keeps the last request body in
DIR/../last-post.json. Prints "port N" once it listens.
"""
import functools
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(self.directory, os.pardir, "last-post.json"), "wb") as f:
            f.write(body)
        answer = b'{"actions": []}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


def main():
    handler = functools.partial(Handler, directory=sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(f"port {server.server_port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
