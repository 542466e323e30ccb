#!/usr/bin/env python3
# Usage: make_icons.py [--sizes 16,32,48,256] [--variant N] OUT.ico  (writes OUT-<size>.png too)
"""Test icons: square RGBA PNGs written with zlib alone, packed into an .ico by icoutils'
icotool. Images of 256 pixels stay PNG-compressed (icotool -r); the others become 32-bit DIBs.
Each variant has its own colours, so that two icons made here never compare equal."""

import argparse
import struct
import subprocess
import sys
import zlib
from pathlib import Path


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_bytes(size, variant):
    rows = bytearray()
    for y in range(size):
        rows.append(0)  # filter type None
        for x in range(size):
            red = (x * 255) // (size - 1)
            green = (y * 255) // (size - 1)
            blue = (size * 7 + variant * 61) & 0xFF
            # Alpha other than 0 and 255 keeps icotool from choosing a palette.
            alpha = 255 - ((x + y + variant * 17) % 64)
            rows += bytes((red, green, blue, alpha))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", default="16,32,48,256")
    parser.add_argument("--variant", type=int, default=0)
    parser.add_argument("output", type=Path)
    args = parser.parse_args()

    command = ["icotool", "-c", "-o", str(args.output)]
    for size in (int(text) for text in args.sizes.split(",")):
        if not 1 < size <= 256:
            sys.exit(f"make_icons.py: size {size} is not between 2 and 256")
        png = args.output.with_name(f"{args.output.stem}-{size}.png")
        png.write_bytes(png_bytes(size, args.variant))
        command += ["-r", str(png)] if size == 256 else [str(png)]
    subprocess.run(command, check=True)


if __name__ == "__main__":
    main()
