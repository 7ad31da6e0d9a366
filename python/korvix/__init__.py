"""Text and structure from HWP word-processor documents, and compound files.

    >>> import korvix
    >>> text = korvix.extract_text("report.hwp")          # a path ...
    >>> text = korvix.extract_text(open("report.hwp", "rb").read())  # ... or the bytes
    >>> doc = korvix.parse("report.hwp")                  # the document model
    >>> [b["rows"] for b in doc["sections"][0]["blocks"] if b["type"] == "table"]
    [3]
    >>> markdown = korvix.to_markdown("report.hwp", tables="html")
    >>> korvix.detect("report.hwp")
    'hwp5'
    >>> with korvix.CompoundFile("report.hwp") as cf:
    ...     for path, size in cf.walk():
    ...         print(path, size)

Documents are read with the GIL released, so a thread pool reads in parallel.
korvix.dask (which needs Dask) extracts many documents on a cluster.
"""

from ._korvix import (
    CompoundFile,
    Error,
    ProtectedFileError,
    __version__,
    detect,
    extract,
    extract_text,
    parse,
    to_html,
    to_markdown,
)

__all__ = [
    "CompoundFile",
    "Error",
    "ProtectedFileError",
    "__version__",
    "detect",
    "extract",
    "extract_text",
    "parse",
    "to_html",
    "to_markdown",
]
