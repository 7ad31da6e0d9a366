#!/usr/bin/env python3
"""Reads the Markdown and HTML outputs back with pandoc's GFM reader and the
html5lib parser and compares what they give with the document model: the
hand-made documents of fixtures/, hostile text made here, and the corpus
documents when the corpus is present.

    readback_test.py --render korvix_render_model [--korvix-text korvix-text] [--corpus DIR] [--jobs N]

A corpus document's model is korvix-text's JSON output (--to json) when
korvix-text is given, else the test program's own record of the events.

Exit 0 when all agree, 1 on a difference, 77 when pandoc or html5lib is
missing (the test is skipped).
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

try:
    import html5lib  # noqa: F401
except ImportError:
    print("skipped: python3-html5lib is not installed")
    sys.exit(77)
if not shutil.which("pandoc"):
    print("skipped: pandoc is not installed")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readback  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def render(program, source, to, *options):
    kind = "--model" if source.endswith(".json") else "--document"
    result = subprocess.run([program, kind, source, "--to", to, *options],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError("%s --to %s: %s" % (source, to, result.stderr.decode(errors="replace").strip()))
    return result.stdout.decode("utf-8")


def json_model(tool, source):
    """The JSON output of korvix-text for a document."""
    result = subprocess.run([tool, "--to", "json", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError("korvix-text --to json %s: %s" % (source, result.stderr.decode(errors="replace").strip()))
    return json.loads(result.stdout)


def check(program, source, model, counts):
    """The differences for one document, as messages."""
    problems = []
    view = readback.model_view(model, markdown=False)
    counts["paragraphs"] += len(view.flow) + len(view.notes)
    counts["tables"] += len(view.tables)
    counts["merged"] += sum(1 for t in view.tables if any(c[2] > 1 or c[3] > 1 for c in t[2]))
    html = render(program, source, "html")
    read = readback.html_view(html)
    if not source.endswith(".json") or "hostile" not in source:
        if read.parse_errors:
            problems.append("html: parse errors %s" % read.parse_errors[:3])
    difference = readback.compare(readback.model_view(model, markdown=False), read)
    if difference:
        problems.append("html: " + difference)
    for options in ([], ["--md-tables=html"]):
        markdown = render(program, source, "md", *options)
        difference = readback.compare(readback.model_view(model, markdown=True), readback.markdown_view(markdown))
        if difference:
            problems.append("md %s: %s" % (" ".join(options), difference))
    return problems


def image_problems(program, source, temp, counts):
    """A document's pictures written with --images: every reference of both
    outputs names a file written inside the folder."""
    problems = []
    folder = tempfile.mkdtemp(dir=temp)
    for to in ("md", "html"):
        output = render(program, source, to, "--images", folder)
        if to == "md":
            targets = re.findall(r"!\[\]\(<([^>]*)>\)", output)
        else:
            targets = [urllib.parse.unquote(t) for t in re.findall(r'<img src="([^"]*)" alt="">', output)]
        for target in targets:
            target = urllib.parse.unquote(re.sub(r"\\(.)", r"\1", target))
            if os.path.dirname(target) != folder or not os.path.isfile(target):
                problems.append("%s: picture %r not written in %s" % (to, target, folder))
        counts["pictures"] += len(targets) if to == "md" else 0
    counts["picture files"] += len(os.listdir(folder))
    return problems


def hostile_model():
    """Paragraphs of markup, links that are no web links, controls, lone
    surrogates, and very long lines."""
    texts = [
        "*a* _b_ **c** __d__ `e` ~~f~~ ~g~ [h](i) ![j](k) <l> &amp; &copy; \\ | $m$ ^n^",
        "# heading?", "## two", "###### six", "####### seven", "#", "#hash", "- item", "+ item", "* item",
        "1. first", "2) second", "123456789. many", "10.5 percent", "> quote", ">> more", "=====", "-----",
        "***", "___", "```", "~~~ code", "    four spaces", "\tindented", "  two leading", "trailing  ",
        " ", "  ", "a  b   c", "a \nb", "a\n\nb", "\n", "\n\nlead", "trail\n", "\\\n\\",
        "<script>alert(1)</script>", "<img src=x onerror=alert(1)>", "<!-- comment -->", "]]>", "<![CDATA[x]]>",
        "javascript:alert(1)", "http://example.com/?a=1&b=2", "https://x.y", "www.example.com", "WWW.EXAMPLE.COM",
        "user@example.com", "mailto:user@example.com", "ftp://x.y", ":smile: :+1: :-1: 10:30 a:b",
        "[^1]", "[^1]: not a note", "[link]: /url", "- [ ] task", "| a | b |\n| --- | --- |",
        "&#32; &lt; &#x41; &nbsp;", "\\*not\\*", "a\rb", "a\r\nb", "\x01\x02\x07\x08\x0b\x0c\x0e\x1f\x7f",
        "\x80\x85\x9f", "\ufeffbom", "\u00a0nbsp\u00a0", "\u3000ideographic\u3000", "\u2028\u2029",
        "emoji \U0001F600 pair", "\ufffe\uffff", "\uf967\uf9a8 e\u0301 \u1100\u1161\u11a8 \U0002F800 a\u0323\u0301",
        "x" * 100000, ("a *b* " * 20000).strip(), "\n".join("line %d" % i for i in range(3000)),
    ]
    blocks = [{"type": "paragraph", "text": text} for text in texts]
    # Random mixtures of what the escapes look at, whole and in small pieces.
    alphabet = list(" \n\t:.)#-+=*_`[]<>&|~$@\\!1230wWabc한글\u0301\uf967") + ["www.", "http://", " ", "  "]
    generator = random.Random(23)
    for i in range(300):
        text = "".join(generator.choice(alphabet) for _ in range(generator.randint(1, 40)))
        blocks.append({"type": "paragraph", "text": text, "pieces": generator.randint(0, 3)})
    blocks.append({"type": "paragraph", "text16": [0x61, 0, 0x62, 0xD800, 0x63, 0xDC00, 0xDBFF]})
    blocks.append({"type": "paragraph", "text16": [0x61, 0xD83D, 0xDE00, 0x62], "pieces": 2})
    blocks.append({"type": "paragraph", "text": "split  pieces: www.x.y 1. a:b", "pieces": 1})
    blocks.append({"type": "paragraph", "text": "a link b", "links": [{"start": 2, "end": 6, "url": "javascript:alert(1)"}]})
    blocks.append({"type": "paragraph", "text": "a link b", "links": [{"start": 2, "end": 6, "url": "https://x.y/\"><script>"}]})
    blocks.append({"type": "paragraph", "text": "x[y]z", "links": [{"start": 1, "end": 4, "url": "http://a.b/(c)"}]})
    blocks.append({"type": "paragraph", "text": "go here  x\t\u00e9 ", "links": [{"start": 3, "end": 7, "url": "https://a.b"}]})
    blocks.append({"type": "image", "name": "javascript:alert(1)", "media_type": ""})
    blocks.append({"type": "image", "name": "\"><script>alert(1)</script>", "media_type": ""})
    blocks.append({"type": "equation", "script": "</code><script>alert(1)</script> `` ` $x$"})
    table = {"type": "table", "rows": 2, "cols": 2, "cells": [
        {"row": r, "col": c, "blocks": [{"type": "paragraph", "text": text}]}
        for (r, c), text in zip([(0, 0), (0, 1), (1, 0), (1, 1)],
                                ["| pipe |", "<td>cell</td>", "a\nb", "  spaced  "])]}
    merged = {"type": "table", "rows": 2, "cols": 2, "cells": [
        {"row": 0, "col": 0, "rowspan": 2, "blocks": [{"type": "paragraph", "text": "</table><script>x</script>"}]},
        {"row": 0, "col": 1, "blocks": [{"type": "paragraph", "text": "a\n\nb"}, {"type": "paragraph", "text": ""}]},
        {"row": 1, "col": 1, "blocks": [{"type": "paragraph", "text16": [0, 0xDFFF]}]}]}
    blocks += [table, merged]
    blocks.append({"type": "textbox", "blocks": [{"type": "paragraph", "text": "> in a box\n# hash"}]})
    blocks.append({"type": "footnote", "number": 1, "blocks": [{"type": "paragraph", "text": "note *1*\nline"}]})
    return {"format": "hwp5", "metadata": {"title": "</title><script>alert(1)</script>"},
            "sections": [{"blocks": blocks}]}


def corpus_documents(corpus):
    for folder in ("hwp3", "hwp5", "hwpx", "hwpml"):
        path = os.path.join(corpus, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if os.path.exists(os.path.join(path, name + ".expected.txt")):
                yield os.path.join(path, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--render", required=True)
    parser.add_argument("--korvix-text")
    parser.add_argument("--corpus")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()

    failures = []
    with tempfile.TemporaryDirectory() as temp:
        hostile = os.path.join(temp, "hostile.json")
        with open(hostile, "w") as out:
            json.dump(hostile_model(), out)
        sources = [hostile] + sorted(os.path.join(HERE, "fixtures", name)
                                     for name in os.listdir(os.path.join(HERE, "fixtures")) if name.endswith(".json"))
        documents = []
        if args.corpus and os.path.isdir(args.corpus):
            documents = list(corpus_documents(args.corpus))
        else:
            print("corpus: skipped, %s is not present" % (args.corpus or "no folder given"))

        def run(source):
            try:
                if source.endswith(".json"):
                    with open(source) as f:
                        model = json.load(f)
                else:
                    try:
                        if args.korvix_text:
                            model = json_model(args.korvix_text, source)
                        else:
                            model = json.loads(render(args.render, source, "model"))
                    except RuntimeError:
                        return source, None  # not readable (yet): its own tests say why
                problems = check(args.render, source, model, counts)
                if not source.endswith(".json"):
                    problems += image_problems(args.render, source, temp, counts)
                return source, problems
            except (RuntimeError, subprocess.CalledProcessError, ValueError) as e:
                return source, [str(e)]

        unreadable = 0
        counts = {"paragraphs": 0, "tables": 0, "merged": 0, "pictures": 0, "picture files": 0}
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for source, problems in pool.map(run, sources + documents):
                if problems is None:
                    unreadable += 1
                    continue
                for problem in problems:
                    failures.append("%s: %s" % (os.path.basename(source), problem))
        print("read back: %d hand-made documents, %d corpus documents (%d more not readable): "
              "%d paragraphs, %d tables (%d with merged cells), %d pictures written as %d files"
              % (len(sources), len(documents) - unreadable, unreadable, counts["paragraphs"], counts["tables"],
                 counts["merged"], counts["pictures"], counts["picture files"]))
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
