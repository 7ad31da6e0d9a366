#!/usr/bin/python3
"""Containers written by korvix-cfb, read back by independent readers.

usage: cfb_interop.py KORVIX_CFB CORPUS_DIR [--puts N]

Builds containers with `korvix-cfb new`/`put` (sizes around every edge, enough
data for DIFAT sectors, a seeded random sequence of puts checked against a
model), rewrites corpus containers, and requires that olefile and gsf read
every stream back with identical bytes and untouched streams unchanged. Also
checks that reading never changes a file and that a failed write leaves the
original alone. Then puts into seeded mutants of corpus containers (N, default
200): each is refused with the original unchanged, or the written stream reads
back and every other stream reads as before, through korvix-cfb and olefile
alike. Exits 77 (skipped) when olefile or gsf is missing.
"""
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

try:
    import olefile
except ImportError:
    print("olefile not installed")
    sys.exit(77)
if shutil.which("gsf") is None:
    print("gsf not installed")
    sys.exit(77)

TOOL = sys.argv[1]
CORPUS = sys.argv[2] if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else ""
PUTS = int(sys.argv[sys.argv.index("--puts") + 1]) if "--puts" in sys.argv else 200
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args, data=None):
    return subprocess.run([TOOL, *args], input=data, capture_output=True)


def put(path, name, data):
    r = run("put", path, name, data=data)
    if r.returncode != 0:
        raise RuntimeError("put %s %s: %s" % (path, name, r.stderr.decode(errors="replace")))


def pattern(size, seed):
    return random.Random(seed).randbytes(size)


def olefile_view(path):
    """{path: bytes} as olefile reads it."""
    with olefile.OleFileIO(path) as ole:
        return {"/".join(e): ole.openstream(e).read() for e in ole.listdir(streams=True, storages=False)}


def gsf_cat(path, name):
    r = subprocess.run(["gsf", "cat", path, name], capture_output=True)
    return r.stdout if r.returncode == 0 else None


def check_container(path, model, label, gsf_names=None):
    """Every stream of model reads back identically through olefile, gsf and korvix-cfb."""
    try:
        view = olefile_view(path)
    except Exception as e:  # olefile refusing the file is a failure here
        check(False, "%s: olefile cannot read: %s" % (label, e))
        return
    check(set(view) == set(model), "%s: olefile sees %d streams, model %d (%s)" % (
        label, len(view), len(model), sorted(set(view) ^ set(model))[:5]))
    for name, data in model.items():
        check(view.get(name) == data, "%s: olefile bytes of %r" % (label, name))
    for name in (model if gsf_names is None else gsf_names):
        check(gsf_cat(path, name) == model[name], "%s: gsf bytes of %r" % (label, name))
        r = run("cat", path, "/" + name)
        check(r.returncode == 0 and r.stdout == model[name], "%s: korvix-cfb cat of %r" % (label, name))


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def edge_sizes():
    sizes = {0, 1, 63, 64, 65, 4095, 4096, 4097}
    for k in (1, 2, 3, 8, 9):
        sizes |= {512 * k - 1, 512 * k, 512 * k + 1}
    return sorted(sizes)


def fresh_containers(tmp):
    path = os.path.join(tmp, "fresh.cfb")
    check(run("new", path).returncode == 0, "new")
    check_container(path, {}, "empty container")
    model = {}
    for i, size in enumerate(edge_sizes()):
        model["S%d" % size] = pattern(size, i)
        put(path, "S%d" % size, model["S%d" % size])
    check_container(path, model, "edge sizes")
    # More than 109 FAT sectors: the DIFAT gets sectors of its own.
    model["Big"] = pattern(9 * 1024 * 1024, 99)
    put(path, "Big", model["Big"])
    with olefile.OleFileIO(path) as ole:
        check(ole.num_difat_sectors >= 1, "DIFAT sectors after a 9 MiB stream")
    check_container(path, model, "with DIFAT", gsf_names=["Big", "S0", "S4095", "S4097"])
    # Replace in both directions: large by small, small by large, and empty.
    model["Big"], model["S63"], model["S4097"] = b"now small", pattern(70000, 5), b""
    for name in ("Big", "S63", "S4097"):
        put(path, name, model[name])
    check_container(path, model, "after replacing", gsf_names=["Big", "S63", "S4097", "S513"])


