#!/usr/bin/env python3
"""Writes hwp/uhwpfile_hwp3tables.cpp, the constant tables of the HWP 3.0
character conversion:

- HanjaTable and SymbolTable, taken from the KS X 1001 -> Unicode mapping of
  Python's euc_kr codec;
- CodeBlockIndex, CodeBlocks and AstralTable, the characters of the codes that
  the Johab arithmetic, those two tables and the constant offsets leave alone
  (0x80-0x9F and the rest of 0x100-0x7FFF), read from hwp/data/hwp3-codes.tsv
  (one row per such code: code, character, rule; its comment lines say where
  each rule's values come from).

HWP 3.0 codes 0x4000 + k are the KS X 1001 hanja in code order (EUC-KR bytes
0xCA + k // 94, 0xA1 + k % 94). Code 0x3400 + 96 * (r - 1) + c is symbol row r,
column c (EUC-KR bytes 0xA0 + r, 0xA0 + c); the table runs from row 1 column 2
to row 2 column 70, and a few positions hold the word processor's own choices.

The listed codes are kept in a two-level table: CodeBlockIndex[code >> 5] is
the number of a block of 32 entries in CodeBlocks (equal blocks are stored
once), and the entry for the code is either its character (a BMP code point),
0 for a code not listed, or 0xD800 + k for the k-th code point of AstralTable,
the characters beyond the Basic Multilingual Plane. No character is 0 or a
surrogate, so the three kinds cannot be confused.

Usage: python3 hwp/gen_hwp3_tables.py [OUTPUT]   (default: next to this script)
"""
import os
import sys

HANJA_COUNT = 4888
HANJA_FIRST = 0x4000
SYMBOL_FIRST, SYMBOL_LAST = 0x3402, 0x34A6

CODES_TSV = os.path.join("data", "hwp3-codes.tsv")
BLOCK = 32  # codes per block of CodeBlocks
INDEXED = 0x8000  # CodeBlockIndex covers codes 0x0000-0x7FFF
ASTRAL_MARK = 0xD800  # CodeBlocks entry ASTRAL_MARK + k: AstralTable[k]
RULES = set("abcde")

# code -> (value used, value of the standard mapping or None where the code
# has no KS X 1001 position). The standard value is checked, so a different
# codec cannot slip in silently.
SYMBOL_EXCEPTIONS = {
    0x3404: (0x2024, 0x00B7),
    0x3407: (0x0308, 0x00A8),
    0x3409: (0x2010, 0x00AD),
    0x340B: (0x2016, 0x2225),
    0x340D: (0xFF5E, 0x223C),
    0x340E: (0x02BB, 0x2018),
    0x340F: (0x02BC, 0x2019),
    0x3426: (0x02DA, 0x00B0),
    0x345F: (0x3000, None),
    0x3460: (0x3000, None),
    0x3465: (0x02CA, 0x00B4),
    0x3466: (0x02DC, 0xFF5E),
    0x3481: (0x25C9, 0x2299),
}


def ks_char(lead, trail):
    text = bytes([lead, trail]).decode("euc_kr")
    if len(text) != 1:
        raise SystemExit("EUC-KR %02X %02X does not decode to one character" % (lead, trail))
    value = ord(text)
    if value > 0xFFFF or 0xD800 <= value <= 0xDFFF or value == 0:
        raise SystemExit("EUC-KR %02X %02X maps outside one UTF-16 unit" % (lead, trail))
    return value


