"""The Python module korvix: texts and errors as the command-line tool gives
them, bytes and paths alike, error kinds, compound-file writes read back by
olefile, failed writes leaving the original alone, threads."""
import hashlib
import io
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import textwrap
import zipfile
from concurrent.futures import ThreadPoolExecutor

import pytest

import korvix
from conftest import CORPUS, DOCUMENTS, KORVIX_CFB, KORVIX_TEXT, corpus_params, korvix_text, need_corpus


def outcome(source):
    """("text", TEXT) or ("error", TYPE NAME, MESSAGE) of extract_text."""
    try:
        return ("text", korvix.extract_text(source))
    except korvix.Error as e:
        return ("error", type(e).__name__, str(e))


def sha(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


# ---- Documents ----


@pytest.mark.parametrize("path", corpus_params())
def test_corpus_text_is_the_tools_text_from_paths_and_bytes(path, tool_results):
    text, message = tool_results[path]
    got = outcome(path)
    if message is None:
        assert got == ("text", text)
        assert korvix.extract(path) == (korvix.extract(path)[0], text)
        assert korvix.extract(path)[0] in ("hwp3", "hwp5", "hwpx", "hwpml")
    else:
        assert got[0] == "error" and got[2] == message
        if message == "Cannot work with protected file.":
            assert got[1] == "ProtectedFileError"
    data = path.read_bytes()
    for source in (data, bytearray(data), memoryview(data), str(path)):
        assert outcome(source) == got
    assert korvix.detect(data) == korvix.detect(path)


def parsed(source):
    """("model", DICT) or ("error", MESSAGE) of parse."""
    try:
        return ("model", korvix.parse(source))
    except korvix.Error as e:
        return ("error", str(e))


@pytest.fixture(scope="session")
def tool_models():
    """`korvix-text --to json` for every corpus document: ("model", DICT) or
    ("error", MESSAGE), the message being the aborted document's "error"."""
    need_corpus()
    if not KORVIX_TEXT:
        pytest.skip("KORVIX_TEXT not set")

    def model(path):
        document = json.loads(subprocess.run([KORVIX_TEXT, "--to", "json", str(path)], capture_output=True).stdout)
        return ("error", document["error"]) if "error" in document else ("model", document)

    with ThreadPoolExecutor(8) as pool:
        return dict(zip(DOCUMENTS, pool.map(model, DOCUMENTS)))


@pytest.mark.parametrize("path", corpus_params())
def test_parse_is_the_tools_json(path, tool_models):
    got = parsed(path)
    assert got == tool_models[path]
    if got[0] == "model":
        # The same keys in the same order as the JSON text.
        assert json.dumps(got[1]) == json.dumps(tool_models[path][1])
    assert parsed(path.read_bytes()) == got


def test_parse_arguments(tmp_path):
    with pytest.raises(FileNotFoundError):
        korvix.parse(tmp_path / "missing.hwp")
    with pytest.raises(TypeError):
        korvix.parse(42)
    with pytest.raises(korvix.Error, match="^Read Error$"):
        korvix.parse(b"short")
    for function in (korvix.to_markdown, korvix.to_html):
        with pytest.raises(FileNotFoundError):
            function(tmp_path / "missing.hwp")
    with pytest.raises(ValueError):
        korvix.to_markdown(b"short", tables="grid")
    with pytest.raises(ValueError):
        korvix.to_markdown(b"short", math="latex")


def test_detect_names_the_corpus_formats():
    need_corpus()
    # Compound files of other programs are no HWP 5.0 documents.
    expected = {"hwp3": "hwp3", "hwp5": "hwp5", "hwpx": "hwpx", "cfb": None}
    for path in DOCUMENTS:
        if path.parent.name in expected:
            assert korvix.detect(path) == expected[path.parent.name], path


def test_detect_names_the_format_by_content(tmp_path):
    def package(first, content=b"application/hwp+zip", method=zipfile.ZIP_STORED):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as z:
            z.writestr(zipfile.ZipInfo(first), content, compress_type=method)
            z.writestr("Contents/section0.xml", b"<sec/>")
        return buffer.getvalue()

    cases = [
        (package("mimetype"), "hwpx"),
        (package("mimetype", method=zipfile.ZIP_DEFLATED), "hwpx"),
        (package("mimetype", b"application/vnd.oasis.opendocument.text"), None),
        (package("Contents/header.xml"), None),
        (b"HWP Document File V3.00 \x1a\x01\x02\x03\x04\x05" + bytes(100), "hwp3"),
        (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(600), None),
        (b"", None),
        (b"PK\x03\x04", None),
        (b'<?xml version="1.0" encoding="UTF-8"?><HWPML Version="2.8"><BODY/></HWPML>', "hwpml"),
        ("\ufeff<HWPML><BODY/></HWPML>".encode("utf-16-le"), "hwpml"),
        (b'<?xml version="1.0"?><hwpml/>', None),
        (b"<!DOCTYPE html><html><body>x</body></html>", None),
    ]
    for data, want in cases:
        assert korvix.detect(data) == want, data[:40]
    if KORVIX_CFB:
        empty = tmp_path / "empty.cfb"
        subprocess.run([KORVIX_CFB, "new", str(empty)], check=True)
        assert korvix.detect(empty) is None


def test_error_kinds(tmp_path):
    missing = tmp_path / "missing.hwp"
    for source in (missing, str(missing)):
        with pytest.raises(FileNotFoundError) as e:
            korvix.extract_text(source)
        assert e.value.filename == str(missing)
    with pytest.raises(FileNotFoundError):
        korvix.detect(str(missing))
    # A bytes path reaches the function through os.PathLike (os.scandir(b"...")).
    (tmp_path / "d").mkdir()
    (tmp_path / "junk.hwp").write_bytes(b"x" * 40)
    entries = {e.name: e for e in os.scandir(os.fsencode(tmp_path))}
    with pytest.raises(IsADirectoryError):
        korvix.extract_text(entries[b"d"])
    with pytest.raises(korvix.Error, match="^Bad File$"):
        korvix.extract_text(entries[b"junk.hwp"])
    for source in (tmp_path, str(tmp_path)):
        with pytest.raises(IsADirectoryError):
            korvix.extract_text(source)
    # A pipe is never opened: it could block for ever.
    fifo = tmp_path / "pipe.hwp"
    os.mkfifo(fifo)
    with pytest.raises(korvix.Error, match="^Not a regular file$"):
        korvix.extract_text(fifo)
    for bad in (None, 42, 1.5, ["a.hwp"], object()):
        with pytest.raises(TypeError):
            korvix.extract_text(bad)
        with pytest.raises(TypeError):
            korvix.detect(bad)
    with pytest.raises(ValueError):
        korvix.extract_text("a\0b")
    # Library messages verbatim, and the class tree.
    with pytest.raises(korvix.Error) as e:
        korvix.extract_text(b"short")
    assert str(e.value) == "Read Error" and e.value.path is None
    assert issubclass(korvix.Error, Exception) and issubclass(korvix.ProtectedFileError, korvix.Error)


def test_import_needs_no_dask():
    code = "import sys, korvix; sys.exit('dask' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code]).returncode == 0


def test_eight_threads_give_the_results_of_one():
    need_corpus()
    documents = [p for p in DOCUMENTS if p.parent.name != "cfb"]
    one = [outcome(p) for p in documents]
    models = [parsed(p) for p in documents]
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(outcome, documents)) == one
        data = [p.read_bytes() for p in documents]
        assert list(pool.map(outcome, data)) == one
        assert list(pool.map(parsed, documents)) == models
    # One container shared by eight threads.
    big = max((p for p in documents if korvix.detect(p) == "hwp5"), key=lambda p: p.stat().st_size)
    with korvix.CompoundFile(big) as cf:
        paths = [p for p, _ in cf.walk()]
        alone = [cf.read(p) for p in paths]
        with ThreadPoolExecutor(8) as pool:
            assert list(pool.map(cf.read, paths * 4)) == alone * 4


