#!/usr/bin/env python3
# Loopback HTTPS server for the updater tests: serves the files of a folder, plus routes that
# misbehave on purpose. Prints its port on the first line of standard output.
#   /<name>                 the file, or 404
#   /stall/...              reads the request and never answers
#   /short/<name>           announces the whole length, sends half, closes
#   /stallbody/<name>       announces the whole length, sends half, then nothing
#   /chunked/<name>         chunked transfer, no length announced
#   /redirect/<name>        302 to /<name>
#   /redirect-http/<name>   302 to the same file over plain http
import http.server
import os
import ssl
import sys
import time

root, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def simple(self, status, headers=(), body=b''):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split('?')[0].lstrip('/')
        mode, _, rest = path.partition('/')
        if mode == 'stall':
            time.sleep(3600)
            return
        if mode == 'redirect':
            return self.simple(302, [('Location', '/' + rest)])
        if mode == 'redirect-http':
            port = self.server.server_address[1]
            return self.simple(302, [('Location', 'http://127.0.0.1:%d/%s' % (port, rest))])
        if mode in ('short', 'stallbody', 'chunked'):
            name = rest
        else:
            mode, name = 'plain', path
        file = os.path.join(root, name)
        if '..' in name.split('/') or not os.path.isfile(file):
            return self.simple(404, [('Content-Type', 'text/plain')], b'not found')
        with open(file, 'rb') as f:
            data = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        if mode == 'chunked':
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            for i in range(0, len(data), 50000):
                chunk = data[i:i + 50000]
                self.wfile.write(b'%x\r\n' % len(chunk) + chunk + b'\r\n')
            self.wfile.write(b'0\r\n\r\n')
            return
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        if mode == 'plain':
            self.wfile.write(data)
            return
        self.wfile.write(data[:len(data) // 2])
        self.wfile.flush()
        if mode == 'short':
            self.close_connection = True
            return
        time.sleep(3600)


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that give up (time-outs, refused certificates) are part of the tests


server = Server(('127.0.0.1', 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
# The handshake happens in the connection's own thread, so a stalled client blocks nobody.
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
print(server.server_address[1], flush=True)
server.serve_forever()
