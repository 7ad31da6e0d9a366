"""Plain text from HWP word-processor documents, and compound files.

    >>> import korvix
    >>> text = korvix.extract_text("report.hwp")          # a path ...
    >>> text = korvix.extract_text(open("report.hwp", "rb").read())  # ... or the bytes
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
)

__all__ = [
    "CompoundFile",
    "Error",
    "ProtectedFileError",
    "__version__",
    "detect",
    "extract",
    "extract_text",
]
