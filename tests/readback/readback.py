"""What a reader of the Markdown and HTML outputs sees, beside what the
document model says: the paragraphs' texts in reading order, the notes'
paragraphs, and every table's grid (rows, cols and each stored cell's
address, spans and text: its own paragraphs joined by "\\n").

Markdown goes through pandoc's GFM reader (its HTML tables, raw HTML blocks
for pandoc, through html5lib), HTML through html5lib.
"""

import json
import re
import subprocess
import xml.etree.ElementTree as ElementTree

import html5lib


class View:
    def __init__(self):
        self.flow = []
        self.notes = []
        self.tables = []
        self.errors = []

    def __eq__(self, other):
        return (self.flow, self.notes, self.tables) == (other.flow, other.notes, other.tables)

    def first_difference(self, other):
        for name in ("flow", "notes", "tables"):
            mine, theirs = getattr(self, name), getattr(other, name)
            for i in range(max(len(mine), len(theirs))):
                a = mine[i] if i < len(mine) else "<missing>"
                b = theirs[i] if i < len(theirs) else "<missing>"
                if a != b:
                    return "%s[%d]: expected %r, read %r" % (name, i, shorten(a), shorten(b))
        return None


def shorten(value):
    text = repr(value)
    return text if len(text) <= 300 else text[:300] + "..."


_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def faithful(text):
    """The text a reader can give back: NUL and unpaired surrogates become
    U+FFFD in both outputs (no reader returns a NUL, and UTF-8 holds no lone
    surrogate)."""
    return _LONE_SURROGATE.sub("\ufffd", text.replace("\0", "\ufffd"))


def model_text(block):
    if "text16" in block:
        units = b"".join(u.to_bytes(2, "little") for u in block["text16"])
        return units.decode("utf-16-le", "surrogatepass")
    return block.get("text", "")


# ---- The model ----

def clipped_cells(table):
    rows, cols = table.get("rows", 0), table.get("cols", 0)
    cells = []
    for cell in table.get("cells", []):
        r, c = cell.get("row", 0), cell.get("col", 0)
        if rows > 0:
            r = min(r, rows - 1)
        if cols > 0:
            c = min(c, cols - 1)
        rs, cs = max(1, cell.get("rowspan", 1)), max(1, cell.get("colspan", 1))
        if rows > 0:
            rs = min(rs, rows - r)
        if cols > 0:
            cs = min(cs, cols - c)
        cells.append((r, c, rs, cs, cell))
    return cells


def model_view(model, markdown):
    """markdown: empty paragraphs are left out (Markdown cannot write them).
    A section's own footers are read at its end, where both outputs put them."""
    view = View()

    def walk(blocks, flow, tables, note, top):
        footers = []
        for block in blocks:
            kind = block["type"]
            if kind == "paragraph":
                text = faithful(model_text(block))
                if text or not markdown:
                    (view.notes if note else flow).append(text)
            elif kind == "table":
                cells = clipped_cells(block)
                grid = (block.get("rows", 0), block.get("cols", 0), sorted(
                    [r, c, rs, cs, "\n".join(faithful(model_text(b)) for b in cell.get("blocks", [])
                                          if b["type"] == "paragraph")]
                    for r, c, rs, cs, cell in cells))
                tables.append(list(grid))
                walk(block.get("caption", []), flow, tables, note, False)
                for r, c, rs, cs, cell in sorted(cells, key=lambda x: (x[0], x[1])):
                    walk(cell.get("blocks", []), flow, tables, note, False)
            elif kind in ("footnote", "endnote"):
                walk(block.get("blocks", []), flow, tables, True, False)
            elif kind == "footer" and top:
                footers.append(block)
            elif kind in ("image", "equation"):
                pass
            else:
                walk(block.get("blocks", []), flow, tables, note, False)
        for block in footers:
            walk(block.get("blocks", []), flow, tables, note, False)

    for section in model.get("sections", []):
        walk(section.get("blocks", []), view.flow, view.tables, False, True)
    return view


# ---- HTML ----

