"""korvix-server under test: servers started on free ports, the documents the
fixture program makes, the corpus, and korvix-text's answers to compare with."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
import requests

SERVER = os.environ.get("KORVIX_SERVER", "")
KORVIX_TEXT = os.environ.get("KORVIX_TEXT", "")
FIXTURES = os.environ.get("KORVIX_SERVER_FIXTURES", "")
CORPUS = Path(os.environ.get("KORVIX_CORPUS_DIR", "") or "/nonexistent")
CORPUS_FOLDERS = ("hwp3", "hwp5", "hwpx", "hwpml", "broken", "cfb")

MEDIA_TYPES = {
    "hwp3": "application/x-hwp",
    "hwp5": "application/x-hwp-v5",
    "hwpx": "application/hwp+zip",
    "hwpml": "application/x-hwpml",
}


class Server:
    """A korvix-server process; its standard error is kept in a file."""

    def __init__(self, *args, env=None, pass_fds=(), command=None):
        self.log_file = tempfile.NamedTemporaryFile(prefix="korvix-server-", suffix=".log", delete=False)
        cmd = command or [SERVER, "--port", "0", *args]
        self.proc = subprocess.Popen(cmd, stderr=self.log_file, stdout=subprocess.DEVNULL,
                                     env=env, pass_fds=pass_fds)
        deadline = time.monotonic() + 20
        while True:
            found = re.search(r"listening on (\S+):(\d+)", self.log())
            if found:
                self.host = found.group(1).strip("[]")
                self.port = int(found.group(2))
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("korvix-server did not start:\n" + self.log())
            time.sleep(0.02)
        self.url = "http://127.0.0.1:%d" % self.port

    def log(self):
        return Path(self.log_file.name).read_text("utf-8", "replace")

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def quiet_fds(self):
        """Descriptors once the last connection has been closed (the fewest of
        a few readings)."""
        readings = []
        for _ in range(6):
            readings.append(self.fds())
            time.sleep(0.05)
        return min(readings)

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def rss_kib(self):
        for line in Path("/proc/%d/status" % self.proc.pid).read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def metric(self, name):
        """The sum of a metric's samples whose line starts with name."""
        text = requests.get(self.url + "/metrics", timeout=10).text
        total = 0.0
        for line in text.splitlines():
            if line.startswith(name) and not line.startswith("#"):
                total += float(line.rsplit(" ", 1)[1])
        return total

    def settle(self, connections=0, timeout=10):
        """Waits until the server holds at most this many connections besides
        the one asking."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.metric("korvix_connections ") <= connections + 1:
                return
            time.sleep(0.05)
        raise AssertionError("connections stay open")

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Stops the server; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        finally:
            os.unlink(self.log_file.name)


@pytest.fixture(scope="session")
def docs():
    """The repository-made documents, by file name."""
    folder = Path(tempfile.mkdtemp(prefix="korvix-server-docs-"))
    subprocess.run([FIXTURES, str(folder)], check=True)
    yield {p.name: p for p in folder.iterdir()}
    for p in folder.iterdir():
        p.unlink()
    folder.rmdir()


def corpus_documents():
    if not CORPUS.is_dir():
        return []
    found = []
    for folder in CORPUS_FOLDERS:
        for path in sorted((CORPUS / folder).glob("*")):
            name = path.name
            if ".expected" in name or ".streams" in name or name.endswith((".tsv", ".md", ".json")):
                continue
            if path.is_file():
                found.append(path)
    return found


def korvix_text(path, *args):
    """(0, stdout bytes, None) or (status, stdout, message) of korvix-text."""
    r = subprocess.run([KORVIX_TEXT, *args, str(path)], capture_output=True)
    if r.returncode == 0:
        return 0, r.stdout, None
    prefix = "korvix-text: %s: " % path
    err = r.stderr.decode("utf-8", "replace")
    assert err.startswith(prefix), err
    return r.returncode, r.stdout, err[len(prefix):].rstrip("\n")


_outputs = {}


def korvix_text_output(path, to):
    """What `korvix-text --to TO FILE` writes (with --raw for text, which only
    the text output takes): (status, bytes); None while korvix-text has no
    such output."""
    if to not in _outputs:
        probe = subprocess.run([KORVIX_TEXT, "--to", to, "--help"], capture_output=True)
        _outputs[to] = probe.returncode == 0
    if not _outputs[to]:
        return None
    raw = ["--raw"] if to == "text" else []
    r = subprocess.run([KORVIX_TEXT, "--to", to, *raw, str(path)], capture_output=True)
    if b"not built yet" in r.stderr:
        _outputs[to] = False
        return None
    return r.returncode, r.stdout


def raw_request(port, data, timeout=10):
    """Sends bytes on a fresh connection and reads until the server closes it
    or the timeout passes; returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            pass
        return b"".join(chunks)