# ---- Compound files ----


@pytest.fixture
def container(tmp_path):
    """A copy of a corpus HWP 5.0 document: storages, small and large streams."""
    need_corpus()
    path = tmp_path / "c.cfb"
    shutil.copy(CORPUS / "hwp5" / "hwp-rs__annual_report.hwp", path)
    return path


def olefile_view(path):
    olefile = pytest.importorskip("olefile")
    with olefile.OleFileIO(str(path)) as ole:
        return {"/" + "/".join(e): ole.openstream(e).read() for e in ole.listdir(streams=True, storages=False)}


def test_compound_file_reads_as_olefile_does(container):
    view = olefile_view(container)
    with korvix.CompoundFile(container) as cf:
        assert dict(cf.walk()) == {p: len(b) for p, b in view.items()}
        assert {p: cf.read(p) for p, _ in cf.walk()} == view
        names = cf.listdir()
        assert "FileHeader" in names and "BodyText/" in names
        assert cf.listdir("BodyText") == cf.listdir("/BodyText/") and "Section0" in cf.listdir("BodyText")
        assert cf.exists("/BodyText") and cf.exists("BodyText/Section0") and not cf.exists("/Nope")
        with pytest.raises(FileNotFoundError):
            cf.read("/Nope")
        with pytest.raises(IsADirectoryError):
            cf.read("/BodyText")
        with pytest.raises(NotADirectoryError):
            cf.listdir("/FileHeader")
        with pytest.raises(io.UnsupportedOperation):
            cf.write("/FileHeader", b"x")
        with pytest.raises(TypeError):
            cf.read(b"/FileHeader")
    for call in (cf.walk, cf.listdir, lambda: cf.read("/FileHeader"), lambda: cf.exists("/")):
        with pytest.raises(ValueError):
            call()
    cf.close()  # closing again does nothing


