#!/usr/bin/env python3
"""Writes the Orvik mascot animations (assets/animations/orvik-<pose>.json).

Hand-built shape layers in the older keyframe form (every keyframe carries "s" and "e", the
last one only "t"), which is what the Qt Lottie player of Qt 6.4 understands.
Run from anywhere: python3 assets/tools/make_orvik.py
"""
import json
import math
import os

FPS = 30
W = H = 200
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "animations")


def rgb(hex_color, alpha=1.0):
    h = hex_color.lstrip("#")
    return [round(int(h[i:i + 2], 16) / 255, 4) for i in (0, 2, 4)] + [alpha]


INK = rgb("#2B302C")
WHITE = rgb("#FFFFFF")
CREAM = rgb("#F3EEE2")
BLUSH = rgb("#F2B8B0")
LEAF = rgb("#7DBB5A")
LEAF_DEEP = rgb("#4E9A45")
STEM = rgb("#3F8A3A")
DROP = rgb("#8CC8F0")
SPARK = rgb("#F6C948")


def static(v):
    return {"a": 0, "k": v}


def ease(kind):
    if kind == "linear":
        return {"x": [0.0], "y": [0.0]}, {"x": [1.0], "y": [1.0]}
    if kind == "out":
        return {"x": [0.0], "y": [0.0]}, {"x": [0.2], "y": [1.0]}
    return {"x": [0.42], "y": [0.0]}, {"x": [0.58], "y": [1.0]}  # in-out


def anim(frames, kind="inout"):
    """frames: [(t, value), ...]; values are numbers or lists."""
    keys = []
    o, i = ease(kind)
    for (t, v), (_, v2) in zip(frames, frames[1:]):
        s = v if isinstance(v, list) else [v]
        e = v2 if isinstance(v2, list) else [v2]
        keys.append({"t": t, "s": s, "e": e, "o": o, "i": i})
    keys.append({"t": frames[-1][0]})
    return {"a": 1, "k": keys}


def prop(v):
    return v if isinstance(v, dict) else static(v)


def ellipse(cx, cy, w, h):
    return {"ty": "el", "d": 1, "p": static([cx, cy]), "s": static([w, h])}


def path(points, closed=False):
    """points: [(x, y, in_dx, in_dy, out_dx, out_dy)] or [(x, y)]."""
    v, ins, outs = [], [], []
    for p in points:
        x, y = p[0], p[1]
        ix, iy, ox, oy = (p[2], p[3], p[4], p[5]) if len(p) == 6 else (0, 0, 0, 0)
        v.append([x, y])
        ins.append([ix, iy])
        outs.append([ox, oy])
    return {"ty": "sh", "ks": static({"i": ins, "o": outs, "v": v, "c": closed})}


def fill(color, opacity=100):
    return {"ty": "fl", "c": static(color), "o": prop(opacity), "r": 1}


def stroke(color, width, opacity=100):
    return {"ty": "st", "c": static(color), "o": prop(opacity), "w": static(width),
            "lc": 2, "lj": 2, "ml": 4}


def transform(anchor=(0, 0), pos=None, scale=100, rot=0, opacity=100):
    if pos is None:
        pos = list(anchor)
    return {"ty": "tr", "a": static(list(anchor)), "p": prop(pos),
            "s": prop(scale if isinstance(scale, dict) else [scale, scale]),
            "r": prop(rot), "o": prop(opacity), "sk": static(0), "sa": static(0)}


def group(name, items, tr=None):
    return {"ty": "gr", "nm": name, "it": items + [tr or transform()]}


def blob(name, cx, cy, w, h, color, line=None, rot=0, opacity=100):
    items = [ellipse(cx, cy, w, h)]
    if line:
        items.append(stroke(INK, line))
    items.append(fill(color))
    return group(name, items, transform((cx, cy), rot=rot, opacity=opacity))


def leaf_shape(x, y, length, width, color):
    # A leaf pointing right from (x, y).
    return [path([(x, y, 0, 0, length * 0.25, -width * 0.9),
                  (x + length, y - width * 0.2, -length * 0.2, -width * 0.5,
                   -length * 0.25, width * 0.8)], True),
            fill(color)]


def sprig(rot):
    stem = group("stem", [path([(100, 34, 0, 0, 0, -6), (104, 18, -3, 5, 0, 0)]), stroke(STEM, 3)])
    big = group("leaf", leaf_shape(104, 18, 26, 10, LEAF),
                transform((104, 18), rot=-24))
    small = group("leaf2", leaf_shape(102, 24, 18, 8, LEAF_DEEP),
                  transform((102, 24), rot=-160))
    return group("sprig", [big, small, stem], transform((100, 34), rot=rot))


