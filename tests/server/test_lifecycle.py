"""Starting and stopping: SIGTERM and SIGINT under load answer every accepted
request and exit 0, /readyz turns 503 while draining, the grace time bounds
the stop, and a socket passed by systemd is served."""
import signal
import socket
import threading
import time

import pytest
import requests

from conftest import SERVER, Server, korvix_text


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_under_load_answers_every_accepted_request(docs, sig):
    s = Server("--max-in-flight", "64")
    names = ("hwp3.hwp", "hwp5.hwp", "hwpx.hwpx", "big.hwp")
    bodies = {n: docs[n].read_bytes() for n in names}
    texts = {n: korvix_text(docs[n])[1] for n in names}
    answered = []
    refused = []
    failures = []
    give_up = time.monotonic() + 60

    def client(k):
        # Until the server is gone (a connect is refused).
        i = k
        while time.monotonic() < give_up:
            name = names[i % len(names)]
            i += 1
            try:
                # A fresh connection per request: after the stop a connect is
                # refused, and anything connected must be answered.
                r = requests.put(s.url + "/tika", data=bodies[name], headers={"Connection": "close"}, timeout=30)
            except requests.ConnectionError as e:
                if "Connection refused" in str(e):
                    refused.append(name)
                    return
                failures.append(repr(e))
                return
            if r.status_code != 200 or r.content != texts[name]:
                failures.append((name, r.status_code))
            answered.append(name)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(16)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    s.proc.send_signal(sig)
    status = s.proc.wait(30)
    for t in threads:
        t.join()
    log = s.log()
    assert status == 0, log
    assert not failures, failures
    assert len(answered) >= 16 and len(refused) == len(threads)
    assert "stopped" in log
    s.stop()


def test_readyz_while_draining(docs):
    s = Server("--grace", "10")
    # An upload under way keeps the server draining; a connection opened
    # before the stop asks /readyz.
    upload = socket.create_connection(("127.0.0.1", s.port))
    upload.sendall(b"PUT /tika HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc")
    session = requests.Session()
    assert session.get(s.url + "/readyz").status_code == 200
    time.sleep(0.2)
    s.proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 10
    while "stopping" not in s.log():
        assert time.monotonic() < deadline
        time.sleep(0.02)
    time.sleep(0.1)
    draining = session.get(s.url + "/readyz")
    assert draining.status_code == 503
    assert draining.headers["Connection"] == "close"
    assert s.proc.poll() is None
    # The upload ends: its answer comes, and the server exits.
    upload.sendall(b"\0" * (100000 - 3))
    assert upload.recv(65536).startswith(b"HTTP/1.1 422")
    upload.close()
    assert s.proc.wait(10) == 0
    s.stop()


def test_grace_time_bounds_the_stop():
    s = Server("--grace", "1")
    held = socket.create_connection(("127.0.0.1", s.port))
    held.sendall(b"PUT /tika HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc")
    time.sleep(0.2)
    start = time.monotonic()
    s.proc.send_signal(signal.SIGTERM)
    assert s.proc.wait(15) == 0
    assert time.monotonic() - start < 5
    assert "grace time over" in s.log()
    held.close()
    s.stop()


def test_socket_passed_by_systemd(docs):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    # bash becomes the server (exec), so $$ is the server's process id;
    # the socket is its descriptor 3.
    command = ["bash", "-c", 'exec 3<&%d; LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" --port 1' % listener.fileno(), SERVER]
    s = Server(command=command, pass_fds=(listener.fileno(),))
    listener.close()
    assert s.port == port
    _, text, _ = korvix_text(docs["hwp3.hwp"])
    assert requests.put(s.url + "/tika", data=docs["hwp3.hwp"].read_bytes()).content == text
    assert s.stop() == 0