def test_compound_file_writes_are_committed_on_close(container):
    before = olefile_view(container)
    original = sha(container)
    changes = {
        "/FileHeader": before["/FileHeader"][:100],  # shrinks
        "/BodyText/Section0": os.urandom(10000),  # small stream grows past the mini-stream cutoff
        "/New": b"",  # a new, empty stream in the root
        "/BodyText/Added": os.urandom(70000),  # a new large stream in a storage
        "/BodyText/Tiny": b"abc",
    }
    with korvix.CompoundFile(container, "r+") as cf:
        for name, data in changes.items():
            cf.write(name, data)
        assert cf.modified and cf.read("/BodyText/Tiny") == b"abc"
        assert sha(container) == original  # nothing reaches the file before close
        with pytest.raises(FileNotFoundError):
            cf.write("/NoStorage/X", b"1")
        with pytest.raises(IsADirectoryError):
            cf.write("/BodyText", b"1")
        with pytest.raises(ValueError):
            cf.write("/" + "n" * 32, b"1")
        with pytest.raises(TypeError):
            cf.write("/X", "text")
    after = olefile_view(container)
    assert after == {**before, **changes}
    assert sorted(os.listdir(container.parent)) == ["c.cfb"]  # no temporary left
    with korvix.CompoundFile(container) as cf:
        assert {p: cf.read(p) for p, _ in cf.walk()} == after


def test_compound_file_changes_are_discarded(container):
    original = sha(container)
    with pytest.raises(RuntimeError):
        with korvix.CompoundFile(container, "r+") as cf:
            cf.write("/New", b"data")
            raise RuntimeError("leave the block")
    cf = korvix.CompoundFile(container, "r+")
    cf.write("/New", b"data")
    cf.discard()
    cf = korvix.CompoundFile(container, "r+")
    cf.write("/New", b"data")
    del cf  # dropped unclosed
    with korvix.CompoundFile(container, "r+") as cf:
        cf.read("/FileHeader")  # a session without writes rewrites nothing
    assert sha(container) == original
    assert sorted(os.listdir(container.parent)) == ["c.cfb"]