def hanja_table():
    return [ks_char(0xCA + k // 94, 0xA1 + k % 94) for k in range(HANJA_COUNT)]


def symbol_table():
    table = []
    for code in range(SYMBOL_FIRST, SYMBOL_LAST + 1):
        row, col = divmod(code - 0x3400, 96)
        row += 1
        standard = ks_char(0xA0 + row, 0xA0 + col) if 1 <= col <= 94 else None
        if code in SYMBOL_EXCEPTIONS:
            value, expected = SYMBOL_EXCEPTIONS[code]
            if standard != expected:
                raise SystemExit("code %04X: standard mapping %r, expected %r" % (code, standard, expected))
        elif standard is None:
            raise SystemExit("code %04X has no KS X 1001 position" % code)
        else:
            value = standard
        table.append(value)
    return table


def read_codes(path):
    """The rows of the code table as {code: code point}, checked."""
    codes = {}
    header_seen = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("#") or not line:
                continue
            fields = line.split("\t")
            if not header_seen:
                if fields != ["code", "unicode", "rule"]:
                    raise SystemExit("%s:%d: expected the header code, unicode, rule" % (path, number))
                header_seen = True
                continue
            if len(fields) != 3 or not fields[0].startswith("0x") or not fields[1].startswith("U+"):
                raise SystemExit("%s:%d: malformed row %r" % (path, number, line))
            code, value, rule = int(fields[0], 16), int(fields[1][2:], 16), fields[2]
            if rule not in RULES:
                raise SystemExit("%s:%d: unknown rule %r" % (path, number, rule))
            if not (0x80 <= code <= 0x9F or 0x100 <= code < INDEXED):
                raise SystemExit("%s:%d: code %04X outside 0x80-0x9F and 0x100-0x7FFF" % (path, number, code))
            if HANJA_FIRST <= code < HANJA_FIRST + HANJA_COUNT or SYMBOL_FIRST <= code <= SYMBOL_LAST:
                raise SystemExit("%s:%d: code %04X belongs to the hanja or symbol table" % (path, number, code))
            if value == 0 or 0xD800 <= value <= 0xDFFF or value > 0x10FFFF:
                raise SystemExit("%s:%d: U+%04X is not a character" % (path, number, value))
            if code in codes:
                raise SystemExit("%s:%d: code %04X listed twice" % (path, number, code))
            codes[code] = value
    if not header_seen:
        raise SystemExit("%s: no rows" % path)
    return codes


def code_blocks(codes):
    """(CodeBlockIndex, CodeBlocks, AstralTable) for the listed codes."""
    astral = sorted({v for v in codes.values() if v > 0xFFFF})
    if len(astral) > 0x800:
        raise SystemExit("%d astral characters do not fit the surrogate range" % len(astral))
    astral_index = {v: k for k, v in enumerate(astral)}

    def entry(code):
        value = codes.get(code, 0)
        return ASTRAL_MARK + astral_index[value] if value > 0xFFFF else value

    index, blocks, numbers = [], [], {}
    for first in range(0, INDEXED, BLOCK):
        block = tuple(entry(code) for code in range(first, first + BLOCK))
        if block not in numbers:
            numbers[block] = len(numbers)
            blocks.extend(block)
        index.append(numbers[block])
    if len(numbers) > 0xFFFF:
        raise SystemExit("too many blocks")
    return index, blocks, astral


def emit_values(declaration, values, digits=4, per_line=12):
    lines = [declaration + " = {"]
    for i in range(0, len(values), per_line):
        lines.append("    " + " ".join("0x%0*X," % (digits, v) for v in values[i:i + per_line]))
    lines.append("};")
    return "\n".join(lines)


def emit(name, count, values):
    return emit_values("const std::array<uint16_t, %d> %s" % (count, name), values)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "uhwpfile_hwp3tables.cpp")
    hanja, symbols = hanja_table(), symbol_table()
    assert len(hanja) == HANJA_COUNT and len(symbols) == SYMBOL_LAST - SYMBOL_FIRST + 1
    index, blocks, astral = code_blocks(read_codes(os.path.join(here, CODES_TSV)))
    text = "\n".join([
        "// Generated by hwp/gen_hwp3_tables.py from the KS X 1001 mapping of",
        "// Python's euc_kr codec and from hwp/data/hwp3-codes.tsv. Do not edit;",
        "// run the script again instead.",
        '#include "hwp/uhwpfile_hwp3codes.h"',
        "",
        "namespace korvix {",
        "",
        "// clang-format off",
        "// Code 0x4000 + k: the k-th KS X 1001 hanja (EUC-KR 0xCA + k / 94, 0xA1 + k % 94).",
        emit("HanjaTable", len(hanja), hanja),
        "",
        "// Code 0x3402 + k: KS X 1001 symbol rows 1 and 2 (code 0x3400 + 96 * (row - 1) + column).",
        emit("SymbolTable", len(symbols), symbols),
        "",
        "// The codes of hwp/data/hwp3-codes.tsv: block of 32 codes -> block number.",
        emit("CodeBlockIndex", len(index), index),
        "",
        "namespace {",
        "",
        "// Per code: its character, 0 when not listed, 0xD800 + k for AstralTable[k].",
        emit_values("constexpr uint16_t kCodeBlocks[%d]" % len(blocks), blocks),
        "",
        "// Characters beyond the Basic Multilingual Plane, in code point order.",
        emit_values("constexpr char32_t kAstralTable[%d]" % len(astral), astral, digits=5, per_line=10),
        "",
        "}  // namespace",
        "",
        "constinit const std::span<const uint16_t> CodeBlocks{kCodeBlocks};",
        "constinit const std::span<const char32_t> AstralTable{kAstralTable};",
        "// clang-format on",
        "",
        "}  // namespace korvix",
        "",
    ])
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
