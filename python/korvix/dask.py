"""Korvix on Dask: the text of many documents, extracted in parallel on the
workers of a Dask cluster (or of a LocalCluster on one machine).

    >>> from distributed import Client
    >>> import korvix.dask
    >>> client = Client("tcp://scheduler:8786")       # every worker has korvix installed
    >>> bag = korvix.dask.extract_bag(paths, partition_size=200)
    >>> korvix.dask.to_jsonl(bag, "/shared/out")       # /shared/out/part-00000.jsonl, ...

Each record is a dict shaped like a line of `korvix-text --jsonl`:
{"path": P, "format": "hwp3" | "hwp5" | "hwpx", "text": T} for a document that
was read, {"path": P, "error": MESSAGE} for one that was not. T has "\\n" line
ends and a final "\\n" as korvix-text writes text (the library's own separators
with raw=True); MESSAGE is the message korvix-text reports for the file.

The paths are read by the workers, so they must name the same files there (a
shared file system). Only this module needs Dask; `import korvix` does not.
"""
import json
import os
import re
import uuid

import dask
import dask.bag

import korvix

__all__ = ["extract_bag", "extract_record", "to_jsonl"]

_SURROGATE = re.compile("[\ud800-\udfff]")


def _plain(text):
    """The text as korvix-text writes it: "\\n" for CR and CR LF, a final "\\n"."""
    return text.replace("\r\n", "\n").replace("\r", "\n") + "\n" if text else ""


def _path_text(path):
    path = os.fspath(path)
    return os.fsdecode(path) if isinstance(path, bytes) else path


def extract_record(path, raw=False):
    """The record of one document (see the module's documentation).

    A path that is not valid in the file system's encoding keeps its bytes as
    lone surrogates (os.fsdecode), which to_jsonl writes as \\udcXX escapes;
    os.fsencode(record["path"]) gives the original bytes back.
    """
    name = _path_text(path)
    try:
        format_, text = korvix.extract(name)
    except korvix.Error as e:
        return {"path": name, "error": str(e)}
    except OSError as e:  # FileNotFoundError, IsADirectoryError: the library's message
        return {"path": name, "error": e.strerror or str(e)}
    return {"path": name, "format": format_, "text": text if raw else _plain(text)}


def _records(paths, raw):
    return [extract_record(p, raw) for p in paths]


def extract_bag(paths, partition_size=100, raw=False):
    """A dask.bag.Bag of one record per path, in the order of paths.

    paths is any iterable of str, bytes or os.PathLike (it is read once, here);
    partition_size documents make one task. Nothing is read before the bag is
    computed.
    """
    names = [_path_text(p) for p in paths]
    if partition_size < 1:
        raise ValueError("partition_size must be at least 1")
    sequence = dask.bag.from_sequence(names, partition_size=partition_size) if names else dask.bag.from_sequence([], npartitions=1)
    return sequence.map_partitions(_records, raw)


def _json_line(record):
    line = json.dumps(record, ensure_ascii=False)
    # Lone surrogates, which only a path can hold (undecodable bytes), as
    # \\udcXX escapes, so that the file is valid UTF-8.
    if _SURROGATE.search(record["path"]):
        line = _SURROGATE.sub(lambda m: "\\u%04x" % ord(m.group()), line)
    return line + "\n"


def _write_partition(records, target):
    folder = os.path.dirname(target)
    temp = os.path.join(folder, ".%s.%s.tmp" % (os.path.basename(target), uuid.uuid4().hex))
    try:
        with open(temp, "w", encoding="utf-8", newline="\n") as out:
            out.writelines(_json_line(record) for record in records)
        os.replace(temp, target)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise
    return target


def to_jsonl(bag, folder, compute=True):
    """Writes one JSON Lines file per partition of bag into folder (created when
    missing): part-00000.jsonl, part-00001.jsonl, ... in partition order, each
    written beside its name and renamed when complete, so no partial file is
    left by a failed task. Returns the file names (or, with compute=False, the
    dask.delayed tasks that write them).
    """
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    parts = bag.to_delayed()
    width = max(5, len(str(len(parts) - 1)))
    tasks = [
        dask.delayed(_write_partition)(part, os.path.join(folder, "part-%0*d.jsonl" % (width, i)))
        for i, part in enumerate(parts)
    ]
    if not compute:
        return tasks
    return list(dask.compute(*tasks))
