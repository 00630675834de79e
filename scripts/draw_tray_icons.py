#!/usr/bin/env python3
"""Draws the tray icons into resources/icons: a loop of two arrows, 32x32.

tray-idle.png: both arrows a calm grey (no sync running).
32x32.png:     the busy loop, the upper arrow green and the lower one orange.

Run it again after changing the drawing; the PNGs are committed beside it.
Only the standard library: each pixel is sampled 8x8 times for smooth edges.
"""
import math
import pathlib
import struct
import zlib

SIZE = 32
SAMPLES = 8
CENTRE = 16.0
RADIUS = 10.0
STROKE = 3.4
HEAD_HALF_WIDTH = 4.4
HEAD_LENGTH_DEG = 32.0


def inside_arc(x, y, start_deg, end_deg):
    dx, dy = x - CENTRE, CENTRE - y  # y grows upwards for the angles
    r = math.hypot(dx, dy)
    if abs(r - RADIUS) > STROKE / 2:
        return False
    a = math.degrees(math.atan2(dy, dx)) % 360
    return start_deg <= a <= end_deg


def inside_head(x, y, base_deg):
    """The arrowhead at `base_deg`, pointing clockwise (towards smaller angles)."""
    def point(radius, deg):
        t = math.radians(deg)
        return CENTRE + radius * math.cos(t), CENTRE - radius * math.sin(t)

    a = point(RADIUS - HEAD_HALF_WIDTH, base_deg)
    b = point(RADIUS + HEAD_HALF_WIDTH, base_deg)
    c = point(RADIUS, base_deg - HEAD_LENGTH_DEG)

    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


# Each arrow: its arc (degrees, counter-clockwise from the right) and where its head sits.
UPPER = (48.0, 168.0, 48.0)
LOWER = (228.0, 348.0, 228.0)


def shape_at(x, y):
    for index, (start, end, head) in enumerate((UPPER, LOWER)):
        if inside_arc(x, y, start, end) or inside_head(x, y, head):
            return index
    return None


def draw(colours):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # PNG filter type: none
        for px in range(SIZE):
            hits = [0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    shape = shape_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                    if shape is not None:
                        hits[shape] += 1
            total = hits[0] + hits[1]
            if total == 0:
                row += bytes(4)
                continue
            rgb = [round((colours[0][i] * hits[0] + colours[1][i] * hits[1]) / total) for i in range(3)]
            row += bytes(rgb + [round(255 * total / SAMPLES**2)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


GREY = (138, 143, 152)
GREEN = (46, 158, 79)
ORANGE = (240, 140, 26)

if __name__ == "__main__":
    out = pathlib.Path(__file__).resolve().parent.parent / "resources" / "icons"
    out.mkdir(parents=True, exist_ok=True)
    (out / "tray-idle.png").write_bytes(png(draw((GREY, GREY))))
    (out / "32x32.png").write_bytes(png(draw((GREEN, ORANGE))))
