"""korvix.dask on a real distributed.LocalCluster with two worker processes:
the records of the shared corpus against korvix-text."""
import json
import os
import subprocess

import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")

import korvix.dask  # noqa: E402
from conftest import DOCUMENTS, KORVIX_TEXT, need_corpus  # noqa: E402


def tool_has_jsonl():
    if not KORVIX_TEXT:
        return False
    return "--jsonl" in subprocess.run([KORVIX_TEXT, "--help"], capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def client():
    need_corpus()
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None, silence_logs=40
    ) as cluster, distributed.Client(cluster) as c:
        assert len(c.scheduler_info()["workers"]) == 2
        yield c


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Every corpus document, plus a missing file, a folder, and a document and
    a missing file whose names are not valid UTF-8 (as os.fsdecode gives them)."""
    need_corpus()
    folder = tmp_path_factory.mktemp("inputs")
    odd = os.path.join(os.fsencode(folder), b"caf\xe9-\xff.hwp")
    with open(odd, "wb") as out:
        out.write(DOCUMENTS[0].read_bytes())
    extra = [folder / "missing.hwp", folder, odd, os.path.join(os.fsencode(folder), b"\xfe-missing.hwp")]
    return [str(p) for p in DOCUMENTS] + [os.fsdecode(p) for p in extra]


def worker_pids(client):
    return set(client.run(os.getpid).values())


def test_records_equal_korvix_text_jsonl(client, inputs):
    if not tool_has_jsonl():
        pytest.skip("korvix-text has no --jsonl")
    for raw, to in ((False, "text"), (True, "text"), (False, "json")):
        records = korvix.dask.extract_bag(inputs, partition_size=16, raw=raw, to=to).compute()
        args = [KORVIX_TEXT, "--jsonl", "--files-from", "-", "--to", to] + (["--raw"] if raw else [])
        r = subprocess.run(args, input=b"".join(os.fsencode(p) + b"\n" for p in inputs), capture_output=True)
        expected = [json.loads(line) for line in r.stdout.decode("utf-8").splitlines()]
        assert len(records) == len(expected) == len(inputs)
        for got, want in zip(records, expected):
            assert got == want


def test_records_and_files_match_the_plain_tool(client, inputs, tmp_path):
    """Without --jsonl: every record's text or message is what korvix-text
    prints for the file, and to_jsonl writes the records partition by partition."""
    bag = korvix.dask.extract_bag(inputs, partition_size=16)
    records = bag.compute()
    assert [os.fsdecode(korvix.dask.path_bytes(r["path"])) for r in records] == inputs
    assert os.getpid() not in worker_pids(client)
    for path, record in zip(inputs, records):
        r = subprocess.run([KORVIX_TEXT, path], capture_output=True)
        if r.returncode == 0:
            assert set(record) == {"path", "format", "text"}
            assert record["text"] == r.stdout.decode("utf-8")
            assert record["format"] in ("hwp3", "hwp5", "hwpx", "hwpml")
        else:
            assert set(record) == {"path", "error"}
            prefix = b"korvix-text: " + os.fsencode(path) + b": "
            assert r.stderr == prefix + korvix.dask.path_bytes(record["error"]) + b"\n"

    written = korvix.dask.to_jsonl(bag, tmp_path / "out")
    assert [os.path.basename(f) for f in written] == ["part-%05d.jsonl" % i for i in range(bag.npartitions)]
    assert sorted(os.listdir(tmp_path / "out")) == [os.path.basename(f) for f in written]
    lines = []
    for name in written:
        with open(name, "rb") as f:
            data = f.read()
        data.decode("utf-8")  # valid UTF-8
        lines += data.decode("utf-8").splitlines()
    assert [json.loads(line) for line in lines] == records
