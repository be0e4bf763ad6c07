#!/usr/bin/env python3
"""Draws the front end's artwork with ImageMagick and writes it into ui/.

The character is a small purple lark ("Larkspur"); five scenes for the loading
frames, one logo, and the page icon on a yellow ground. Run once by hand when
the artwork changes; the output is committed:  python3 tools/artwork/generate.py
Needs only ImageMagick's `convert` and the DejaVu fonts.
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.normpath(os.path.join(HERE, "..", "..", "ui"))

GROUND = "#6FBCE8"
ICON_GROUND = "#F6C945"
INK = "#16324A"
PURPLE = "#8E6BC9"
PURPLE_DARK = "#6A4BA6"
OUTLINE = "#2B1F4A"
BELLY = "#F6EBD2"
BEAK = "#F2A23A"
FONT = "DejaVu-Sans-Bold"
NAME = "Larkspur"
SRGB_PROFILE = "/usr/share/color/icc/ghostscript/srgb.icc"

# Fixed chunks only, so that regenerating unchanged artwork gives the same bytes.
REPRODUCIBLE = ["-define", "png:exclude-chunks=date,time"]


def bird(x, y, scale, wings_up=False, eyes_closed=False, turn=0):
    """MVG for the lark centred at (x, y); about 300 x 260 units at scale 1."""
    eye = ("fill none stroke '%s' stroke-width 6 path 'M 62,-82 Q 76,-68 90,-82'" % OUTLINE
           if eyes_closed else
           "stroke '%s' stroke-width 4 fill white circle 76,-82 76,-64\n"
           "stroke none fill '%s' circle 81,-80 81,-71\n"
           "fill white circle 84,-84 84,-81" % (OUTLINE, OUTLINE))
    wing = ("polygon -40,-10 -110,-120 -10,-60 20,-10" if wings_up else
            "ellipse -15,10 55,32 0,360")
    return f"""
