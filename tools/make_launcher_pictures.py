#!/usr/bin/python3
"""Draws the launcher's pictures into assets/img/ from plain shapes: the box
art shown when a game has none, the pad pictures of the player cards, the
header's brand mark and wordmark, the Transfer Pak cartridges, the disc
verdict icons, the memory card and the country-flag sheet.

Only the Python standard library is used: each picture is a small RGBA
canvas, shapes are filled with 4x4 supersampled coverage, and the result is
written as an uncompressed 32-bit top-left TGA (or, for the flag sheet, a
zlib-compressed RGBA PNG). The output depends on nothing but this file, so
running it again gives the same bytes; the files are committed and the build
copies them beside the program.

Usage: tools/make_launcher_pictures.py [out_dir]   (default: assets/img)
"""
import math
import os
import struct
import sys
import zlib

SS = 4  # subsamples per pixel side


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(w * h)]  # premultiplied RGBA, 0..1

    def fill(self, inside, box, colour):
        """Composites colour over every pixel of box by the share of its
        subsamples for which inside(x, y) holds."""
        r, g, b = (c / 255.0 for c in colour[:3])
        a = (colour[3] if len(colour) > 3 else 255) / 255.0
        x0, y0, x1, y1 = box
        x0, y0 = max(0, int(math.floor(x0))), max(0, int(math.floor(y0)))
        x1, y1 = min(self.w, int(math.ceil(x1))), min(self.h, int(math.ceil(y1)))
        offs = [(i + 0.5) / SS for i in range(SS)]
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for oy in offs:
                    for ox in offs:
                        if inside(x + ox, y + oy):
                            hits += 1
                if not hits:
                    continue
                k = a * hits / (SS * SS)
                p = self.px[y * self.w + x]
                p[0] = r * k + p[0] * (1 - k)
                p[1] = g * k + p[1] * (1 - k)
                p[2] = b * k + p[2] * (1 - k)
                p[3] = k + p[3] * (1 - k)

    # -- shapes ---------------------------------------------------------

    def rect(self, x0, y0, x1, y1, colour, radius=0.0):
        rad = min(radius, (x1 - x0) / 2, (y1 - y0) / 2)

        def inside(x, y):
            if x < x0 or x >= x1 or y < y0 or y >= y1:
                return False
            if rad <= 0:
                return True
            cx = min(max(x, x0 + rad), x1 - rad)
            cy = min(max(y, y0 + rad), y1 - rad)
            return (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad

        self.fill(inside, (x0, y0, x1, y1), colour)

    def ellipse(self, cx, cy, rx, ry, colour):
        def inside(x, y):
            return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0

        self.fill(inside, (cx - rx, cy - ry, cx + rx, cy + ry), colour)

    def circle(self, cx, cy, r, colour):
        self.ellipse(cx, cy, r, r, colour)

    def ring(self, cx, cy, r_out, r_in, colour):
        def inside(x, y):
            d = (x - cx) ** 2 + (y - cy) ** 2
            return r_in * r_in <= d <= r_out * r_out

        self.fill(inside, (cx - r_out, cy - r_out, cx + r_out, cy + r_out), colour)

    def polygon(self, pts, colour):
        n = len(pts)

        def inside(x, y):
            odd = False
            j = n - 1
            for i in range(n):
                xi, yi = pts[i]
                xj, yj = pts[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    odd = not odd
                j = i
            return odd

        xs = [p[0] for p in pts]
        ys = [p[1] for p in pts]
        self.fill(inside, (min(xs), min(ys), max(xs), max(ys)), colour)

    def line(self, ax, ay, bx, by, width, colour):
        """A stroke with round caps."""
        dx, dy = bx - ax, by - ay
        ll = dx * dx + dy * dy or 1e-9
        hw = width / 2

        def inside(x, y):
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / ll))
            px, py = ax + t * dx, ay + t * dy
            return (x - px) ** 2 + (y - py) ** 2 <= hw * hw

        self.fill(inside, (min(ax, bx) - hw, min(ay, by) - hw, max(ax, bx) + hw, max(ay, by) + hw), colour)

    def shape(self, inside, box, colour):
        self.fill(inside, box, colour)

    # -- output ---------------------------------------------------------

    def rgba_rows(self):
        rows = []
        for y in range(self.h):
            row = bytearray()
            for x in range(self.w):
                r, g, b, a = self.px[y * self.w + x]
                if a <= 0:
                    row += b"\0\0\0\0"
                    continue
                row += bytes((round(min(1.0, r / a) * 255), round(min(1.0, g / a) * 255),
                              round(min(1.0, b / a) * 255), round(a * 255)))
            rows.append(bytes(row))
        return rows