# The elements and attributes the HTML output writes, and nothing else.
ALLOWED = {
    "html": {"lang"}, "head": set(), "meta": {"charset", "name", "content", "http-equiv"},
    "title": set(), "style": set(), "body": set(), "section": set(), "header": set(),
    "footer": set(), "p": set(), "br": set(), "a": {"href"}, "table": set(), "caption": set(),
    "tbody": set(), "tr": set(), "td": {"rowspan", "colspan", "class"}, "th": {"rowspan", "colspan"},
    "aside": {"class", "data-number"}, "div": {"class", "data-number"}, "img": {"src", "alt"}, "code": {"class"},
}
for level in range(1, 7):
    ALLOWED["h%d" % level] = set()
PARAGRAPHS = {"p"} | {"h%d" % level for level in range(1, 7)}


def parse_html(text, fragment=False):
    parser = html5lib.HTMLParser(tree=html5lib.getTreeBuilder("etree"), namespaceHTMLElements=False)
    root = parser.parseFragment(text) if fragment else parser.parse(text)
    return root, parser.errors


def check_markup(root, view):
    """Every element and attribute is one the renderer writes; links are web
    links, pictures relative."""
    for element in root.iter():
        if not isinstance(element.tag, str):
            view.errors.append("comment in the HTML")
            continue
        if element.tag == "DOCUMENT_FRAGMENT":
            continue
        allowed = ALLOWED.get(element.tag)
        if allowed is None:
            view.errors.append("element <%s>" % element.tag)
            continue
        for name in element.attrib:
            if name not in allowed:
                view.errors.append("attribute %s on <%s>" % (name, element.tag))
        href = element.get("href")
        if href is not None and not re.match(r"(?i)(https?://|mailto:)", href):
            view.errors.append("link to %r" % href)
        src = element.get("src")
        if src is not None and ":" in src:
            view.errors.append("picture at %r" % src)


def html_paragraph(element, view):
    parts = [element.text or ""]
    for child in element:
        if child.tag == "br":
            parts.append("\n")
        elif child.tag == "a":
            parts.append(html_paragraph(child, view))
        else:
            view.errors.append("<%s> inside a paragraph" % child.tag)
        parts.append(child.tail or "")
    return "".join(parts)


def html_grid(table, view):
    rows = []
    for child in table:
        if child.tag == "tr":
            rows.append(child)
        elif child.tag == "tbody":
            rows.extend(tr for tr in child if tr.tag == "tr")
    taken, cells, width = set(), [], 0
    for r, tr in enumerate(rows):
        c = 0
        for td in tr:
            if td.tag not in ("td", "th"):
                continue
            while (r, c) in taken:
                c += 1
            rs, cs = int(td.get("rowspan", "1")), int(td.get("colspan", "1"))
            taken.update((rr, cc) for rr in range(r, r + rs) for cc in range(c, c + cs))
            if td.get("class") != "fill":
                own = [html_paragraph(p, view) for p in td if p.tag in PARAGRAPHS]
                cells.append([r, c, rs, cs, "\n".join(own)])
            c += cs
            width = max(width, c)
    return [len(rows), width, sorted(cells)], rows


def walk_html(element, view, note=False):
    for child in element:
        tag = child.tag
        if not isinstance(tag, str):
            continue
        if tag in PARAGRAPHS:
            (view.notes if note else view.flow).append(html_paragraph(child, view))
        elif tag == "table":
            grid, rows = html_grid(child, view)
            view.tables.append(grid)
            for part in child:
                if part.tag == "caption":
                    walk_html(part, view, note)
            for tr in rows:
                for td in tr:
                    if td.tag in ("td", "th"):
                        walk_html(td, view, note)
        elif tag in ("aside", "div") and child.get("class") in ("footnote", "endnote"):
            walk_html(child, view, True)
        elif tag in ("img", "code", "br", "head"):
            pass
        else:
            walk_html(child, view, note)


def html_view(text):
    view = View()
    root, errors = parse_html(text)
    view.parse_errors = errors
    check_markup(root, view)
    body = root.find("body")
    walk_html(body if body is not None else root, view)
    return view


# ---- Markdown ----