def random_puts(tmp):
    path = os.path.join(tmp, "random.cfb")
    run("new", path)
    rng = random.Random(4242)
    model = {}
    sizes = edge_sizes() + [20000, 65536]
    for step in range(300):
        name = "N%d" % rng.randrange(25)
        size = rng.choice(sizes) if rng.random() < 0.5 else rng.randrange(30000)
        model[name] = pattern(size, step + 1000)
        put(path, name, model[name])
        if step % 50 == 49:
            check_container(path, model, "random step %d" % step, gsf_names=[])
    check_container(path, model, "random final")


def unescape(name):
    return re.sub(rb"\\x([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]), name.encode()).decode()


def expected_streams(path):
    """The listing a container must give: NAME.streams-fulldir where it stands, else NAME.streams."""
    for suffix in (".streams-fulldir", ".streams"):
        if os.path.exists(path + suffix):
            return path + suffix
    return None


def corpus_files():
    files = []
    for sub, limit in (("cfb", None), ("hwp5", 25)):
        d = os.path.join(CORPUS, sub)
        if not os.path.isdir(d):
            continue
        names = sorted(f for f in os.listdir(d) if expected_streams(os.path.join(d, f)))
        files += [os.path.join(d, f) for f in names[:limit]]
    return files


def rewrite_corpus(tmp):
    files = corpus_files()
    if not files:
        print("corpus not present: rewriting skipped")
        return
    for original in files:
        label = os.path.basename(original)
        before = sha(original)
        # Reading never changes the file.
        for args in (("tree", original), ("ls", original)):
            run(*args)
        check(sha(original) == before, "%s: changed by reading" % label)
        with open(expected_streams(original), encoding="utf-8") as f:
            listed = [unescape(line.split("\t")[0]) for line in f if line.strip()]
        try:
            model = olefile_view(original)
            with olefile.OleFileIO(original) as ole:
                # An entry claiming more bytes than the file holds marks a
                # damaged container (poi__61300.bin shares its sectors with
                # the mini stream); its bytes may legitimately change.
                damaged = any(d is not None and d.size > os.path.getsize(original) for d in ole.direntries)
        except Exception:
            continue  # olefile cannot read the original: nothing to compare against
        if damaged:
            print("%s: damaged entry, rewriting skipped" % label)
            continue
        copy = os.path.join(tmp, "rewrite.bin")
        shutil.copyfile(original, copy)
        top = [n for n in listed if "/" not in n and n in model]
        if top:
            model[top[0]] = pattern(100, 7)
            put(copy, top[0], model[top[0]])
        model["KorvixAdded"] = pattern(5000, 8)
        put(copy, "KorvixAdded", model["KorvixAdded"])
        changed = ([top[0]] if top else []) + ["KorvixAdded"]
        check_container(copy, model, "rewritten " + label, gsf_names=changed)


def failed_write_leaves_original(tmp):
    path = os.path.join(tmp, "keep.cfb")
    run("new", path)
    put(path, "A", b"a")
    before = sha(path)
    r = run("put", path, "/NoSuchFolder/x", data=b"data")
    check(r.returncode == 1 and r.stderr.startswith(b"korvix-cfb: "), "put into a missing folder fails")
    check(sha(path) == before, "failed put leaves the original")
    check(sorted(os.listdir(tmp)).count("keep.cfb") == 1 and
          not [f for f in os.listdir(tmp) if f.startswith("keep.cfb.")], "no temporary file left")
    check(run("cat", path).returncode == 2, "usage error exits 2")
    check(run("frobnicate", path).returncode == 2, "unknown command exits 2")
    r = run("cat", path, "/Missing")
    check(r.returncode == 1 and b"Unable to open /Missing" in r.stderr, "cat of a missing stream")


def tree_rows(path):
    """korvix-cfb's view: {escaped path: (size, sha256)} of the streams it can read."""
    r = run("tree", path)
    rows = {}
    # Lines end at "\n" only: names may hold other characters Python splits lines at.
    for line in r.stdout.decode("utf-8", errors="replace").split("\n"):
        if not line:
            continue
        name, size, digest = line.rsplit("\t", 2)
        rows[name] = (int(size), digest)
    return rows


def escape(name):
    """A path as korvix-cfb tree shows it."""
    return "".join("\\x%02X" % ord(c) if ord(c) < 0x20 or c in "\x7f\\" else c for c in name)


def try_olefile_view(path):
    """olefile's view, names cut at their first zero unit as korvix reads them
    (olefile goes by the name length field, which damage may enlarge)."""
    try:
        with olefile.OleFileIO(path) as ole:
            return {"/".join(c.split("\0")[0] for c in e): ole.openstream(e).read()
                    for e in ole.listdir(streams=True, storages=False)}
    except Exception:
        return None


def damaged_puts(tmp):
    """Seeded damage, then a put: refused with the original unchanged, or good."""
    bases = [open(f, "rb").read() for f in corpus_files() if os.path.getsize(f) <= 512 * 1024]
    if not bases:
        print("corpus not present: damaged puts skipped")
        return
    rng = random.Random(1717)
    path = os.path.join(tmp, "damaged.bin")
    counts = {"refused": 0, "good": 0, "bad": 0}
    for case in range(PUTS):
        data = bytearray(rng.choice(bases))
        for _ in range(1 + rng.randrange(8)):
            span = min(len(data), 4096) if rng.random() < 0.5 else len(data)
            data[rng.randrange(span)] = 0xFF if rng.random() < 0.33 else rng.randrange(256)
        with open(path, "wb") as f:
            f.write(data)
        ours, theirs = tree_rows(path), try_olefile_view(path)
        top = sorted(n for n in ours if "/" not in n and "\\" not in n)
        name = top[0] if top and case % 2 else "KorvixPut"
        payload = pattern(rng.choice((100, 5000, 70000)), case)
        before = sha(path)
        r = run("put", path, "/" + name, data=payload)
        if r.returncode != 0:
            counts["refused"] += 1
            check(sha(path) == before, "damaged put %d: refused, original changed" % case)
            continue
        label = "damaged put %d (%s)" % (case, name)
        after = tree_rows(path)
        problems = []
        if after.get(name) != (len(payload), hashlib.sha256(payload).hexdigest()):
            problems.append("korvix-cfb: written stream does not read back")
        problems += ["korvix-cfb: %s changed" % n for n in ours if n != name and after.get(n) != ours[n]]
        view = try_olefile_view(path)
        if theirs is not None:
            # Streams both readers name alike: damage can make olefile (which
            # goes by the name length) and korvix (which goes by the first
            # zero unit) see one entry under two names.
            common = [n for n in theirs if escape(n) in ours]
            if view is None:
                problems.append("olefile reads it no longer")
            else:
                if (name in theirs or name not in ours) and view.get(name) != payload:
                    problems.append("olefile: written stream does not read back")
                problems += ["olefile: %s changed" % n for n in common if n != name and view.get(n) != theirs[n]]
        for p in problems:
            check(False, "%s: %s" % (label, p))
        counts["bad" if problems else "good"] += 1
    print("damaged puts: %d refused, %d good, %d bad" % (counts["refused"], counts["good"], counts["bad"]))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        fresh_containers(tmp)
        random_puts(tmp)
        failed_write_leaves_original(tmp)
        rewrite_corpus(tmp)
        damaged_puts(tmp)
    if failures:
        print("%d failures" % len(failures))
        sys.exit(1)
    print("all interop checks passed")


main()
