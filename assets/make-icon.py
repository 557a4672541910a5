#!/usr/bin/env python3
# Draws kelvanto's application icon, kelvanto-icon.png: a receipt with a barcode on a
# rounded blue square, 1024 x 1024 RGBA. Run once when the icon changes; the PNG is
# committed and embedded in kelvanto-bin by the build.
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


rows = b''.join(b'\x00' + bytes(px[y * W * 4:(y + 1) * W * 4]) for y in range(H))
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 8, 6, 0, 0, 0)) +
       chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))
with open('kelvanto-icon.png', 'wb') as f:
    f.write(png)
