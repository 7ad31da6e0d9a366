"""Every error answer: 422, 413, 404, 405 with Allow, 406, 503 with Retry-After,
401 for the bearer token and for protected documents on /v1 (422 on the Tika
paths)."""
import os
import signal
import socket
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import Server, korvix_text


@pytest.fixture(scope="module")
def server():
    s = Server("--max-body-size", "64K", "--max-in-flight", "2")
    yield s
    assert s.stop() == 0


def test_unreadable_documents(server, docs):
    body = docs["not-a-document.bin"].read_bytes()
    _, _, message = korvix_text(docs["not-a-document.bin"])
    for endpoint in ("/tika", "/tika/text", "/rmeta", "/meta"):
        r = requests.put(server.url + endpoint, data=body)
        assert (r.status_code, r.text) == (422, message), endpoint
        assert r.headers["Content-Type"].startswith("text/plain")
    native = requests.post(server.url + "/v1/extract", data=body)
    assert (native.status_code, native.json()) == (422, {"error": message})
    # Detection answers for any bytes.
    assert requests.put(server.url + "/detect/stream", data=body).text == "application/octet-stream"
    assert requests.put(server.url + "/detect/stream", data=b"").text == "application/octet-stream"


def test_bodies_too_large(server):
    big = b"\0" * (64 * 1024 + 1)
    announced = requests.put(server.url + "/tika", data=big)
    assert announced.status_code == 413
    chunked = requests.put(server.url + "/tika", data=iter([big[:40000], big[40000:]]))
    assert chunked.status_code == 413
    assert requests.post(server.url + "/v1/extract", files={"file": ("x", big)}).status_code == 413
    # A body of exactly the limit is taken.
    assert requests.put(server.url + "/detect/stream", data=big[:-1]).status_code == 200


def test_unknown_paths_and_methods(server):
    assert requests.get(server.url + "/nothing").status_code == 404
    assert requests.put(server.url + "/tika/nothing", data=b"x").status_code == 404
    cases = [
        ("GET", "/tika/text", "PUT"),
        ("DELETE", "/tika", "GET, HEAD, PUT"),
        ("PUT", "/healthz", "GET, HEAD"),
        ("GET", "/v1/extract", "POST"),
        ("PUT", "/v1/extract", "POST"),
    ]
    for method, path, allow in cases:
        r = requests.request(method, server.url + path, data=b"body")
        assert (r.status_code, r.headers.get("Allow")) == (405, allow), (method, path)


def test_headers_too_large(server):
    # The default room for headers is 32 KiB.
    r = requests.get(server.url + "/healthz", headers={"X-Large": "a" * 40000})
    assert r.status_code == 431
    assert requests.get(server.url + "/healthz", headers={"X-Large": "a" * 16000}).status_code == 200


def test_not_acceptable_and_bad_output(server, docs):
    body = docs["hwp3.hwp"].read_bytes()
    assert requests.put(server.url + "/tika", data=body, headers={"Accept": "image/*"}).status_code == 406
    assert requests.put(server.url + "/meta", data=body, headers={"Accept": "text/html"}).status_code == 406
    assert requests.post(server.url + "/v1/extract?to=docx", data=body).status_code == 400


def test_too_many_in_flight(server, docs):
    # Two uploads that never end hold the two places; the third is refused.
    held = []
    for _ in range(2):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(b"PUT /tika HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc")
        held.append(s)
    deadline = time.monotonic() + 10
    while server.metric("korvix_requests_in_flight") < 2 and time.monotonic() < deadline:
        time.sleep(0.02)
    r = requests.put(server.url + "/tika", data=docs["hwp3.hwp"].read_bytes())
    assert r.status_code == 503
    assert r.headers["Retry-After"] == "1"
    # The service endpoints are not held up.
    assert requests.get(server.url + "/healthz").status_code == 200
    for s in held:
        s.close()
    deadline = time.monotonic() + 10
    while server.metric("korvix_requests_in_flight") > 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert requests.put(server.url + "/tika", data=docs["hwp3.hwp"].read_bytes()).status_code == 200


def test_request_time_limit(docs):
    # One worker and a second per request: bombs queued behind each other run
    # out of time before (or while) they are read.
    s = Server("--workers", "1", "--request-timeout", "1", "--max-in-flight", "64")
    body = docs["bomb-hwp5-section.hwp"].read_bytes()
    with ThreadPoolExecutor(24) as pool:
        answers = list(pool.map(lambda _: requests.put(s.url + "/tika", data=body), range(24)))
    statuses = {(r.status_code, r.text) for r in answers}
    assert (503, "Request took too long") in statuses
    assert statuses <= {(503, "Request took too long"), (422, korvix_text(docs["bomb-hwp5-section.hwp"])[2])}
    assert all(r.headers.get("Retry-After") == "1" for r in answers if r.status_code == 503)
    assert s.stop() == 0


def test_protected_documents(server, docs):
    body = docs["protected.hwpx"].read_bytes()
    cases = [
        ({}, 401, 422, "Cannot work with protected file."),
        ({"Password": "wrong"}, 401, 422, "Wrong password"),
    ]
    for headers, native_status, tika_status, message in cases:
        native = requests.post(server.url + "/v1/extract", data=body, headers=headers)
        assert (native.status_code, native.json()) == (native_status, {"error": message})
        tika = requests.put(server.url + "/tika", data=body, headers=headers)
        assert (tika.status_code, tika.text) == (tika_status, message)
    good = {"Password": "secret-42"}
    assert requests.put(server.url + "/tika", data=body, headers=good).text == "locked text\n"
    assert requests.post(server.url + "/v1/extract", data=body, headers=good).text == "locked text"
    assert "secret-42" not in server.log()


def test_bearer_token(docs):
    with tempfile.NamedTemporaryFile("w", delete=False) as f:
        f.write("first-token-1234\n")
    try:
        s = Server("--token-file", f.name)
        body = docs["hwp3.hwp"].read_bytes()
        url = s.url + "/tika"
        missing = requests.put(url, data=body)
        assert missing.status_code == 401
        assert missing.headers["WWW-Authenticate"].startswith("Bearer")
        for value in ("Bearer wrong", "Bearer first-token-123", "Basic Zmlyc3QtdG9rZW4tMTIzNA==", "first-token-1234"):
            assert requests.put(url, data=body, headers={"Authorization": value}).status_code == 401, value
        assert requests.put(url, data=body, headers={"Authorization": "Bearer first-token-1234"}).status_code == 200
        # Every endpoint but /healthz asks for it.
        assert requests.get(s.url + "/healthz").status_code == 200
        for path in ("/metrics", "/readyz", "/version", "/nothing"):
            assert requests.get(s.url + path).status_code == 401, path

        # SIGHUP reads the file again; a file that cannot be read keeps the token.
        with open(f.name, "w") as out:
            out.write("second-token\n")
        s.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        auth = {"Authorization": "Bearer second-token"}
        while requests.get(s.url + "/version", headers=auth).status_code != 200:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert requests.get(s.url + "/version", headers={"Authorization": "Bearer first-token-1234"}).status_code == 401
        os.unlink(f.name)
        s.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while "not read again" not in s.log():
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert requests.get(s.url + "/version", headers=auth).status_code == 200
        log = s.log()
        assert "first-token" not in log and "second-token" not in log
        assert s.stop() == 0
    finally:
        if os.path.exists(f.name):
            os.unlink(f.name)
