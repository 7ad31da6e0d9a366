"""Holds N idle connections open on one korvix-server and shows that they cost
it no threads and little memory, and that it still answers.

    /usr/bin/python3 bench/server_idle.py SERVER [N]

SERVER is the korvix-server program (started here on a free port); N defaults
to 10,000. The limit of open files of this process is raised to its hard
limit first (the server raises its own).
"""
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def status(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def main():
    server = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 100
    if hard != resource.RLIM_INFINITY and hard < wanted:
        sys.exit("the hard limit of open files (%d) is below %d" % (hard, wanted))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))

    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([server, "--port", "0", "--max-connections", str(wanted)], stderr=log)
    port = None
    for _ in range(200):
        log.seek(0)
        found = re.search(rb"listening on \S+:(\d+)", log.read())
        if found:
            port = int(found.group(1))
            break
        time.sleep(0.05)
    if port is None:
        sys.exit("korvix-server did not start")
    url = "http://127.0.0.1:%d" % port
    urllib.request.urlopen(url + "/healthz").read()
    pid = proc.pid

    def show(label):
        print("%-28s threads %3d  descriptors %6d  RSS %7.1f MiB" % (
            label, len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)),
            status(pid, "VmRSS") / 1024))

    show("before:")
    start = time.monotonic()
    idle = []
    for _ in range(count):
        idle.append(socket.create_connection(("127.0.0.1", port)))
    # Each connection sends half a request line and stays silent.
    for s in idle:
        s.sendall(b"GET /heal")
    opened = time.monotonic() - start
    time.sleep(1)
    show("%d idle connections:" % count)
    start = time.monotonic()
    answer = urllib.request.urlopen(url + "/metrics").read().decode()
    took = time.monotonic() - start
    connections = re.search(r"^korvix_connections (\d+)", answer, re.M).group(1)
    print("opened in %.2f s; /metrics answered in %.1f ms, korvix_connections %s" % (opened, took * 1e3,
                                                                                  connections))
    for s in idle:
        s.close()
    time.sleep(1)
    show("after closing them:")
    proc.send_signal(signal.SIGTERM)
    print("exit status", proc.wait(60))


if __name__ == "__main__":
    main()
