import os
from types import TracebackType
from typing import Any, Dict, Iterator, Literal, Optional, Tuple, Type, Union


__version__: str


# A document is named by a path or given as its bytes; bytes are always the
# document's content, never a path.
Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview]
Format = Literal["hwp3", "hwp5", "hwpx", "hwpml"]

class Error(Exception):
    """A document or container the library cannot read or write; str(e) is the library's message."""

    path: Optional[str]

class ProtectedFileError(Error):
    """A document that needs a password which was not given (or was wrong)."""

def extract_text(source: Source, *, password: Optional[str] = ...) -> str:
    """The text of a document (paragraphs separated by CR or CR LF, as the library gives them)."""

def extract(source: Source, *, password: Optional[str] = ...) -> Tuple[str, str]:
    """(format, text) of a document: the format read and the text as extract_text() gives it."""

def parse(source: Source, *, password: Optional[str] = ...) -> Dict[str, Any]:
    """The document model (docs/document.schema.json) as dicts and lists, equal to json.loads of `korvix-text --to json`."""

def to_markdown(
    source: Source,
    *,
    password: Optional[str] = ...,
    tables: Literal["auto", "html", "repeat", "blank"] = ...,
    math: Literal["code", "dollars"] = ...,
    headers_footers: bool = ...,
    images_dir: Union[None, str, "os.PathLike[str]"] = ...,
) -> str:
    """The document as GitHub-flavoured Markdown."""

def to_html(
    source: Source,
    *,
    password: Optional[str] = ...,
    headers_footers: bool = ...,
    images_dir: Union[None, str, "os.PathLike[str]"] = ...,
) -> str:
    """The document as one standalone HTML5 document."""

def detect(source: Source) -> Optional[str]:
    """"hwp3", "hwp5", "hwpx", "hwpml" or None, from the content alone."""

class CompoundFile:
    """A compound file (OLE2 structured storage); changes are committed on close()."""

    def __init__(self, path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"], mode: Literal["r", "r+"] = ...) -> None: ...
    def listdir(self, folder: str = ...) -> list[str]: ...
    def walk(self) -> Iterator[Tuple[str, int]]: ...
    def exists(self, path: str) -> bool: ...
    def read(self, path: str) -> bytes: ...
    def write(self, path: str, data: Union[bytes, bytearray, memoryview]) -> None: ...
    def close(self) -> None: ...
    def discard(self) -> None: ...
    def __enter__(self) -> "CompoundFile": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> Literal[False]: ...
    @property
    def closed(self) -> bool: ...
    @property
    def mode(self) -> str: ...
    @property
    def path(self) -> Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]: ...
    @property
    def modified(self) -> bool: ...
