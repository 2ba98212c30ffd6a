#!/usr/bin/env python3
"""Draws the launcher icon (an isometric green-topped block on a rounded dark tile) and writes
resources/icon.png (256 px RGBA) and resources/icon.ico (16-128 px as 32-bit bitmaps, 256 px PNG).
Only the standard library is used, so the images can be rebuilt anywhere."""
import math
import struct
import zlib
from pathlib import Path

RESOURCES = Path(__file__).resolve().parent.parent / "resources"
SAMPLES = 4  # supersampling per axis


def rounded_tile_alpha(u, v, radius=0.2):
    dx = max(abs(u - 0.5) - (0.5 - radius), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - radius), 0.0)
    return 1.0 if dx * dx + dy * dy <= radius * radius else 0.0


def block_colour(u, v):
    """Colour of the isometric block at tile coordinates (u, v), or None outside it."""
    cx, top, half, height = 0.5, 0.18, 0.32, 0.34
    x, y = u - cx, v - top
    mid = half * math.tan(math.radians(30))
    # top face: a rhombus
    if abs(x) / half + abs(y - mid) / mid <= 1.0:
        return (118, 196, 76)
    # side faces: below the rhombus's lower edges, above the bottom edges
    if abs(x) <= half and y >= mid:
        lower_edge = mid + mid * (1 - abs(x) / half)
        if y <= lower_edge + height:
            return (134, 96, 67) if x < 0 else (104, 72, 50)
    return None


def pixel(u, v):
    if not rounded_tile_alpha(u, v):
        return (0, 0, 0, 0)
    colour = block_colour(u, v)
    if colour is None:
        shade = int(40 + 30 * (1 - v))
        return (shade, shade + 8, shade + 24, 255)
    return (*colour, 255)


def render(size):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = pixel((px + (sx + 0.5) / SAMPLES) / size,
                                       (py + (sy + 0.5) / SAMPLES) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (SAMPLES * SAMPLES)
            if acc[3]:
                row.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def bmp(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\0" * (mask_row * size)


def ico(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return directory + entries + blobs


def main():
    big = render(256)
    (RESOURCES / "icon.png").write_bytes(png(big))
    images = [(s, bmp(render(s))) for s in (16, 32, 48, 64, 128)] + [(256, png(big))]
    (RESOURCES / "icon.ico").write_bytes(ico(images))


if __name__ == "__main__":
    main()
