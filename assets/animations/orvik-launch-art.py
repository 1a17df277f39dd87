#!/usr/bin/env python3
"""Writes the launch scene's pictures: orvik-launch-grove.svg (the bamboo grove behind Orvik)
and orvik-launch-branding.png (the brand badge, 192 x 192).
Run from anywhere: python3 assets/animations/orvik-launch-art.py
"""
import importlib.util
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
module_def = importlib.util.spec_from_file_location("nav_head", os.path.join(HERE, "orvik-nav-head.py"))
nav = importlib.util.module_from_spec(module_def)
module_def.loader.exec_module(nav)


def grove_svg():
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="360" height="240" viewBox="0 0 360 240">',
             '<ellipse cx="180" cy="226" rx="170" ry="12" fill="#DCE8D2"/>']
    stalks = [(40, 150, 10, "#8FC56B"), (78, 200, 12, "#7DBB5A"), (118, 120, 9, "#A4D184"),
              (242, 130, 9, "#A4D184"), (282, 210, 12, "#7DBB5A"), (322, 160, 10, "#8FC56B")]
    for x, height, thick, colour in stalks:
        top = 226 - height
        parts.append(f'<rect x="{x - thick / 2}" y="{top}" width="{thick}" height="{height}" '
                     f'rx="{thick / 2}" fill="{colour}"/>')
        for k in range(1, height // 40 + 1):
            y = 226 - k * 40
            parts.append(f'<rect x="{x - thick / 2 - 1}" y="{y}" width="{thick + 2}" height="3" '
                         f'rx="1.5" fill="#3F8A3A"/>')
            side = 1 if k % 2 else -1
            lx = x + side * (thick / 2 + 10)
            parts.append(f'<ellipse cx="{lx}" cy="{y - 6}" rx="13" ry="4.5" fill="#5FAE55" '
                         f'transform="rotate({-25 * side} {lx} {y - 6})"/>')
    parts.append('</svg>')
    return "\n".join(parts) + "\n"


def badge_shapes():
    shapes = [(100, 100, 196, 196, 0, nav.hex_rgb("#E1F0E2"), 1.0)]
    # The head, scaled into the badge.
    for cx, cy, w, h, rot, col, alpha in nav.shapes_for_head():
        shapes.append((100 + (cx - 100) * 0.72, 112 + (cy - 82) * 0.72, w * 0.72, h * 0.72, rot,
                       col, alpha))
    return shapes


def main():
    with open(os.path.join(HERE, "orvik-launch-grove.svg"), "w") as out:
        out.write(grove_svg())
    nav.write_png(os.path.join(HERE, "orvik-launch-branding.png"),
                  nav.render(192, badge_shapes(), (0, 0, 200), ss=3))


if __name__ == "__main__":
    main()