def eyes(style, blink=None, look=(0, 0)):
    """style: open, happy, sad, sleepy. blink: animated y-scale for open eyes."""
    out = []
    for cx, side in ((78, -1), (122, 1)):
        if style == "happy":
            out.append(group("eye", [path([(cx - 7, 88, 0, 0, 2, -6), (cx + 7, 88, -2, -6, 0, 0)]),
                                     stroke(WHITE, 3.4)]))
            continue
        px, py = look
        scale = blink if blink is not None else 100
        if isinstance(scale, dict):
            sc = scale
        else:
            sc = [100, scale]
        items = [
            blob("shine", cx + 2.5 + px, 81.5 + py, 3.4, 3.4, WHITE),
            blob("pupil", cx + 1 + px, 85 + py, 7.5, 8.5, INK),
            blob("white", cx, 85, 13, 15, WHITE),
        ]
        if style == "sad":
            items.insert(0, group("brow", [path([(cx - 7 * side, 70, 0, 0, 0, 0),
                                                  (cx + 5 * side, 74, 0, 0, 0, 0)]),
                                           stroke(WHITE, 2.6)]))
        out.append(group("eye", items, transform((cx, 85), scale=sc if isinstance(sc, dict) else {"a": 0, "k": sc})))
    return out


def mouth(style):
    if style == "open":
        return group("mouth", [path([(92, 109, 0, 0, 0, 0), (108, 109, 0, 0, 0, 0),
                                     (100, 118, 5, 0, -5, 0)], True),
                               stroke(INK, 2.2), fill(rgb("#C9625A"))])
    if style == "frown":
        return group("mouth", [path([(93, 115, 0, 0, 2, -4), (107, 115, -2, -4, 0, 0)]),
                               stroke(INK, 2.4)])
    if style == "o":
        return blob("mouth", 100, 113, 6, 7, INK)
    return group("mouth", [path([(92, 109, 0, 0, 1, 4), (100, 109, -1, 4, 1, 4), (108, 109, -1, 4, 0, 0)]),
                           stroke(INK, 2.4)])


def head(eye_style="open", blink=None, look=(0, 0), mouth_style="smile", sprig_rot=0,
         tr=None, cheek_opacity=80):
    items = [
        sprig(sprig_rot),
        *eyes(eye_style, blink, look),
        blob("patchL", 76, 87, 29, 37, INK, rot=28),
        blob("patchR", 124, 87, 29, 37, INK, rot=-28),
        mouth(mouth_style),
        blob("nose", 100, 103, 14, 9, INK),
        blob("cheekL", 64, 104, 16, 9, BLUSH, opacity=cheek_opacity),
        blob("cheekR", 136, 104, 16, 9, BLUSH, opacity=cheek_opacity),
        blob("face", 100, 82, 124, 104, WHITE, line=3.5),
        blob("earL", 52, 40, 38, 38, INK),
        blob("earR", 148, 40, 38, 38, INK),
    ]
    return group("head", items, tr or transform((100, 128)))


def arm(side, rot):
    cx = 58 if side < 0 else 142
    shoulder = (64, 124) if side < 0 else (136, 124)
    return group("arm", [ellipse(cx, 146, 24, 40), fill(INK)],
                 transform(shoulder, rot=rot))


def body(tr=None, arm_l=20, arm_r=-20, extra=None):
    items = [
        blob("footL", 74, 180, 34, 20, INK),
        blob("footR", 126, 180, 34, 20, INK),
        arm(1, arm_r),
        arm(-1, arm_l),
        blob("belly", 100, 152, 56, 42, CREAM),
        blob("body", 100, 146, 100, 78, WHITE, line=3.5),
    ]
    return group("body", (extra or []) + items, tr or transform((100, 186)))


def shadow(scale=100, opacity=14):
    return group("shadow", [ellipse(100, 188, 96, 12), fill(INK)],
                 transform((100, 188), scale=scale, opacity=opacity))


def star(cx, cy, r, color, scale, opacity=100):
    k = r * 0.28
    pts = [(cx, cy - r), (cx + k, cy - k), (cx + r, cy), (cx + k, cy + k),
           (cx, cy + r), (cx - k, cy + k), (cx - r, cy), (cx - k, cy - k)]
    return group("spark", [path(pts, True), fill(color)],
                 transform((cx, cy), scale=scale, opacity=opacity))


