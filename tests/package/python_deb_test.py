"""python3-korvix as apt would install it: the package and libkorvix0, unpacked
with dpkg-deb -x into a temporary root, give `import korvix` to Debian's
python3 from that root alone, with the module over the unpacked library.

    python_deb_test.py BUILD_DIR VERSION

Exits 77 (skipped, with the reason on one line) when dpkg-deb is missing or
`make package` has not built the packages; KORVIX_REQUIRE_PACKAGE=1 (CI, after
`make package`) turns that into a failure.
"""
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

BUILD, VERSION = Path(sys.argv[1]), sys.argv[2]
DIST = "usr/lib/python3/dist-packages"


def skip(reason):
    if os.environ.get("KORVIX_REQUIRE_PACKAGE") == "1":
        sys.exit("required, but " + reason)
    print("skipped: " + reason)
    sys.exit(77)


def deb(name):
    found = sorted(BUILD.glob("%s_%s_*.deb" % (name, VERSION)))
    if not found:
        skip("%s_%s not built (make package)" % (name, VERSION))
    return found[-1]


if not shutil.which("dpkg-deb"):
    skip("dpkg-deb not found")
module_deb, library_deb = deb("python3-korvix"), deb("libkorvix0")
ext = sysconfig.get_config_var("EXT_SUFFIX")
# The packages are older than what the build tree now holds: they would test
# an earlier build.
built = [p.stat().st_mtime for p in (BUILD / "python" / "deb").glob("_korvix*")]
if built and module_deb.stat().st_mtime < max(built):
    skip("%s is older than the module built since (make package)" % module_deb.name)

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def field(path, name):
    return subprocess.run(["dpkg-deb", "-f", str(path), name], check=True, capture_output=True,
                          text=True).stdout.strip()


depends = [d.strip() for d in field(module_deb, "Depends").split(",")]
check("libkorvix0 (= %s)" % VERSION in depends, "Depends names libkorvix0 (= %s): %s" % (VERSION, depends))
minor = "%d.%d" % sys.version_info[:2]
check("python3 (>= %s~)" % minor in depends, "Depends names python3 (>= %s~): %s" % (minor, depends))
check(field(module_deb, "Package") == "python3-korvix", "package name")

code = r"""
import io, os, sys, zipfile
root = sys.argv[1]
import korvix
assert korvix.__file__.startswith(root), korvix.__file__
assert korvix.__version__ == sys.argv[2], korvix.__version__
import importlib.metadata
assert importlib.metadata.version("korvix") == sys.argv[2]
libraries = {line.split()[-1] for line in open("/proc/self/maps") if "libkorvix.so" in line}
assert libraries and all(p.startswith(root) for p in libraries), libraries
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w") as z:
    z.writestr(zipfile.ZipInfo("mimetype"), b"application/hwp+zip")
    z.writestr("Contents/section0.xml",
               '<hs:sec xmlns:hs="http://www.hancom.co.kr/hwpml/2011/section"'
               ' xmlns:hp="http://www.hancom.co.kr/hwpml/2011/paragraph">'
               '<hp:p><hp:run><hp:t>\ud55c\uae00 text</hp:t></hp:run></hp:p></hs:sec>'.encode())
assert korvix.extract(buffer.getvalue()) == ("hwpx", "\ud55c\uae00 text"), korvix.extract(buffer.getvalue())
try:
    korvix.extract_text(b"x" * 64)
    raise AssertionError("no error for a non-document")
except korvix.Error as e:
    assert str(e) == "Bad File", str(e)
print("imported", korvix.__file__)
"""

with tempfile.TemporaryDirectory() as tmp:
    root = Path(tmp) / "root"
    for package in (library_deb, module_deb):
        subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    extension = root / DIST / "korvix" / ("_korvix" + ext)
    check(extension.is_file(), "the package holds %s" % extension.relative_to(root))
    check((root / "usr/share/doc/python3-korvix/LICENSE").is_file(), "the package holds its licence")
    libdirs = sorted({str(p.parent) for p in root.rglob("libkorvix.so.0")})
    check(bool(libdirs), "libkorvix0 holds libkorvix.so.0")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(PYTHONPATH=str(root / DIST), LD_LIBRARY_PATH=":".join(libdirs), PYTHONNOUSERSITE="1",
               PYTHONDONTWRITEBYTECODE="1")
    # -s and a neutral folder: no user site, nor a korvix in the current folder.
    r = subprocess.run([sys.executable, "-s", "-c", code, str(root), VERSION], cwd=tmp, env=env,
                       capture_output=True, text=True)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    check(r.returncode == 0, "import korvix from the unpacked packages")

if failures:
    sys.exit("%d check(s) failed" % len(failures))
print("python3-korvix %s: unpacked and imported" % VERSION)
