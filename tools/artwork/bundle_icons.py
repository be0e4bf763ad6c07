#!/usr/bin/env python3
"""Derives the bundle icons in config/icons from the front end's favicon.

Run from anywhere: python3 tools/artwork/bundle_icons.py
Needs ImageMagick's `convert`. The results are committed; the build does not
run this.
"""
import pathlib
import struct
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAVICON = ROOT / "ui" / "favicon.ico"
ICONS = ROOT / "config" / "icons"


def png(size: int, out: pathlib.Path) -> bytes:
    # The favicon's 256 px image, scaled: frame 5 in the icon's directory.
    subprocess.run(["convert", f"{FAVICON}[5]", "-resize", f"{size}x{size}", "-strip",
                    f"PNG32:{out}"], check=True)
    return out.read_bytes()


def icns(entries: list[tuple[bytes, bytes]]) -> bytes:
    # An .icns file: "icns", total length, then (type, length, PNG data) records.
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main() -> None:
    ICONS.mkdir(parents=True, exist_ok=True)
    png(32, ICONS / "32x32.png")
    png(128, ICONS / "128x128.png")
    png(256, ICONS / "128x128@2x.png")
    (ICONS / "icon.ico").write_bytes(FAVICON.read_bytes())
    with tempfile.TemporaryDirectory() as scratch:
        tmp = pathlib.Path(scratch)
        entries = [(b"icp4", png(16, tmp / "16.png")), (b"icp5", png(32, tmp / "32.png")),
                   (b"icp6", png(64, tmp / "64.png")), (b"ic07", png(128, tmp / "128.png")),
                   (b"ic08", png(256, tmp / "256.png"))]
    (ICONS / "icon.icns").write_bytes(icns(entries))


if __name__ == "__main__":
    main()