def hwp_record(tag, payload, level=0):
    return struct.pack("<I", tag | (level << 10) | (len(payload) << 20)) + payload


def test_unpaired_surrogates_read_as_the_tool_reads_them(container):
    """A document (rewritten through CompoundFile) whose text holds unpaired
    surrogates: each becomes U+FFFD, as in the tool's UTF-8."""
    units = [0x61, 0xD800, 0x62, 0xDC00, 0xD83D, 0xDE00, 0xDBFF, 0xD800, 0xDC01, 0xD55C, 0xDFFF]
    text = struct.pack("<%dH" % len(units), *units)
    header = struct.pack("<IIHBBHHHI", len(units), 0, 1, 0, 0, 1, 0, 0, 0)
    section = hwp_record(0x42, header) + hwp_record(0x43, text, 1) + hwp_record(0x42, header)
    with korvix.CompoundFile(container, "r+") as cf:
        cf.write("/FileHeader", b"HWP Document File\0".ljust(32, b"\0") + bytes([0, 3, 0, 5]) + bytes(220))
        cf.write("/DocInfo", hwp_record(0x10, struct.pack("<7H3I", 1, *[1] * 6, 0, 0, 0)))
        cf.write("/BodyText/Section0", section)
    expected = "a\ufffdb\ufffd\U0001F600\ufffd\U00010001\ud55c\ufffd\r\n"
    assert korvix.extract_text(container) == expected
    model = korvix.parse(container)
    assert [b["text"] for b in model["sections"][0]["blocks"]] == [expected[:-2], ""]
    if KORVIX_TEXT:
        assert korvix_text(container) == (expected, None)
        tool = subprocess.run([KORVIX_TEXT, "--to", "json", str(container)], capture_output=True, check=True)
        assert json.loads(tool.stdout) == model


# Writes that fail. The tests run as root, which a read-only folder does not
# stop, so the file-size limit (RLIMIT_FSIZE binds root too) plays the full
# disk, and an immutable original (chattr +i) a rename that fails.
FAILING_WRITE = textwrap.dedent(
    """
    import resource, signal, sys, korvix
    path, limit, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if limit >= 0:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    cf = korvix.CompoundFile(path, "r+")
    for step in (lambda: cf.write("/Big", b"x" * size), cf.close):
        try:
            step()
            print("ok")
        except korvix.Error as e:
            print(e)
    """
)


@pytest.mark.parametrize(
    "case, headroom, size, expected",
    [
        # The temporary copy cannot be made: the write fails, nothing is pending.
        ("copy", -1, 100, ["Stream write error", "ok"]),
        # A large stream runs into the limit: close() commits nothing.
        ("write", 4096, 1 << 20, ["Stream write error", "Changes not saved: an earlier write failed"]),
        # Everything written, but the rename over the original is refused.
        ("rename", None, 3000, ["ok", 'Unable to replace "{path}"']),
    ],
)
def test_failed_write_leaves_the_original(container, case, headroom, size, expected):
    if case == "rename":
        if subprocess.run(["chattr", "+i", str(container)], capture_output=True).returncode != 0:
            pytest.skip("chattr +i not available here")
        limit = -1
    else:
        limit = container.stat().st_size + headroom
    original = sha(container)
    try:
        r = subprocess.run(
            [sys.executable, "-c", FAILING_WRITE, str(container), str(limit), str(size)],
            capture_output=True,
            text=True,
        )
    finally:
        if case == "rename":
            subprocess.run(["chattr", "-i", str(container)], check=True)
    assert r.stdout.splitlines() == [e.format(path=container) for e in expected], r.stderr
    assert sha(container) == original
    assert sorted(os.listdir(container.parent)) == ["c.cfb"]
