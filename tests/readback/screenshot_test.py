#!/usr/bin/env python3
"""A headless Chromium screenshot of one HTML output (the hand-made document
of fixtures/features.json): the page loads without a network, a script or a
sandbox escape, and shows text and table borders.

    screenshot_test.py --render korvix_render_model --out SHOT.png

Exit 0 when the screenshot shows the page, 1 when not, 77 when Chromium is
not installed (the test is skipped).
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def pixels(png):
    """Width, height and rows of RGB(A) bytes of an 8-bit PNG."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, data, width = 8, b"", 0
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", body[:10])
            if depth != 8 or color not in (2, 6):
                raise ValueError("PNG of depth %d, colour type %d" % (depth, color))
            channels = 3 if color == 2 else 4
        elif kind == b"IDAT":
            data += body
        at += 12 + length
    raw = zlib.decompress(data)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(row)
        previous = row
    return width, height, channels, rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--render", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        print("skipped: chromium is not installed")
        return 77
    with tempfile.TemporaryDirectory() as temp:
        page = os.path.join(temp, "page.html")
        with open(page, "wb") as out:
            out.write(subprocess.run([args.render, "--model", os.path.join(HERE, "fixtures", "features.json"),
                                      "--to", "html"], stdout=subprocess.PIPE, check=True).stdout)
        command = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--user-data-dir=" + os.path.join(temp, "profile"),
                   "--screenshot=" + args.out, "--window-size=900,1400", "file://" + page]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        if os.path.exists(args.out):
            os.remove(args.out)
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if not os.path.exists(args.out):
            print(result.stdout.decode(errors="replace")[-2000:])
            print("FAIL: no screenshot")
            return 1
    with open(args.out, "rb") as f:
        width, height, channels, rows = pixels(f.read())
    dark = grey = 0
    for row in rows:
        for x in range(0, width * channels, channels):
            level = min(row[x], row[x + 1], row[x + 2])
            if level < 100:
                dark += 1
            elif level < 200:
                grey += 1
    share = (dark + grey) / (width * height)
    print("screenshot %s: %dx%d, %.1f %% ink (%d dark, %d grey pixels)" % (args.out, width, height, 100 * share,
                                                                          dark, grey))
    if (width, height) != (900, 1400) or not 0.005 < share < 0.5 or dark == 0 or grey == 0:
        print("FAIL: the page does not show its text and tables")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