def pandoc_blocks(markdown):
    result = subprocess.run(["pandoc", "-f", "gfm", "-t", "json"], input=markdown.encode("utf-8"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return json.loads(result.stdout)["blocks"]


class MarkdownReader:
    def __init__(self, math):
        self.view = View()
        self.math = math

    def inlines(self, items, notes):
        parts, objects = [], 0
        for item in items:
            kind = item["t"]
            if kind == "Str":
                parts.append(item["c"])
            elif kind == "Space":
                parts.append(" ")
            elif kind == "LineBreak":
                parts.append("\n")
            elif kind == "RawInline" and item["c"] == ["html", "<br>"]:
                parts.append("\n")
            elif kind == "Link":
                text, inner = self.inlines(item["c"][1], notes)
                parts.append(text)
                objects += inner
            elif kind in ("Image", "Code") or (kind == "Math" and self.math):
                objects += 1
            elif kind == "Note":
                notes.append(item["c"])
            else:
                self.view.errors.append("markup %s" % kind)
        return "".join(parts), objects

    def paragraph(self, items, note):
        notes = []
        text, objects = self.inlines(items, notes)
        if text:
            (self.view.notes if note else self.view.flow).append(text)
            if objects:
                self.view.errors.append("an object inside the text %r" % text[:40])
        for blocks in notes:
            self.blocks(blocks, True)

    def pipe_table(self, content, note):
        head, bodies = content[3], content[4]
        rows = list(head[1])
        for body in bodies:
            rows.extend(body[2])
            rows.extend(body[3])
        grid, later = [], []
        for r, row in enumerate(rows):
            for c, cell in enumerate(row[1]):
                notes = []
                text = "".join(self.inlines(block["c"], notes)[0] for block in cell[4]
                               if block["t"] in ("Plain", "Para"))
                grid.append([r, c, cell[2], cell[3], text])
                later.append((text, notes))
        width = max((len(row[1]) for row in rows), default=0)
        self.view.tables.append(["pipe", len(rows), width, grid])
        for text, notes in later:
            if text:
                (self.view.notes if note else self.view.flow).append(text)
            for blocks in notes:
                self.blocks(blocks, True)

    def blocks(self, blocks, note=False):
        for block in blocks:
            kind = block["t"]
            if kind in ("Para", "Plain"):
                self.paragraph(block["c"], note)
            elif kind == "Header":
                self.paragraph(block["c"][2], note)
            elif kind == "BlockQuote":
                self.blocks(block["c"], note)
            elif kind == "Table":
                self.pipe_table(block["c"], note)
            elif kind == "RawBlock" and block["c"][0] == "html":
                raw = block["c"][1]
                if raw.startswith("<!--"):
                    if not raw.rstrip().endswith("-->") or raw.count("-->") != 1:
                        self.view.errors.append("comment block %r" % raw[:60])
                    continue
                fragment, _ = parse_html(raw, fragment=True)
                check_markup(fragment, self.view)
                sub = View()
                walk_html(fragment, sub, note)
                # Markdown leaves empty paragraphs out, its HTML tables too.
                self.view.flow += [text for text in sub.flow if text]
                self.view.notes += [text for text in sub.notes if text]
                self.view.tables += sub.tables
                self.view.errors += sub.errors
            else:
                self.view.errors.append("block %s" % kind)


def markdown_view(markdown, math=False):
    reader = MarkdownReader(math)
    reader.blocks(pandoc_blocks(markdown))
    return reader.view


def same_tables(expected, read):
    """Pipe tables hold every position: a position without a stored cell
    must be empty, a stored cell must stand alone on its position."""
    if len(expected) != len(read):
        return "%d tables, read %d" % (len(expected), len(read))
    for i, (want, got) in enumerate(zip(expected, read)):
        if got[0] == "pipe":
            rows, cols, cells = want
            _, got_rows, got_cols, positions = got
            stored = {(r, c): (rs, cs, text) for r, c, rs, cs, text in cells}
            bad = (rows, cols) != (got_rows, got_cols) or any(
                stored.get((r, c), (1, 1, "")) != (rs, cs, text) for r, c, rs, cs, text in positions) or any(
                not (r < got_rows and c < got_cols) for r, c in stored)
            if bad:
                return "table %d: expected %s, read %s" % (i, shorten(want), shorten(got))
        elif want != got:
            return "table %d: expected %s, read %s" % (i, shorten(want), shorten(got))
    return None


def compare(expected, read):
    """The first difference between the model's view and a reader's, or None."""
    if read.errors:
        return "markup from the text: " + "; ".join(read.errors[:5])
    for name in ("flow", "notes"):
        got = View()
        setattr(got, name, getattr(read, name))
        want = View()
        setattr(want, name, getattr(expected, name))
        difference = want.first_difference(got)
        if difference:
            return difference
    return same_tables(expected.tables, read.tables)
