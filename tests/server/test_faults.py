"""Faulty and hostile clients: slow ones, ones that leave mid-body or
mid-answer, wrong Content-Length, chunked bodies, decompression bombs and many
idle connections. The server keeps answering others, stays within its limits
and ends with the descriptors and threads it began with."""
import random
import resource
import socket
import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import Server, korvix_text, raw_request

IDLE = 2
REQUEST = 3


@pytest.fixture(scope="module")
def server(docs):
    s = Server("--idle-timeout", str(IDLE), "--max-in-flight", "64")
    # Every kind of request once, so that what the server creates on first
    # use exists before the baseline is taken.
    for name in ("hwp3.hwp", "hwp5.hwp", "hwpx.hwpx", "not-a-document.bin", "big.hwp"):
        requests.put(s.url + "/tika", data=docs[name].read_bytes())
    requests.get(s.url + "/metrics")
    s.settle()
    s.baseline = (s.quiet_fds(), s.threads())
    yield s
    assert s.stop() == 0


def header(path, length, extra=""):
    return ("PUT %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n%s\r\n" % (path, length, extra)).encode()


def test_slow_clients_do_not_hold_up_others(docs):
    server = Server("--idle-timeout", str(IDLE), "--request-timeout", str(REQUEST))
    body = docs["hwp3.hwp"].read_bytes()
    _, text, _ = korvix_text(docs["hwp3.hwp"])
    results = {}

    def trickle(name, head, rest, pause):
        """Sends head, then the rest a byte at a time."""
        with socket.create_connection(("127.0.0.1", server.port), timeout=REQUEST + 5) as s:
            start = time.monotonic()
            try:
                s.sendall(head)
                for i in range(len(rest)):
                    time.sleep(pause)
                    s.sendall(rest[i:i + 1])
                results[name] = (s.recv(65536), time.monotonic() - start)
            except OSError as e:
                results[name] = (e, time.monotonic() - start)

    # A byte a second: a short body finishes; one that would take longer than
    # the request's time is cut off at that time.
    threads = [
        threading.Thread(target=trickle, args=("quick", header("/detect/stream", 2), body[:2], 1.0)),
        threading.Thread(target=trickle, args=("slow", header("/detect/stream", 10), body[:10], 1.0)),
    ]
    for t in threads:
        t.start()
    # Meanwhile others are answered at once.
    with requests.Session() as session:
        while any(t.is_alive() for t in threads):
            start = time.monotonic()
            assert session.put(server.url + "/tika", data=body).content == text
            assert time.monotonic() - start < 2.0
            time.sleep(0.05)
    for t in threads:
        t.join()
    answer, _ = results["quick"]
    assert isinstance(answer, bytes) and answer.startswith(b"HTTP/1.1 200"), answer
    answer, seconds = results["slow"]
    # Cut off without an answer at the first byte past the request's time
    # (the client sees it a send or two later).
    assert answer == b"" or isinstance(answer, OSError), answer
    assert REQUEST - 0.5 <= seconds <= REQUEST + 3, seconds
    assert 'path="/detect/stream" status=408' in server.log()
    assert server.stop() == 0