def document(name, frames, shapes, layer_pos=None):
    layer = {
        "ddd": 0, "ind": 1, "ty": 4, "nm": name, "sr": 1,
        "ks": {"o": static(100), "r": static(0),
               "p": prop(layer_pos if layer_pos is not None else [100, 100, 0]),
               "a": static([100, 100, 0]), "s": static([100, 100, 100])},
        "ao": 0, "shapes": shapes, "ip": 0, "op": frames, "st": 0, "bm": 0,
    }
    return {"v": "5.5.2", "fr": FPS, "ip": 0, "op": frames, "w": W, "h": H, "nm": name,
            "ddd": 0, "assets": [], "layers": [layer], "markers": []}


def blink_track(total, at):
    return anim([(0, [100, 100]), (at, [100, 100]), (at + 3, [100, 10]), (at + 6, [100, 100]),
                 (total, [100, 100])])


def idle():
    n = 120
    bob = anim([(0, [100, 128]), (60, [100, 130.5]), (n, [100, 128])])
    breathe = anim([(0, [100, 100]), (60, [102.5, 97.5]), (n, [100, 100])])
    sway = anim([(0, -6), (60, 8), (n, -6)])
    return document("orvik-idle", n, [
        head(blink=blink_track(n, 78), sprig_rot=sway, tr=transform((100, 128), pos=bob)),
        body(tr=transform((100, 186), scale=breathe)),
        shadow(),
    ])


def wave():
    n = 60
    arm_r = anim([(0, -20), (10, -150), (18, -118), (26, -150), (34, -118), (42, -150), (n, -20)])
    tilt = anim([(0, 0), (12, -6), (42, -6), (n, 0)])
    sway = anim([(0, 0), (20, 12), (40, -8), (n, 0)])
    return document("orvik-wave", n, [
        head(eye_style="happy", mouth_style="open", sprig_rot=sway,
             tr=transform((100, 128), rot=tilt)),
        body(arm_r=arm_r),
        shadow(),
    ])


def connecting():
    n = 60
    orbit = anim([(0, 0), (n, 360)], "linear")
    tilt = anim([(0, -5), (30, 5), (n, -5)])
    dots = group("orbit", [
        blob("dot1", 100, 6, 11, 11, LEAF),
        blob("dot2", 166, 120, 9, 9, LEAF_DEEP, opacity=80),
        blob("dot3", 34, 120, 7, 7, LEAF, opacity=60),
    ], transform((100, 82), rot=orbit))
    return document("orvik-connecting", n, [
        dots,
        head(look=(2, -3), mouth_style="o", tr=transform((100, 128), rot=tilt)),
        body(arm_l=40, arm_r=-40),
        shadow(),
    ])


def connected():
    n = 90
    hop = anim([(0, [100, 100, 0]), (15, [100, 92, 0]), (30, [100, 100, 0]), (n, [100, 100, 0])])
    shadow_scale = anim([(0, [100, 100]), (15, [84, 84]), (30, [100, 100]), (n, [100, 100])])
    twinkle1 = anim([(0, [0, 0]), (20, [110, 110]), (45, [0, 0]), (n, [0, 0])])
    twinkle2 = anim([(0, [0, 0]), (40, [0, 0]), (60, [100, 100]), (85, [0, 0]), (n, [0, 0])])
    twinkle3 = anim([(0, [60, 60]), (10, [0, 0]), (65, [0, 0]), (80, [90, 90]), (n, [60, 60])])
    sway = anim([(0, -6), (45, 10), (n, -6)])
    doc = document("orvik-connected", n, [
        star(30, 40, 11, SPARK, twinkle1),
        star(172, 64, 9, LEAF, twinkle2),
        star(166, 20, 7, SPARK, twinkle3),
        head(eye_style="happy", mouth_style="open", sprig_rot=sway, cheek_opacity=100),
        body(arm_l=48, arm_r=-48),
    ], layer_pos=hop)
    # The shadow stays on the ground while Orvik hops.
    ground = dict(doc["layers"][0])
    ground = {**ground, "ind": 2, "nm": "ground", "ks": {**ground["ks"], "p": static([100, 100, 0])},
              "shapes": [shadow(scale=shadow_scale)]}
    doc["layers"].append(ground)
    return doc


def disconnecting():
    n = 45
    sink = anim([(0, [100, 128]), (30, [100, 133]), (n, [100, 132])])
    lids = anim([(0, [100, 100]), (25, [100, 45]), (n, [100, 50])])
    droop = anim([(0, 0), (30, 22), (n, 18)])
    arm_r = anim([(0, -20), (12, -70), (24, -40), (n, -20)])
    return document("orvik-disconnecting", n, [
        head(blink=lids, sprig_rot=droop, mouth_style="smile", tr=transform((100, 128), pos=sink)),
        body(arm_r=arm_r),
        shadow(),
    ])


