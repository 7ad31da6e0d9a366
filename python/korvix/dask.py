"""Korvix on Dask: the text of many documents, extracted in parallel on the
workers of a Dask cluster (or of a LocalCluster on one machine).

    >>> from distributed import Client
    >>> import korvix.dask
    >>> client = Client("tcp://scheduler:8786")       # every worker has korvix installed
    >>> bag = korvix.dask.extract_bag(paths, partition_size=200)
    >>> korvix.dask.to_jsonl(bag, "/shared/out")       # /shared/out/part-00000.jsonl, ...

Each record is a dict shaped like a line of `korvix-text --jsonl`:
{"path": P, "format": "hwp3" | "hwp5" | "hwpx" | "hwpml", "text": T} for a
document that was read, {"path": P, "error": MESSAGE} for one that was not. T
has "\\n" line ends and a final "\\n" as korvix-text writes text (the library's
own separators with raw=True); MESSAGE is the message korvix-text reports for
the file. With to="json" a record holds "document": the document model as
korvix.parse() gives it (`korvix-text --jsonl --to json`), with to="md" or
to="html" "markdown" or "html": the document as korvix.to_markdown() or
korvix.to_html() gives it. A path (or message) that is not valid UTF-8 is
written as korvix-text writes it: each invalid byte as U+0000 and two
upper-case hex digits (path_bytes() restores the bytes).

The paths are read by the workers, so they must name the same files there (a
shared file system). Only this module needs Dask; `import korvix` does not.
"""
import codecs
import json
import os
import re
import uuid
from typing import Any, Dict, Iterable, List, Union

import dask
import dask.bag

import korvix

__all__ = ["extract_bag", "extract_record", "path_bytes", "to_jsonl"]

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _plain(text: str) -> str:
    """The text as korvix-text writes it: "\\n" for CR and CR LF, a final "\\n"."""
    return text.replace("\r\n", "\n").replace("\r", "\n") + "\n" if text else ""


def _escape_bytes(error):
    """Decoding error handler: each byte that is not valid UTF-8 as U+0000 and
    its two upper-case hex digits, as korvix-text writes such bytes."""
    bad = error.object[error.start : error.end]
    return "".join("\0%02X" % b for b in bad), error.end


codecs.register_error("korvix-escape-bytes", _escape_bytes)


def _as_line_text(value: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]) -> str:
    """A path or message as a JSON line of korvix-text holds it (str)."""
    value = os.fspath(value)
    raw = value if isinstance(value, bytes) else value.encode("utf-8", "surrogateescape")
    return raw.decode("utf-8", "korvix-escape-bytes")


def path_bytes(text: str) -> bytes:
    """The bytes of a path as a record or korvix-text's JSON line writes it:
    U+0000 and two hex digits stand for a byte that is not valid UTF-8."""
    return re.sub(rb"\x00([0-9A-F]{2})", lambda m: bytes([int(m[1], 16)]), text.encode("utf-8"))


_OUTPUT_KEYS = {"text": "text", "json": "document", "md": "markdown", "html": "html"}


def _check_to(to: str) -> None:
    if to not in _OUTPUT_KEYS:
        raise ValueError("to must be 'text', 'json', 'md' or 'html', not %r" % (to,))


def extract_record(path: PathArg, raw: bool = False, to: str = "text") -> Dict[str, Any]:
    """The record of one document (see the module's documentation).

    The path is written as korvix-text writes it: as itself when it is valid
    UTF-8, else with each invalid byte as U+0000 and two upper-case hex digits
    (path_bytes() gives the bytes back). Messages are written the same way.
    """
    _check_to(to)
    name = os.fspath(path)
    shown = _as_line_text(name)
    source = name if isinstance(name, str) else os.fsdecode(name)
    try:
        if to == "text":
            format_, text = korvix.extract(source)
            output: Any = text if raw else _plain(text)
        elif to == "json":
            output = korvix.parse(source)
            format_ = output["format"]
        else:
            format_, output = korvix._korvix._convert(source, to)
    except korvix.Error as e:
        return {"path": shown, "error": _as_line_text(str(e))}
    except OSError as e:  # FileNotFoundError, IsADirectoryError: the library's message
        return {"path": shown, "error": _as_line_text(e.strerror or str(e))}
    return {"path": shown, "format": format_, _OUTPUT_KEYS[to]: output}


def _records(paths: List[PathArg], raw: bool, to: str) -> List[Dict[str, Any]]:
    return [extract_record(p, raw, to) for p in paths]


def extract_bag(
    paths: Iterable[PathArg], partition_size: int = 100, raw: bool = False, to: str = "text"
) -> "dask.bag.Bag":
    """A dask.bag.Bag of one record per path, in the order of paths.

    paths is any iterable of str, bytes or os.PathLike (it is read once, here);
    partition_size documents make one task; to is "text", "json", "md" or
    "html" (see the module's documentation). Nothing is read before the bag is
    computed.
    """
    _check_to(to)
    names = [os.fspath(p) for p in paths]
    if partition_size < 1:
        raise ValueError("partition_size must be at least 1")
    sequence = dask.bag.from_sequence(names, partition_size=partition_size) if names else dask.bag.from_sequence([], npartitions=1)
    return sequence.map_partitions(_records, raw, to)


def _json_line(record: Dict[str, Any]) -> str:
    # Texts hold no unpaired surrogates (the library replaces them) and paths
    # and messages none either (see _as_line_text), so this is valid UTF-8.
    # U+2028 and U+2029 are escaped as korvix-text escapes them.
    line = json.dumps(record, ensure_ascii=False)
    if "\u2028" in line or "\u2029" in line:
        line = line.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
    return line + "\n"


def _write_partition(records: Iterable[Dict[str, Any]], target: str) -> str:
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


def to_jsonl(bag: "dask.bag.Bag", folder: Union[str, "os.PathLike[str]"], compute: bool = True) -> List[Any]:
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