def test_disconnects_mid_body_and_mid_answer(server, docs):
    big = docs["big.hwp"].read_bytes()
    for _ in range(8):
        # Mid-body: half a body, then gone.
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.sendall(header("/tika", len(big)) + big[: len(big) // 2])
        # Mid-answer: reads a little of a long answer, then resets.
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(header("/tika", len(big)) + big)
        assert s.recv(1000).startswith(b"HTTP/1.1 200")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    _, text, _ = korvix_text(docs["big.hwp"])
    assert requests.put(server.url + "/tika", data=big).content == text
    server.settle()


def test_wrong_content_length(server, docs):
    body = docs["hwp5.hwp"].read_bytes()
    # Longer than the body: the server waits for the rest, then gives up when
    # the connection has been idle for its idle time.
    start = time.monotonic()
    answer = raw_request(server.port, header("/tika", len(body) + 1000) + body, timeout=IDLE + 10)
    assert answer == b""
    assert IDLE - 0.5 <= time.monotonic() - start <= IDLE + 5
    # Shorter: the first bytes are the document (not one), what follows is no
    # request.
    answer = raw_request(server.port, header("/tika", 100) + body, timeout=5)
    assert answer.startswith(b"HTTP/1.1 422"), answer[:100]
    assert b"HTTP/1.1 400" in answer
    assert requests.put(server.url + "/tika", data=body).status_code == 200


def test_chunked_bodies(server, docs):
    body = docs["hwpx.hwpx"].read_bytes()
    _, text, _ = korvix_text(docs["hwpx.hwpx"])
    pieces = [body[i:i + 7] for i in range(0, len(body), 7)]
    assert requests.put(server.url + "/tika", data=iter(pieces)).content == text
    # By hand, with a chunk extension and a trailer.
    chunks = b"".join(b"%x;ext=1\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\nX-Trailer: y\r\n\r\n"
    request = b"PUT /tika HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks
    answer = raw_request(server.port, request)
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(text)
    # A chunk size that is no number.
    bad = b"PUT /tika HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"
    assert raw_request(server.port, bad).startswith(b"HTTP/1.1 400")


def test_hostile_requests(server, docs):
    body = docs["hwp3.hwp"].read_bytes()
    multipart = b"--x\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n"
    cases = [
        b"PUT /tika HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
        b"PUT /tika HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        b"PUT /tika HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nabcdefg",
        b"PUT /tika HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        b"PUT /tika HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
        b"POST /v1/extract HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data\r\nContent-Length: 3\r\n\r\nabc",
        b"POST /v1/extract HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=x\r\n"
        b"Content-Length: %d\r\n\r\n%sunterminated" % (len(multipart) + 12, multipart),
        b"POST /v1/extract?to=%00%ff HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
        b"GET /%00/../tika\x01 HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /healthz HTTP/1.0\r\n\r\n",
        b"GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n",
        b"PUT /detect/stream HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body) * 3,
        b"\r\n\r\n\r\n",
        b"PUT /tika HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nPassword: \xff\xfe\r\n"
        b"Accept: ;;;q=x,*/*;q=\r\n\r\nabcd",
    ]
    rng = random.Random(7)
    cases += [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))) for _ in range(30)]
    # All at once (each waits at most a second for the server to close).
    with ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda request: raw_request(server.port, request, timeout=1), cases))
    assert requests.get(server.url + "/healthz", timeout=5).status_code == 200
    # Pipelined requests are answered in order.
    answer = raw_request(server.port, cases[11] + b"GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert answer.count(b"application/x-hwp") == 3 and answer.endswith(b"Korvix " + answer.split(b"Korvix ")[-1])


def test_decompression_bombs(server, docs):
    bombs = [p for name, p in docs.items() if name.startswith("bomb-")]
    expected = {p: korvix_text(p)[2] for p in bombs}
    before = server.rss_kib()

    def send(path):
        r = requests.put(server.url + "/tika", data=path.read_bytes())
        return path, r.status_code, r.text

    with ThreadPoolExecutor(8) as pool:
        for path, status, message in pool.map(send, bombs * 2):
            assert (status, message) == (422, expected[path]), path
    # Each bomb stops at its bound (64 MiB decoded): far less than its 100 MiB.
    assert server.rss_kib() - before < 900 * 1024
    assert requests.get(server.url + "/healthz").status_code == 200


def test_many_idle_connections(docs):
    count = 2000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < count + 200:
        pytest.skip("the limit of open files (%d) is below %d connections" % (hard, count))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count + 200), hard))
    s = Server("--max-connections", str(count + 100))
    try:
        requests.put(s.url + "/tika", data=docs["hwp3.hwp"].read_bytes())
        threads = s.threads()
        fds = s.quiet_fds()
        idle = [socket.create_connection(("127.0.0.1", s.port)) for _ in range(count)]
        deadline = time.monotonic() + 20
        while s.metric("korvix_connections ") < count and time.monotonic() < deadline:
            time.sleep(0.05)
        assert s.metric("korvix_connections ") >= count
        # No thread per connection; others are still answered.
        assert s.threads() == threads
        assert s.fds() >= fds + count
        _, text, _ = korvix_text(docs["hwp5.hwp"])
        assert requests.put(s.url + "/tika", data=docs["hwp5.hwp"].read_bytes()).content == text
        for c in idle:
            c.close()
        s.settle()
        deadline = time.monotonic() + 5
        while s.fds() != fds and time.monotonic() < deadline:
            time.sleep(0.05)
        assert s.fds() == fds
    finally:
        assert s.stop() == 0


def test_no_descriptor_or_thread_left(server):
    server.settle()
    deadline = time.monotonic() + 5
    while (server.fds(), server.threads()) != server.baseline and time.monotonic() < deadline:
        time.sleep(0.05)
    assert (server.fds(), server.threads()) == server.baseline
    assert server.metric("korvix_requests_in_flight") == 0
