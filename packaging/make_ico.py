#!/usr/bin/env python3
"""Packs the rendered PNG sizes of the program's icon into one Windows .ico
(the icon in the executable, Explorer and the Start menu). Windows Vista and
later read PNG images inside an .ico as they are.

Usage: make_ico.py OUTPUT.ico INPUT.png...   (each a square PNG of at most 256 px)
"""
import struct
import sys


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG file")
    return struct.unpack(">II", data[16:24])


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    images = []
    for name in sys.argv[2:]:
        with open(name, "rb") as f:
            data = f.read()
        width, height = png_size(data)
        if width != height or width > 256:
            raise SystemExit(f"{name}: {width}x{height}, not a square of at most 256 px")
        images.append((width, data))
    images.sort()
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory = b""
    for width, data in images:
        side = 0 if width == 256 else width  # 0 stands for 256
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(header + directory + b"".join(data for _, data in images))
    return 0


if __name__ == "__main__":
    sys.exit(main())
