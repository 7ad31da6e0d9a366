"""korvix-server as apt would install it: the package unpacked with dpkg-deb -x
holds the program, its systemd units and /etc/default/korvix-server; the
unpacked program serves, the service unit passes `systemd-analyze verify` and
sets the sandbox it promises, and the default file is a conffile.

    server_deb_test.py BUILD_DIR VERSION

Exits 77 (skipped, with the reason on one line) when dpkg-deb is missing or
`make package` has not built the package; KORVIX_REQUIRE_PACKAGE=1 turns that
into a failure.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

BUILD, VERSION = Path(sys.argv[1]), sys.argv[2]


def skip(reason):
    if os.environ.get("KORVIX_REQUIRE_PACKAGE") == "1":
        sys.exit("required, but " + reason)
    print("skipped: " + reason)
    sys.exit(77)


if not shutil.which("dpkg-deb"):
    skip("dpkg-deb not found")
found = sorted(BUILD.glob("korvix-server_%s_*.deb" % VERSION))
if not found:
    skip("korvix-server_%s not built (make package)" % VERSION)
deb = found[-1]
if deb.stat().st_mtime < (BUILD / "server" / "korvix-server").stat().st_mtime:
    skip("%s is older than the program built since (make package)" % deb.name)

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


with tempfile.TemporaryDirectory(prefix="korvix-server-deb-") as root:
    root = Path(root)
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    control = subprocess.run(["dpkg-deb", "-I", str(deb)], capture_output=True, text=True, check=True).stdout
    check("libmicrohttpd12" in control, "Depends names libmicrohttpd12")
    subprocess.run(["dpkg-deb", "-e", str(deb), str(root / "DEBIAN")], check=True)
    check((root / "DEBIAN" / "conffiles").read_text().split() == ["/etc/default/korvix-server"],
          "the default file is the conffile")

    program = root / "usr/bin/korvix-server"
    unit = root / "usr/lib/systemd/system/korvix-server.service"
    socket_unit = root / "usr/lib/systemd/system/korvix-server.socket"
    default = root / "etc/default/korvix-server"
    for path in (program, unit, socket_unit, default):
        check(path.is_file(), "%s in the package" % path.relative_to(root))
    if failures:
        sys.exit("\n".join(failures))

    text = unit.read_text()
    for line in ("DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                 "Restart=on-failure", "EnvironmentFile=-/etc/default/korvix-server",
                 "ExecStart=/usr/bin/korvix-server $KORVIX_SERVER_OPTS"):
        check(re.search("^" + re.escape(line) + "$", text, re.M), "the unit sets " + line)
    check(re.search(r'^KORVIX_SERVER_OPTS=".*"$', default.read_text(), re.M), "the default file sets KORVIX_SERVER_OPTS")
    if shutil.which("systemd-analyze"):
        local = root / "korvix-server.service"
        local.write_text(text.replace("/usr/bin/korvix-server", str(program)))
        verify = subprocess.run(["systemd-analyze", "verify", str(local)], capture_output=True, text=True)
        check(verify.returncode == 0, "systemd-analyze verify: " + verify.stderr.strip())

    # The unpacked program, with the default file's flags and a free port.
    flags = re.search(r'^KORVIX_SERVER_OPTS="(.*)"$', default.read_text(), re.M).group(1).split()
    flags = [f if f != "9998" else "0" for f in flags]
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([str(program), *flags], stderr=log)
    port = None
    for _ in range(200):
        log.seek(0)
        m = re.search(rb"listening on \S+:(\d+)", log.read())
        if m:
            port = int(m.group(1))
            break
        time.sleep(0.05)
    check(port is not None, "the unpacked program starts")
    if port:
        body = urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port).read()
        check(body == b"ok\n", "/healthz answers")
    proc.send_signal(signal.SIGTERM)
    check(proc.wait(30) == 0, "the program exits 0 on SIGTERM")

if failures:
    sys.exit("\n".join(failures))
print("korvix-server package: program, units and default file checked")
