"""How the test emulators serve: the first line on standard output names the
address listened on (a --port of 0 picks a free one), then requests are
served, each on a thread of its own, until the process is interrupted."""

from http.server import ThreadingHTTPServer


def serve(handler, host, port, name, tls_context=None):
    server = ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    if tls_context is not None:
        server.socket = tls_context.wrap_socket(server.socket, server_side=True)
    host, port = server.server_address[:2]
    print("%s listening on %s:%d" % (name, host, port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
