"""Servers on 127.0.0.1 for the remote readers' tests and benchmark: an HTTP
server of a folder that answers range requests, and an S3-compatible one.
Both bind a free port, serve from a thread and stop when their block ends."""

from __future__ import annotations

import contextlib
import email.utils
import http.server
import os
import re
import threading
from collections.abc import Iterator
from functools import partial

# Paths under this prefix need the header `Authorization: <token>`.
PRIVATE = "/private/"
# Paths under this one are served whole, whatever range is asked for.
WHOLE = "/whole/"


class RangeHandler(http.server.SimpleHTTPRequestHandler):
    """Files with ETag, Last-Modified and byte ranges (one range a request),
    sent with sendfile; folders as the stdlib lists them (links to follow)."""

    protocol_version = "HTTP/1.1"  # keep-alive: one connection serves many ranges
    token: str | None = None
    log: list[tuple[str, str, str | None]] | None = None  # (method, path, Range header) of each request

    def log_message(self, format: str, *args: object) -> None:
        pass

    def do_GET(self) -> None:
        self._serve(body=True)

    def do_HEAD(self) -> None:
        self._serve(body=False)

    def _serve(self, body: bool) -> None:
        if self.log is not None:
            self.log.append((self.command, self.path, self.headers.get("Range")))
        if self.path.startswith(PRIVATE) and self.headers.get("Authorization") != self.token:
            self.send_error(403)
            return
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            super().do_GET() if body else super().do_HEAD()
            return
        with open(path, "rb") as f:
            stat = os.fstat(f.fileno())
            size = stat.st_size
            begin, end = 0, size
            status = 200
            wanted = None if self.path.startswith(WHOLE) else self.headers.get("Range")
            if wanted is not None:
                match = re.fullmatch(r"bytes=(\d*)-(\d*)", wanted.strip())
                if match is None or match.groups() == ("", ""):
                    self.send_error(400, "unsupported range")
                    return
                first, last = match.groups()
                if first == "":
                    begin = max(0, size - int(last))
                else:
                    begin = int(first)
                    end = min(size, int(last) + 1) if last else size
                if begin >= size or begin >= end:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{size}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(end - begin))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", f'"{size:x}-{stat.st_mtime_ns:x}"')
            self.send_header("Last-Modified", email.utils.formatdate(stat.st_mtime, usegmt=True))
            if status == 206:
                self.send_header("Content-Range", f"bytes {begin}-{end - 1}/{size}")
            self.end_headers()
            if body and end > begin:
                self.wfile.flush()
                self.connection.sendfile(f, begin, end - begin)


@contextlib.contextmanager
def http_server(root: str | os.PathLike[str], token: str | None = None,
                log: list[tuple[str, str, str | None]] | None = None) -> Iterator[str]:
    """Serves `root` at the URL it yields (http://127.0.0.1:PORT); `log`
    collects the requests."""
    handler = type("Handler", (RangeHandler,), {"token": token, "log": log})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), partial(handler, directory=os.fspath(root)))
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(5)


@contextlib.contextmanager
def s3_server() -> Iterator[str]:
    """An S3-compatible server (moto's) at the endpoint URL it yields."""
    import logging

    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # a line per request otherwise
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        yield f"http://{host}:{port}"
    finally:
        server.stop()


def closed_port() -> int:
    """A loopback port that nothing listens on (bound, then released)."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])