push graphic-context
translate {x},{y}
scale {scale},{scale}
rotate {turn}
stroke '{OUTLINE}' stroke-width 6
stroke-linejoin round
fill '{PURPLE_DARK}' polygon -80,-5 -160,-50 -150,-10 -165,25 -80,25
stroke '{BEAK}' stroke-width 9 stroke-linecap round
line -25,65 -30,118
line 20,65 24,118
line -30,118 -48,124
line 24,118 42,124
stroke '{OUTLINE}' stroke-width 6
fill '{PURPLE}' ellipse 0,0 92,76 0,360
fill '{BELLY}' ellipse 22,22 56,44 0,360
fill '{PURPLE}' circle 62,-72 62,-20
fill '{PURPLE_DARK}' polygon 40,-118 28,-160 62,-124 70,-168 84,-120
fill '{PURPLE_DARK}' {wing}
fill '{BEAK}' polygon 108,-78 156,-64 108,-50
fill '#F29BB5' stroke none circle 92,-52 92,-42
{eye}
pop graphic-context
"""


def flower(x, y, height, scale=1.0):
    """A larkspur spike: a green stem with purple blossoms up its top half."""
    parts = [f"push graphic-context\ntranslate {x},{y}\nscale {scale},{scale}",
             f"stroke '#3E7A12' stroke-width 8 line 0,0 0,{-height}",
             f"fill '#4E9A1A' stroke '#2F5E0C' stroke-width 3 ellipse -22,-40 24,10 0,360",
             f"ellipse 22,-70 24,10 0,360"]
    steps = 6
    for i in range(steps):
        by = -height + i * (height * 0.5 / steps)
        r = 10 + i * 2
        side = -1 if i % 2 else 1
        parts.append(f"fill '#7A5CD6' stroke '{OUTLINE}' stroke-width 3 "
                     f"circle {side * 8},{by:.0f} {side * 8 + r},{by:.0f}")
        parts.append(f"fill '#F6EBD2' stroke none circle {side * 8},{by:.0f} {side * 8 + 3},{by:.0f}")
    parts.append("pop graphic-context")
    return "\n".join(parts)


def cloud(x, y, s):
    return (f"push graphic-context\ntranslate {x},{y}\nscale {s},{s}\n"
            "fill white stroke none\n"
            "ellipse 0,0 70,38 0,360\nellipse -55,12 45,28 0,360\n"
            "ellipse 55,12 48,28 0,360\nellipse 10,-28 42,34 0,360\n"
            "pop graphic-context")


def sun(x, y, r):
    rays = []
    for i in range(12):
        rays.append(f"push graphic-context\ntranslate {x},{y}\nrotate {i * 30}\n"
                    f"fill '#F9D648' stroke none polygon {r + 10},-8 {r + 42},0 {r + 10},8\n"
                    "pop graphic-context")
    return "\n".join(rays) + f"\nfill '#F9D648' stroke '#E0A92A' stroke-width 5 circle {x},{y} {x + r},{y}"


def mound(cx, cy, rx, ry):
    return f"fill '#7CC35A' stroke '#3E7A12' stroke-width 5 ellipse {cx},{cy} {rx},{ry} 180,360"


def book(x, y):
    return (f"push graphic-context\ntranslate {x},{y}\n"
            f"stroke '{OUTLINE}' stroke-width 5 stroke-linejoin round\n"
            "fill '#FFFFFF' polygon 0,0 -110,-20 -110,60 0,80\n"
            "fill '#FFFFFF' polygon 0,0 110,-20 110,60 0,80\n"
            "stroke '#9FB3C8' stroke-width 4\n"
            "line -90,0 -20,12\nline -90,20 -20,32\nline -90,40 -20,52\n"
            "line 20,12 90,0\nline 20,32 90,20\nline 20,52 90,40\n"
            "pop graphic-context")


def stars(points):
    out = []
    for (x, y, s) in points:
        pts = []
        for k in range(10):
            import math
            rad = s if k % 2 == 0 else s * 0.45
            a = math.pi / 2 + k * math.pi / 5
            pts.append(f"{x + rad * math.cos(a):.1f},{y - rad * math.sin(a):.1f}")
        out.append(f"fill '#FFF3A8' stroke '#E0A92A' stroke-width 3 polygon {' '.join(pts)}")
    return "\n".join(out)


def letters(text, size, ypos):
    return ["-font", FONT, "-pointsize", str(size), "-fill", INK, "-stroke", "none",
            "-gravity", "south", "-annotate", f"+0+{ypos}", text]


def zzz():
    return (f"push graphic-context\nfill '{INK}' stroke none\n"
            f"font '{FONT}'\nfont-size 44\ntext 560,200 'z'\n"
            "font-size 58\ntext 600,150 'z'\nfont-size 74\ntext 650,90 'Z'\npop graphic-context")


SCENES = [
    # 0: standing on a mound beside a larkspur spike
    mound(400, 640, 330, 80) + "\n" + flower(600, 600, 330) + "\n" + bird(360, 440, 1.25),
    # 1: flying among clouds
    cloud(170, 170, 1.0) + "\n" + cloud(640, 540, 0.8) + "\n" + bird(400, 360, 1.2, wings_up=True, turn=-12),
    # 2: reading a book
    mound(400, 650, 330, 70) + "\n" + bird(380, 390, 1.2) + "\n" + book(420, 520),
    # 3: greeting the sun, wings raised
    sun(640, 150, 70) + "\n" + mound(400, 650, 330, 70) + "\n" + flower(160, 620, 260, 0.9)
    + "\n" + bird(400, 450, 1.2, wings_up=True),
    # 4: dozing under the stars
    stars([(130, 120, 28), (260, 70, 18), (700, 300, 22), (90, 330, 16)]) + "\n"
    + mound(400, 650, 330, 70) + "\n" + bird(390, 470, 1.25, eyes_closed=True) + "\n" + zzz(),
]


def run(args):
    subprocess.run(["convert"] + args, check=True)


def frames(tmp):
    for i, scene in enumerate(SCENES):
        run(["-size", "800x800", f"xc:{GROUND}", "-draw", scene] + letters(NAME, 84, 34)
            + ["-alpha", "off", "-type", "TrueColor", "-interlace", "none"] + REPRODUCIBLE
            + [f"PNG24:{os.path.join(UI, f'load{i}.png')}"])


def logo(tmp):
    body = (cloud(190, 200, 1.1) + "\n" + flower(770, 760, 420, 1.2) + "\n"
            + mound(512, 830, 420, 100) + "\n" + bird(470, 560, 1.6))
    profile = ["-profile", SRGB_PROFILE] if os.path.exists(SRGB_PROFILE) else []
    run(["-size", "1024x1024", f"xc:{GROUND}", "-draw", body] + letters(NAME, 110, 46)
        + ["-alpha", "off", "-type", "TrueColor", "-interlace", "none"] + profile
        + ["-units", "PixelsPerCentimeter", "-density", "37.79"] + REPRODUCIBLE
        + [f"PNG24:{os.path.join(UI, 'splash-logo.png')}"])


def favicon(tmp):
    master = os.path.join(tmp, "icon256.png")
    body = (f"fill '{ICON_GROUND}' stroke none roundrectangle 0,0 255,255 40,40\n"
            + bird(128, 112, 0.62))
    run(["-size", "256x256", "xc:none", "-draw", body] + letters(NAME, 40, 10)
        + REPRODUCIBLE + [f"PNG32:{master}"])
    images = []
    for size in (32, 16, 24, 48, 64, 256):
        out = os.path.join(tmp, f"icon{size}.out.png")
        run([master, "-filter", "Lanczos", "-resize", f"{size}x{size}"] + REPRODUCIBLE
            + [f"PNG32:{out}"])
        with open(out, "rb") as f:
            images.append((size, f.read()))
    # ICO: header, one 16-byte directory entry per image, then the PNG streams.
    offset = 6 + 16 * len(images)
    head = struct.pack("<HHH", 0, 1, len(images))
    entries, data = b"", b""
    for size, png in images:
        dim = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    with open(os.path.join(UI, "favicon.ico"), "wb") as f:
        f.write(head + entries + data)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        frames(tmp)
        logo(tmp)
        favicon(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