def failed():
    n = 60
    shake = anim([(0, 0), (6, -9), (12, 8), (18, -6), (24, 4), (30, 0), (n, 0)])
    droop = anim([(0, 0), (20, 48), (n, 44)])
    drop_pos = anim([(0, [156, 46]), (24, [158, 58]), (n, [160, 72])])
    drop_op = anim([(0, 0), (10, 100), (45, 100), (n, 0)])
    drop = group("drop", [path([(156, 36, 0, 0, 0, 0), (161, 48, 0, -4, 0, 4), (151, 48, 0, 4, 0, -4)], True),
                          fill(DROP)],
                 transform((156, 44), pos=drop_pos, opacity=drop_op))
    return document("orvik-failed", n, [
        drop,
        head(eye_style="sad", look=(0, 2), mouth_style="frown", sprig_rot=droop,
             tr=transform((100, 128), rot=shake), cheek_opacity=40),
        body(arm_l=8, arm_r=-8),
        shadow(),
    ])


def stalk(name, x, base, height, thick, segments, grow, color=STEM):
    """A jointed bamboo stalk standing on (x, base), growing with `grow` (y-scale, percent)."""
    seg = height / segments
    items = []
    for i in range(segments):
        top = base - (i + 1) * seg
        items.append(group("node", [{"ty": "rc", "d": 1, "p": static([x, top + 1.5]),
                                     "s": static([thick + 3, 3]), "r": static(1.5)},
                                    fill(rgb("#2E6B2C"))]))
        items.append(group("seg", [{"ty": "rc", "d": 1, "p": static([x, top + seg / 2]),
                                    "s": static([thick, seg - 2]), "r": static(thick / 2.6)},
                                   fill(color)]))
    return group(name, items, transform((x, base), scale=grow))


def launch():
    """The launch scene: the grove grows, Orvik pops up and waves (0-4.2 s), then rests in a
    4-second loop (4.2-8.2 s)."""
    n = 246  # 8.2 s
    intro = 126  # 4.2 s
    def grow(start):
        return anim([(0, [100, 0]), (start, [100, 0]), (start + 24, [100, 100]), (n, [100, 100])], "out")
    pop = anim([(0, [0, 0]), (30, [0, 0]), (44, [108, 108]), (52, [100, 100]), (n, [100, 100])], "out")
    arm_r = anim([(0, -20), (56, -20), (66, -150), (74, -118), (82, -150), (90, -118), (98, -150),
                  (112, -20), (n, -20)])
    bob = anim([(0, [100, 128]), (intro, [100, 128]), (intro + 60, [100, 130.5]), (n, [100, 128])])
    sway = anim([(0, 0), (intro, 0), (intro + 60, 10), (n, 0)])
    blink = anim([(0, [100, 100]), (intro + 70, [100, 100]), (intro + 73, [100, 10]),
                  (intro + 76, [100, 100]), (n, [100, 100])])
    leaf_drift = anim([(0, [230, 40]), (intro, [230, 40]), (intro + 60, [236, 52]), (n, [230, 40])])
    orvik = group("orvik", [
        head(blink=blink, sprig_rot=sway, mouth_style="open", tr=transform((100, 128), pos=bob)),
        body(arm_r=arm_r),
        shadow(),
    ], transform((100, 190), pos=[150, 250], scale=pop))
    shapes = [
        group("drift", leaf_shape(230, 40, 22, 8, LEAF), transform((230, 40), pos=leaf_drift, rot=-30)),
        orvik,
        stalk("front-left", 40, 300, 170, 12, 5, grow(8)),
        stalk("front-right", 262, 300, 200, 13, 6, grow(0)),
        stalk("back-left", 72, 300, 230, 9, 7, grow(14), LEAF_DEEP),
        stalk("back-right", 232, 300, 150, 8, 5, grow(20), LEAF_DEEP),
    ]
    doc = document("orvik-launch", n, shapes)
    doc["w"] = doc["h"] = 300
    doc["layers"][0]["ks"]["p"] = static([150, 150, 0])
    doc["layers"][0]["ks"]["a"] = static([150, 150, 0])
    return doc


def main():
    for make in (idle, wave, connecting, connected, disconnecting, failed, launch):
        doc = make()
        with open(os.path.join(OUT, doc["nm"] + ".json"), "w") as out:
            json.dump(doc, out, separators=(",", ":"))
            out.write("\n")


if __name__ == "__main__":
    main()
