#!/usr/bin/env python3
# Draws kelvanto's application icon, kelvanto-icon.png: a receipt with a barcode on a
# rounded blue square, 1024 x 1024 RGBA; and the same picture shrunk to the sizes desktops
# and window managers use, icons/kelvanto-{N}.png. Run once in assets/ when the icon
# changes; the PNGs are committed, and the build embeds and installs them.
import os
import random
import struct
import zlib

W = H = 1024
px = bytearray(W * H * 4)


def put(x, y, colour):
    i = (y * W + x) * 4
    px[i:i + 4] = bytes(colour)


def rect(x0, y0, x1, y1, colour):
    for y in range(y0, y1):
        for x in range(x0, x1):
            put(x, y, colour)


# The rounded square, a gradient from top to bottom; transparent corners.
R = 180
for y in range(H):
    for x in range(W):
        dx = max(R - x, 0, x - (W - 1 - R))
        dy = max(R - y, 0, y - (H - 1 - R))
        if dx * dx + dy * dy <= R * R:
            t = y / H
            put(x, y, (int(24 + 20 * t), int(92 + 40 * t), int(140 + 40 * t), 255))

# The paper, torn off in a zigzag at the bottom.
LEFT, RIGHT, TOP, BOTTOM = 282, 742, 150, 850
for y in range(TOP, BOTTOM + 40):
    for x in range(LEFT, RIGHT):
        if y >= BOTTOM:
            k = (x - LEFT) % 46
            if y - BOTTOM > min(k, 46 - k):
                continue
        put(x, y, (250, 250, 247, 255))

rect(372, 210, 652, 246, (40, 40, 40, 255))  # the heading
for i, end in enumerate([600, 560, 620, 520]):  # item lines with their prices
    y = 300 + i * 56
    rect(332, y, end, y + 18, (120, 120, 120, 255))
    rect(642, y, 692, y + 18, (120, 120, 120, 255))
rect(332, 528, 692, 534, (150, 150, 150, 255))  # a rule

random.seed(7)  # the barcode's bars, the same at every run
x = 340
while x < 684:
    w = random.choice([4, 6, 8, 12])
    rect(x, 580, min(x + w, 684), 760, (20, 20, 20, 255))
    x += w + random.choice([4, 6, 8])


def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)



def write_png(path, width, height, rgba):
    rows = b''.join(b'\x00' + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0)) +
           chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))
    with open(path, 'wb') as f:
        f.write(png)


def weights(source, target):
    """For each target pixel, the source pixels it covers and by how much (an area average)."""
    scale = source / target
    out = []
    for t in range(target):
        lo, hi = t * scale, (t + 1) * scale
        cover = []
        for s in range(int(lo), min(int(hi) + 1, source)):
            w = min(hi, s + 1) - max(lo, s)
            if w > 0:
                cover.append((s, w / scale))
        out.append(cover)
    return out


def shrink(size):
    """The picture averaged down to size x size, colour weighted by alpha so that
    transparent corners do not darken the edge."""
    premultiplied = [0.0] * (W * H * 4)
    for i in range(W * H):
        a = px[i * 4 + 3] / 255
        for c in range(3):
            premultiplied[i * 4 + c] = px[i * 4 + c] * a
        premultiplied[i * 4 + 3] = a
    cover = weights(W, size)
    across = [0.0] * (size * H * 4)  # rows shrunk first
    for y in range(H):
        for tx, sources in enumerate(cover):
            for c in range(4):
                across[(y * size + tx) * 4 + c] = sum(premultiplied[(y * W + s) * 4 + c] * w for s, w in sources)
    out = bytearray(size * size * 4)
    for ty, sources in enumerate(cover):
        for x in range(size):
            v = [sum(across[(s * size + x) * 4 + c] * w for s, w in sources) for c in range(4)]
            a = v[3]
            i = (ty * size + x) * 4
            if a > 0:
                out[i:i + 3] = bytes(min(255, round(v[c] / a)) for c in range(3))
            out[i + 3] = min(255, round(a * 255))
    return out


write_png('kelvanto-icon.png', W, H, px)
os.makedirs('icons', exist_ok=True)
for size in (16, 24, 32, 48, 64, 128, 256, 512):
    write_png(f'icons/kelvanto-{size}.png', size, size, shrink(size))
