#!/usr/bin/python3
"""A timestamping authority for the signing tests: RFC 3161 over HTTP on
127.0.0.1 only, each reply made by `openssl ts -reply`.

  tsa.py DIR CONFIG LIFETIME
  tsa.py --silent DIR LIFETIME

Listens on a free port and writes it to DIR/port; answers POSTs of a
timestamp query with OpenSSL's reply (CONFIG's [tsa] section names the
signer, its key and chain); ends by itself after LIFETIME seconds. With
--silent it accepts every connection and never reads or answers: a server
that hangs its clients.
"""

import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def write_port(folder, port):
    port_file = os.path.join(folder, "port")
    with open(port_file + ".new", "w") as f:
        f.write("%d\n" % port)
    os.rename(port_file + ".new", port_file)


def silent(folder, lifetime):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    write_port(folder, listener.getsockname()[1])
    held = []
    listener.settimeout(0.2)
    end = time.monotonic() + lifetime
    while time.monotonic() < end:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        held.append(connection)
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--silent":
        return silent(argv[2], float(argv[3]))
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    folder, config, lifetime = argv[1], argv[2], float(argv[3])

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            query = self.rfile.read(length)
            with tempfile.TemporaryDirectory(dir=folder) as work:
                qfile = os.path.join(work, "q.tsq")
                rfile = os.path.join(work, "r.tsr")
                with open(qfile, "wb") as f:
                    f.write(query)
                done = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", config,
                     "-queryfile", qfile, "-out", rfile],
                    capture_output=True)
                if done.returncode != 0:
                    self.send_error(500, done.stderr.decode("latin-1")[:200])
                    return
                with open(rfile, "rb") as f:
                    reply = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    write_port(folder, server.server_address[1])
    stop = threading.Timer(lifetime, server.shutdown)
    stop.daemon = True
    stop.start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
