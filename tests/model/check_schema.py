#!/usr/bin/env python3
"""Validates JSON document models against docs/document.schema.json with
python3-jsonschema, and checks what the schema cannot say (links within their
paragraph's text, cells within their table's grid):

  - the samples korvix_model_samples writes (hand-made event scripts, whole
    and cut off; small documents of each format, read with korvix-text);
  - korvix-text --to json of the fuzzers' regression inputs;
  - the shared corpus's documents when the folder is present (every Nth with
    --every N).

Exit status 0 when every output is valid, 1 otherwise, 77 (skipped) when
jsonschema is missing.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema not installed: skipped")
    sys.exit(77)

CORPUS_FOLDERS = ("hwp3", "hwp5", "hwpx", "hwpml", "broken")


def extra_faults(document):
    """What the schema cannot check: links and cells inside their bounds."""
    faults = []

    def walk(value, where):
        if isinstance(value, dict):
            kind = value.get("type")
            if kind == "paragraph":
                size = len(value["text"])
                for link in value.get("links", []):
                    if not 0 <= link["start"] <= link["end"] <= size:
                        faults.append("%s: link %r outside a text of %d code points" % (where, link, size))
            if kind == "table":
                for cell in value["cells"]:
                    if cell["row"] + cell["rowspan"] > value["rows"] or cell["col"] + cell["colspan"] > value["cols"]:
                        faults.append(
                            "%s: cell %r outside the %dx%d grid"
                            % (where, {k: cell[k] for k in ("row", "col", "rowspan", "colspan")}, value["rows"], value["cols"])
                        )
            for key, child in value.items():
                walk(child, where + "/" + key)
        elif isinstance(value, list):
            for i, child in enumerate(value):
                walk(child, "%s/%d" % (where, i))

    walk(document, "")
    return faults


class Checker:
    def __init__(self, schema):
        jsonschema.Draft202012Validator.check_schema(schema)
        self.validator = jsonschema.Draft202012Validator(schema)
        self.checked = 0
        self.failed = 0

    def check(self, name, text):
        self.checked += 1
        faults = []
        if not text.endswith("\n") or "\n" in text[:-1]:
            faults.append("not one line ending in a line feed")
        try:
            document = json.loads(text)
        except ValueError as e:
            faults.append("not JSON: %s" % e)
        else:
            faults += ["%s: %s" % ("/".join(map(str, e.absolute_path)), e.message) for e in self.validator.iter_errors(document)]
            faults += extra_faults(document)
        if faults:
            self.failed += 1
            print("INVALID %s" % name)
            for fault in faults[:10]:
                print("    " + fault[:300])

    def check_documents(self, tool, paths):
        """korvix-text --to json over paths: one document per input, in order."""
        if not paths:
            return
        r = subprocess.run(
            [tool, "--to", "json", "-j", "4", "--no-progress", "--files-from", "-"],
            input=b"".join(os.fsencode(p) + b"\n" for p in paths),
            capture_output=True,
        )
        lines = r.stdout.decode("utf-8").splitlines(keepends=True)
        if len(lines) != len(paths):
            self.failed += 1
            print("INVALID: %d inputs gave %d documents" % (len(paths), len(lines)))
            return
        for path, line in zip(paths, lines):
            self.check(path, line)


def files_below(folder):
    found = []
    for root, _, names in os.walk(folder):
        found += [os.path.join(root, n) for n in names]
    return sorted(found)


def corpus_documents(corpus, every):
    found = []
    for folder in CORPUS_FOLDERS:
        path = os.path.join(corpus, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if ".expected" in name or ".streams" in name or name.endswith((".tsv", ".md")):
                continue
            found.append(os.path.join(path, name))
    return found[::every]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("schema")
    parser.add_argument("--samples", required=True, help="the korvix_model_samples program")
    parser.add_argument("--tool", required=True, help="korvix-text")
    parser.add_argument("--regressions", help="the fuzzers' regression inputs")
    parser.add_argument("--corpus", help="the shared corpus")
    parser.add_argument("--every", type=int, default=int(os.environ.get("KORVIX_SCHEMA_EVERY", "1")),
                        help="check every Nth corpus document (default 1, or $KORVIX_SCHEMA_EVERY)")
    args = parser.parse_args()

    with open(args.schema, encoding="utf-8") as f:
        checker = Checker(json.load(f))
    with tempfile.TemporaryDirectory() as temp:
        subprocess.run([args.samples, temp], check=True, stdout=subprocess.DEVNULL)
        events = os.path.join(temp, "events")
        for name in sorted(os.listdir(events)):
            with open(os.path.join(events, name), encoding="utf-8") as f:
                checker.check(name, f.read())
        checker.check_documents(args.tool, files_below(os.path.join(temp, "documents")))
    if args.regressions:
        inputs = [p for p in files_below(args.regressions) if "/cfb/" not in p]
        checker.check_documents(args.tool, inputs)
    corpus = []
    if args.corpus and os.path.isdir(args.corpus):
        corpus = corpus_documents(args.corpus, max(1, args.every))
        checker.check_documents(args.tool, corpus)
    else:
        print("shared corpus not present: its documents not checked")
    print("%d outputs checked (%d corpus documents), %d invalid" % (checker.checked, len(corpus), checker.failed))
    return 1 if checker.failed else 0


if __name__ == "__main__":
    # Deeply nested tables nest the JSON too: the validator recurses per level.
    sys.setrecursionlimit(1 << 20)
    threading.stack_size(1 << 30)
    status = []
    worker = threading.Thread(target=lambda: status.append(main()))
    worker.start()
    worker.join()
    sys.exit(status[0] if status else 1)