def write_tga(path, canvas):
    # Uncompressed true colour, 32 bits, 8 alpha bits, first row at the top.
    head = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, canvas.w, canvas.h, 32, 0x28)
    body = bytearray()
    for row in canvas.rgba_rows():
        for i in range(0, len(row), 4):
            body += bytes((row[i + 2], row[i + 1], row[i], row[i + 3]))
    with open(path, "wb") as f:
        f.write(head + bytes(body))


def write_png(path, canvas):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + row for row in canvas.rgba_rows())
    ihdr = struct.pack(">IIBBBBB", canvas.w, canvas.h, 8, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------
# Colours.

INK = (28, 30, 38)
SHELL = (196, 199, 206)
SHELL_DARK = (150, 154, 164)
SHELL_EDGE = (92, 96, 108)
ACCENT = (240, 168, 48)
ACCENT_DEEP = (196, 112, 28)
NIGHT = (24, 28, 58)
DUSK = (70, 44, 108)
WHITE = (250, 250, 250)


def wheel(c, cx, cy, r, colour, hub_colour, spokes=8):
    """The project's mark: a rimmed wheel with spokes and a hub."""
    c.ring(cx, cy, r, r * 0.80, colour)
    for i in range(spokes):
        a = math.pi * 2 * i / spokes + math.pi / spokes
        c.line(cx + math.cos(a) * r * 0.22, cy + math.sin(a) * r * 0.22, cx + math.cos(a) * r * 0.84,
               cy + math.sin(a) * r * 0.84, max(1.5, r * 0.09), colour)
    c.circle(cx, cy, r * 0.26, colour)
    c.circle(cx, cy, r * 0.11, hub_colour)


# ---------------------------------------------------------------------------
# Pictures.


def boxart():
    w, h = 240, 300
    c = Canvas(w, h)
    for y in range(h):  # night sky fading to dusk
        t = y / (h - 1)
        col = tuple(round(NIGHT[i] * (1 - t) + DUSK[i] * t) for i in range(3))
        c.rect(0, y, w, y + 1, col)
    for i in range(28):  # fixed star field
        x = (i * 97 + 31) % w
        y = (i * 53 + 17) % 150
        c.circle(x + 0.5, y + 0.5, 1.0 + (i % 3) * 0.4, (230, 230, 255, 200))
    c.polygon([(0, 230), (70, 190), (130, 215), (190, 180), (240, 205), (240, 300), (0, 300)], (36, 24, 60))
    c.rect(0, 262, w, 300, (20, 16, 36))
    wheel(c, 120, 140, 70, ACCENT, NIGHT, spokes=10)
    c.ring(120, 140, 86, 82, (240, 168, 48, 110))
    c.rect(40, 268, 200, 274, ACCENT, radius=3)
    c.rect(70, 280, 170, 284, (240, 168, 48, 150), radius=2)
    return c


def pad(sticks, face_colours):
    """A two-grip pad, 240 x 156: outline, shell, D-pad, four face buttons,
    two small centre buttons and, when asked, two sticks."""
    w, h = 240, 156
    c = Canvas(w, h)

    def body(inset):
        def inside(x, y):
            if 30 + inset <= x <= 210 - inset and 22 + inset <= y <= 92 - inset:
                return True
            for gx in (62, 178):
                if ((x - gx) / (46 - inset)) ** 2 + ((y - 70) / (40 - inset)) ** 2 <= 1.0:
                    return True
                # grips reaching down and outwards
                ax, ay, bx, by = gx, 80, gx + (-20 if gx < 120 else 20), 126
                dx, dy = bx - ax, by - ay
                t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
                if (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= (24 - inset) ** 2:
                    return True
            return False

        return inside

    c.shape(body(0), (0, 0, w, h), SHELL_EDGE)
    c.shape(body(3), (0, 0, w, h), SHELL)
    c.rect(36, 25, 204, 31, (220, 222, 228), radius=3)  # top highlight
    # D-pad
    c.circle(62, 64, 27, SHELL_DARK)
    c.rect(53, 43, 71, 85, INK, radius=3)
    c.rect(41, 55, 83, 73, INK, radius=3)
    c.circle(62, 64, 4, (70, 74, 86))
    # Face buttons
    c.circle(178, 64, 29, SHELL_DARK)
    for (dx, dy), col in zip(((0, -16), (16, 0), (0, 16), (-16, 0)), face_colours):
        c.circle(178 + dx, 64 + dy, 8.5, INK)
        c.circle(178 + dx, 64 + dy, 5.5, col)
    # Centre buttons
    c.rect(100, 55, 116, 61, SHELL_EDGE, radius=3)
    c.rect(124, 55, 140, 61, SHELL_EDGE, radius=3)
    if sticks:
        for sx in (94, 146):
            c.circle(sx, 100, 19, SHELL_EDGE)
            c.circle(sx, 100, 15, INK)
            c.circle(sx, 100, 10, (60, 64, 76))
        c.circle(120, 78, 4, (220, 60, 50))  # mode light
    return c


FACE_PSX = [(64, 196, 150), (232, 86, 86), (96, 140, 232), (222, 120, 200)]
FACE_GENERIC = [(240, 196, 60), (232, 86, 86), (96, 140, 232), (80, 196, 100)]


def brand_mark():
    c = Canvas(88, 66)
    wheel(c, 44, 33, 30, ACCENT, (0, 0, 0, 0), spokes=8)
    return c


# 5 x 7 block letters for the wordmark.
LETTERS = {
    "P": ["1111.", "1...1", "1...1", "1111.", "1....", "1....", "1...."],
    "L": ["1....", "1....", "1....", "1....", "1....", "1....", "11111"],
    "A": [".111.", "1...1", "1...1", "11111", "1...1", "1...1", "1...1"],
    "Y": ["1...1", "1...1", ".1.1.", "..1..", "..1..", "..1..", "..1.."],
    "S": [".1111", "1....", "1....", ".111.", "....1", "....1", "1111."],
    "T": ["11111", "..1..", "..1..", "..1..", "..1..", "..1..", "..1.."],
    "I": ["11111", "..1..", "..1..", "..1..", "..1..", "..1..", "11111"],
    "O": [".111.", "1...1", "1...1", "1...1", "1...1", "1...1", ".111."],
    "N": ["1...1", "11..1", "1.1.1", "1.1.1", "1..11", "1...1", "1...1"],
}


def wordmark(text):
    cell = 5.0
    gap = 2
    w = int(len(text) * (5 + gap) * cell - gap * cell) + 4
    h = int(7 * cell) + 4
    c = Canvas(w, h)
    x = 2.0
    for ch in text:
        rows = LETTERS[ch]
        for ry, row in enumerate(rows):
            for rx, bit in enumerate(row):
                if bit == "1":
                    c.rect(x + rx * cell, 2 + ry * cell, x + (rx + 1) * cell, 2 + (ry + 1) * cell, (236, 236, 242),
                           radius=1.2)
        x += (5 + gap) * cell
    return c


def cartridge(colour):
    """A game cartridge, 120 x 132; colour None draws the empty slot."""
    c = Canvas(120, 132)
    if colour is None:
        c.rect(8, 8, 112, 124, (120, 124, 136), radius=10)
        c.rect(11, 11, 109, 121, (40, 42, 52), radius=8)
        c.rect(22, 100, 98, 108, (70, 74, 86), radius=3)
        return c
    dark = tuple(max(0, int(v * 0.62)) for v in colour)
    light = tuple(min(255, int(v + (255 - v) * 0.45)) for v in colour)
    c.polygon([(10, 14), (110, 14), (110, 96), (100, 124), (20, 124), (10, 96)], dark)
    c.polygon([(13, 17), (107, 17), (107, 95), (98, 121), (22, 121), (13, 95)], colour)
    c.rect(24, 26, 96, 78, light, radius=5)
    c.rect(30, 32, 90, 44, (255, 255, 255, 170), radius=3)
    for i in range(6):
        c.rect(30 + i * 11, 102, 36 + i * 11, 114, dark, radius=2)
    return c


def verdict(kind):
    c = Canvas(64, 64)
    col = {"ok": (60, 186, 100), "warn": (236, 170, 40), "bad": (222, 70, 70), "none": (130, 136, 150)}[kind]
    if kind == "warn":
        c.polygon([(32, 4), (62, 58), (2, 58)], col)
        c.line(32, 22, 32, 40, 6.5, WHITE)
        c.circle(32, 49, 3.6, WHITE)
        return c
    c.circle(32, 32, 29, col)
    if kind == "ok":
        c.line(18, 33, 28, 43, 6.5, WHITE)
        c.line(28, 43, 47, 22, 6.5, WHITE)
    elif kind == "bad":
        c.line(21, 21, 43, 43, 6.5, WHITE)
        c.line(43, 21, 21, 43, 6.5, WHITE)
    else:
        c.line(19, 32, 45, 32, 6.5, WHITE)
    return c


def memcard():
    c = Canvas(148, 164)
    outline = [(6, 6), (112, 6), (142, 36), (142, 158), (6, 158)]
    c.polygon(outline, (60, 64, 76))
    c.polygon([(10, 10), (110, 10), (138, 38), (138, 154), (10, 154)], (104, 108, 122))
    c.rect(22, 24, 110, 92, (220, 222, 230), radius=6)
    wheel(c, 66, 58, 22, ACCENT_DEEP, (220, 222, 230), spokes=6)
    c.rect(22, 106, 126, 112, (80, 84, 98), radius=3)
    for i in range(7):
        c.rect(22 + i * 15, 124, 32 + i * 15, 146, (214, 176, 80), radius=2)
    return c


# ---------------------------------------------------------------------------
# The flag sheet: 26 x 26 cells, row = first letter, column = second letter.
# Only flags made of plain bands, crosses and discs are drawn; every other
# cell stays empty (the launcher shows such a code as text).

CELL_W, CELL_H = 36, 24

RED = (206, 32, 41)
BLUE = (0, 56, 147)
WHITE_F = (255, 255, 255)
GREEN = (0, 146, 70)
YELLOW = (252, 209, 22)
BLACK = (0, 0, 0)
ORANGE = (255, 130, 0)
SKY = (116, 172, 223)
MAROON = (158, 48, 57)

H = "h"  # horizontal bands, weights optional
V = "v"  # vertical bands
FLAGS = {
    "AM": (H, [RED, BLUE, (242, 168, 0)]),
    "AT": (H, [RED, WHITE_F, RED]),
    "BE": (V, [BLACK, YELLOW, RED]),
    "BG": (H, [WHITE_F, GREEN, RED]),
    "BO": (H, [RED, YELLOW, GREEN]),
    "CI": (V, [ORANGE, WHITE_F, GREEN]),
    "CO": (H, [(YELLOW, 2), BLUE, RED]),
    "DE": (H, [BLACK, (221, 0, 0), (255, 206, 0)]),
    "EE": (H, [(0, 114, 206), BLACK, WHITE_F]),
    "ES": (H, [RED, (YELLOW, 2), RED]),
    "FR": (V, [BLUE, WHITE_F, RED]),
    "GA": (H, [GREEN, YELLOW, BLUE]),
    "GN": (V, [RED, YELLOW, GREEN]),
    "HU": (H, [RED, WHITE_F, GREEN]),
    "ID": (H, [RED, WHITE_F]),
    "IE": (V, [GREEN, WHITE_F, ORANGE]),
    "IT": (V, [GREEN, WHITE_F, RED]),
    "LT": (H, [YELLOW, GREEN, RED]),
    "LU": (H, [RED, WHITE_F, SKY]),
    "LV": (H, [(MAROON, 2), WHITE_F, (MAROON, 2)]),
    "MC": (H, [RED, WHITE_F]),
    "ML": (V, [GREEN, YELLOW, RED]),
    "MU": (H, [RED, BLUE, YELLOW, GREEN]),
    "NG": (V, [GREEN, WHITE_F, GREEN]),
    "NL": (H, [(174, 28, 40), WHITE_F, (33, 70, 139)]),
    "PE": (V, [RED, WHITE_F, RED]),
    "PL": (H, [WHITE_F, (220, 20, 60)]),
    "RO": (V, [BLUE, YELLOW, RED]),
    "RU": (H, [WHITE_F, BLUE, RED]),
    "SL": (H, [GREEN, WHITE_F, BLUE]),
    "TD": (V, [BLUE, YELLOW, RED]),
    "TH": (H, [RED, WHITE_F, (BLUE, 2), WHITE_F, RED]),
    "UA": (H, [(0, 87, 183), (255, 215, 0)]),
    "YE": (H, [RED, WHITE_F, BLACK]),
    # Discs on a field: (field, disc, centre x as a share of the width).
    "JP": ("disc", WHITE_F, RED, 0.5),
    "BD": ("disc", (0, 106, 78), (244, 42, 65), 0.45),
    "PW": ("disc", (0, 153, 255), (255, 222, 0), 0.42),
    # Nordic crosses: (field, cross, inner cross or None).
    "DK": ("nordic", RED, WHITE_F, None),
    "SE": ("nordic", (0, 106, 167), (254, 204, 0), None),
    "FI": ("nordic", WHITE_F, (0, 47, 108), None),
    "NO": ("nordic", (186, 12, 47), WHITE_F, (0, 32, 91)),
    "IS": ("nordic", (2, 82, 156), WHITE_F, (220, 30, 53)),
    "CH": ("swiss", RED, WHITE_F),
}


def band_list(design):
    return [(b, 1) if len(b) == 3 and isinstance(b[0], int) else b for b in design]


def draw_flag(c, x0, y0, design):
    w, h = CELL_W, CELL_H
    kind = design[0]
    if kind in (H, V):
        bands = band_list(design[1])
        total = sum(wt for _, wt in bands)
        at = 0
        for col, wt in bands:
            a = at * (h if kind == H else w) / total
            b = (at + wt) * (h if kind == H else w) / total
            if kind == H:
                c.rect(x0, y0 + a, x0 + w, y0 + b, col)
            else:
                c.rect(x0 + a, y0, x0 + b, y0 + h, col)
            at += wt
    elif kind == "disc":
        _, field, disc, cx = design
        c.rect(x0, y0, x0 + w, y0 + h, field)
        c.circle(x0 + w * cx, y0 + h / 2, h * 0.3, disc)
    elif kind == "nordic":
        _, field, cross, inner = design
        c.rect(x0, y0, x0 + w, y0 + h, field)
        t = h * 0.24
        cx = x0 + w * 0.36
        c.rect(cx - t / 2, y0, cx + t / 2, y0 + h, cross)
        c.rect(x0, y0 + h / 2 - t / 2, x0 + w, y0 + h / 2 + t / 2, cross)
        if inner:
            t2 = t * 0.5
            c.rect(cx - t2 / 2, y0, cx + t2 / 2, y0 + h, inner)
            c.rect(x0, y0 + h / 2 - t2 / 2, x0 + w, y0 + h / 2 + t2 / 2, inner)
    elif kind == "swiss":
        _, field, cross = design
        c.rect(x0, y0, x0 + w, y0 + h, field)
        mx, my, s = x0 + w / 2, y0 + h / 2, h * 0.6
        c.rect(mx - s * 0.16, my - s / 2, mx + s * 0.16, my + s / 2, cross)
        c.rect(mx - s / 2, my - s * 0.16, mx + s / 2, my + s * 0.16, cross)


def flag_sheet():
    c = Canvas(26 * CELL_W, 26 * CELL_H)
    for code, design in sorted(FLAGS.items()):
        r = ord(code[0]) - ord("A")
        col = ord(code[1]) - ord("A")
        draw_flag(c, col * CELL_W, r * CELL_H, design)
    return c


# ---------------------------------------------------------------------------


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "assets", "img")
    os.makedirs(out, exist_ok=True)
    tgas = {
        "boxart.tga": boxart,
        "pad.tga": lambda: pad(False, FACE_GENERIC),
        "psx_pad.tga": lambda: pad(True, FACE_PSX),
        "psx_pad_analog.tga": lambda: pad(True, FACE_PSX),
        "psx_pad_digital.tga": lambda: pad(False, FACE_PSX),
        "brand_mark.tga": brand_mark,
        "psx_wordmark.tga": lambda: wordmark("PLAYSTATION"),
        "cart_empty.tga": lambda: cartridge(None),
        "cart_red.tga": lambda: cartridge((214, 58, 58)),
        "cart_blue.tga": lambda: cartridge((58, 104, 214)),
        "cart_yellow.tga": lambda: cartridge((232, 190, 40)),
        "cart_green.tga": lambda: cartridge((56, 168, 84)),
        "verdict_ok.tga": lambda: verdict("ok"),
        "verdict_warn.tga": lambda: verdict("warn"),
        "verdict_bad.tga": lambda: verdict("bad"),
        "verdict_none.tga": lambda: verdict("none"),
        "memcard.tga": memcard,
    }
    for name, make in tgas.items():
        write_tga(os.path.join(out, name), make())
        print(name)
    write_png(os.path.join(out, "flags.png"), flag_sheet())
    print("flags.png")


if __name__ == "__main__":
    main()
