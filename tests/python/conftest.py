"""Shared fixtures: the corpus documents and the command-line tools' results."""
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

CORPUS = Path(os.environ.get("KORVIX_CORPUS_DIR", ""))
KORVIX_TEXT = os.environ.get("KORVIX_TEXT", "")
KORVIX_CFB = os.environ.get("KORVIX_CFB", "")
FOLDERS = ("hwp3", "hwp5", "hwpx", "hwpml", "cfb", "broken")


def corpus_documents():
    """Every document of the shared corpus (not the expected results), sorted."""
    if not str(CORPUS) or not CORPUS.is_dir():
        return []
    found = []
    for folder in FOLDERS:
        for path in sorted((CORPUS / folder).glob("*")):
            name = path.name
            if ".expected" in name or name.endswith((".streams", ".tsv", ".md")) or ".streams-" in name:
                continue
            if path.is_file():
                found.append(path)
    return found


DOCUMENTS = corpus_documents()
NO_CORPUS = "shared corpus not present at %s" % (str(CORPUS) or "(KORVIX_CORPUS_DIR unset)")


def need_corpus():
    if not DOCUMENTS:
        pytest.skip(NO_CORPUS)


def corpus_params():
    """DOCUMENTS as parameters, each named FOLDER/NAME; without a corpus, one
    skipped case that says so (pytest would otherwise call the ids function
    on its empty-set placeholder)."""
    if not DOCUMENTS:
        return [pytest.param(None, id="no-corpus", marks=pytest.mark.skip(reason=NO_CORPUS))]
    return [pytest.param(p, id="%s/%s" % (p.parent.name, p.name)) for p in DOCUMENTS]


def korvix_text(path, *args):
    """(text, None) or (None, message) as `korvix-text --raw` reports the file."""
    r = subprocess.run([KORVIX_TEXT, "--raw", *args, str(path)], capture_output=True)
    if r.returncode == 0:
        return r.stdout.decode("utf-8"), None
    prefix = "korvix-text: %s: " % path
    err = r.stderr.decode("utf-8", "replace")
    assert err.startswith(prefix) and err.endswith("\n"), err
    return None, err[len(prefix):-1]


@pytest.fixture(scope="session")
def tool_results():
    """korvix-text's result for every corpus document, keyed by path."""
    need_corpus()
    if not KORVIX_TEXT:
        pytest.skip("KORVIX_TEXT not set")
    with ThreadPoolExecutor(8) as pool:
        return dict(zip(DOCUMENTS, pool.map(korvix_text, DOCUMENTS)))
