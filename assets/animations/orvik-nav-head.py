#!/usr/bin/env python3
"""Writes the selected tab's head: orvik-nav-head.json (a slow blink and a nod, looping) and
orvik-nav-head.png (the still used when the animation cannot play), 96 x 96.
Run from anywhere: python3 assets/animations/orvik-nav-head.py
"""
import json
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import make_orvik as m  # noqa: E402

FRAMES = 90


def document():
    blink = m.anim([(0, [100, 100]), (50, [100, 100]), (53, [100, 10]), (56, [100, 100]),
                    (FRAMES, [100, 100])])
    nod = m.anim([(0, 0), (20, -4), (40, 3), (60, 0), (FRAMES, 0)])
    tr = m.transform((100, 82), pos=[100, 104, 0], scale=128, rot=nod)
    shapes = [m.head(blink=blink, tr=tr)]
    doc = m.document("orvik-nav-head", FRAMES, shapes)
    return doc


# --- a small rasteriser for the still: filled, optionally rotated ellipses, supersampled ---

def hex_rgb(h):
    h = h.lstrip("#")
    return tuple(int(h[i:i + 2], 16) for i in (0, 2, 4))


INK = hex_rgb("#1F2A24")
WHITE = hex_rgb("#FFFFFF")
BLUSH = hex_rgb("#F2B8B0")
LEAF = hex_rgb("#7DBB5A")


def shapes_for_head():
    # (cx, cy, w, h, rotation degrees, colour, alpha) in the 200-unit head space, back to front.
    return [
        (52, 40, 38, 38, 0, INK, 1.0), (148, 40, 38, 38, 0, INK, 1.0),
        (100, 82, 131, 111, 0, INK, 1.0),           # the outline
        (100, 82, 124, 104, 0, WHITE, 1.0),
        (64, 104, 16, 9, 0, BLUSH, 0.8), (136, 104, 16, 9, 0, BLUSH, 0.8),
        (76, 87, 29, 37, 28, INK, 1.0), (124, 87, 29, 37, -28, INK, 1.0),
        (78, 85, 13, 15, 0, WHITE, 1.0), (122, 85, 13, 15, 0, WHITE, 1.0),
        (79, 85, 7.5, 8.5, 0, INK, 1.0), (123, 85, 7.5, 8.5, 0, INK, 1.0),
        (80.5, 81.5, 3.4, 3.4, 0, WHITE, 1.0), (124.5, 81.5, 3.4, 3.4, 0, WHITE, 1.0),
        (100, 103, 14, 9, 0, INK, 1.0),
        (100, 24, 10, 22, 20, LEAF, 1.0),             # the sprig
    ]


def render(size, shapes, view, ss=4):
    """view: (x0, y0, span) of the source space shown."""
    x0, y0, span = view
    px = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]
    prepared = []
    for cx, cy, w, h, rot, col, alpha in shapes:
        r = math.radians(rot)
        prepared.append((cx, cy, (w / 2) ** 2, (h / 2) ** 2, math.cos(r), math.sin(r), col, alpha,
                         max(w, h) / 2))
    n = ss * ss
    for j in range(size):
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(ss):
                for si in range(ss):
                    x = x0 + (i + (si + 0.5) / ss) * span / size
                    y = y0 + (j + (sj + 0.5) / ss) * span / size
                    c = (0.0, 0.0, 0.0)
                    a = 0.0
                    for cx, cy, rx2, ry2, co, sn, col, alpha, reach in prepared:
                        dx, dy = x - cx, y - cy
                        if abs(dx) > reach or abs(dy) > reach:
                            continue
                        u = dx * co + dy * sn
                        v = -dx * sn + dy * co
                        if u * u / rx2 + v * v / ry2 <= 1:
                            c = tuple(c[k] * (1 - alpha) + col[k] * alpha for k in range(3))
                            a = a + (1 - a) * alpha
                    for k in range(3):
                        acc[k] += c[k]
                    acc[3] += a
            a = acc[3] / n
            px[j][i] = tuple(acc[k] / max(acc[3], 1e-9) for k in range(3)) + (a,)
    return px


def write_png(path, px):
    size_h = len(px)
    size_w = len(px[0])
    raw = bytearray()
    for row in px:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((min(255, round(r)), min(255, round(g)), min(255, round(b)),
                          min(255, round(a * 255))))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size_w, size_h, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        out.write(chunk(b"IEND", b""))


def main():
    with open(os.path.join(HERE, "orvik-nav-head.json"), "w") as out:
        json.dump(document(), out, separators=(",", ":"))
        out.write("\n")
    write_png(os.path.join(HERE, "orvik-nav-head.png"),
              render(96, shapes_for_head(), (16, -4, 168)))


if __name__ == "__main__":
    main()
