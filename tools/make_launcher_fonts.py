#!/usr/bin/python3
"""Cuts the launcher's font subsets into assets/fonts/ from Debian's font
packages (fonts-lato, fonts-noto-cjk, fonts-noto-core; python3-fonttools).

The launcher draws with 16-bit glyph codes, so only basic-plane ranges are
kept: Latin for the primary font, kana and the first level of JIS kanji for
the Japanese font, and the symbol blocks the pages use. No emoji font is
packaged: colour emoji come from the emoji sprites instead.

Usage: tools/make_launcher_fonts.py [out_dir]   (default: assets/fonts)
"""
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

LATO = "/usr/share/fonts/truetype/lato/Lato-Regular.ttf"
NOTO_CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
NOTO_SYMBOLS2 = "/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf"


def ranges(*pairs):
    out = []
    for lo, hi in pairs:
        out.extend(range(lo, hi + 1))
    return out


def jis_level1_kanji():
    # Rows 16-47 of JIS X 0208 (EUC-JP lead bytes 0xB0-0xCF): the common
    # kanji, about 3000 of them.
    chars = []
    for lead in range(0xB0, 0xD0):
        for trail in range(0xA1, 0xFF):
            try:
                chars.append(ord(bytes([lead, trail]).decode("euc_jp")))
            except UnicodeDecodeError:
                pass
    return chars


def cut(src, dst, codepoints, font_number=0):
    options = subset.Options()
    options.layout_features = []
    options.name_IDs = ["*"]
    options.hinting = False
    options.notdef_outline = True
    options.font_number = font_number
    font = subset.load_font(src, options, dontLoadGlyphNames=True)
    s = subset.Subsetter(options)
    s.populate(unicodes=codepoints)
    s.subset(font)
    subset.save_font(font, dst, options)
    print(f"{dst}: {len(TTFont(dst).getGlyphOrder())} glyphs, {os.path.getsize(dst)} bytes")


def cjk_jp_index(path):
    from fontTools.ttLib import TTCollection
    for i, f in enumerate(TTCollection(path).fonts):
        if "JP" in f["name"].getDebugName(1):
            return i
    return 0


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "assets", "fonts")
    os.makedirs(out, exist_ok=True)
    cut(LATO, os.path.join(out, "LatoLatin-Regular.ttf"), ranges((0x20, 0xFF), (0x2010, 0x2027)))
    jp = ranges((0x20, 0xFF), (0x2000, 0x206F), (0x3000, 0x30FF), (0x31F0, 0x31FF), (0xFF00, 0xFFEF))
    cut(NOTO_CJK, os.path.join(out, "NotoSansJP-Subset.ttf"), jp + jis_level1_kanji(), cjk_jp_index(NOTO_CJK))
    cut(NOTO_SYMBOLS2, os.path.join(out, "NotoSansSymbols2-Regular.ttf"),
        ranges((0x2000, 0x206F), (0x2190, 0x21FF), (0x2300, 0x23FF), (0x2460, 0x24FF), (0x25A0, 0x25FF),
               (0x2600, 0x26FF), (0x2700, 0x27BF), (0x2B00, 0x2BFF)))


if __name__ == "__main__":
    main()
