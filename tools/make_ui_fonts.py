#!/usr/bin/python3
"""Cuts the in-game UI font subsets and writes them as C++ byte arrays.

Output: ui/psx_ui_font_data.cpp (committed, so a font package update never
moves a golden image). Run it again only to change the fonts on purpose:

    /usr/bin/python3 tools/make_ui_fonts.py [output.cpp]

Inputs are Debian packages (tools/deps/fonts.txt): fonts-inter for the
regular and semibold text faces, fonts-material-design-icons-iconfont for the
icons, python3-fonttools for the cutting.

Text faces: U+0020..U+007E and the 14 extra punctuation and arrow code
points, nothing else; outlines converted from CFF to TrueType quadratics,
hinting and layout tables dropped, scaled to 2048 units per em with the hhea
metrics the UI layout is drawn for (ascent 1984, descent -494, gap 0).
Icon face: eight glyphs mapped to the eight private-use code points the menu
bar uses; the game-controller glyph is mapped to U+E6EC.
"""

import io
import sys

from fontTools import subset
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.scaleUpem import scale_upem

INTER_DIR = "/usr/share/fonts/opentype/inter/"
ICONS_TTF = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"

TEXT_EXTRA = [0x00D7, 0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
              0x2026, 0x2190, 0x2191, 0x2192, 0x2193, 0x2713]
TEXT_CODEPOINTS = list(range(0x20, 0x7F)) + TEXT_EXTRA

# Code point the UI asks for -> code point of the glyph in the icon package.
ICONS = [
    (0xE050, 0xE050),  # volume_up: Audio
    (0xE2C7, 0xE2C7),  # folder: File
    (0xE417, 0xE417),  # remove_red_eye: View
    (0xE429, 0xE429),  # tune: added menus, and the icon slot's reference width
    (0xE6EC, 0xEA28),  # sports_esports: Game
    (0xE87B, 0xE87B),  # extension: Mods
    (0xEA0B, 0xEA0B),  # bolt: Cheats
    (0xEF5B, 0xEF5B),  # monitor: Video
]

TEXT_UPEM = 2048
TEXT_ASCENT = 1984
TEXT_DESCENT = -494


def subset_options():
    opts = subset.Options()
    opts.layout_features = []
    opts.hinting = False
    opts.notdef_outline = True
    opts.name_IDs = [0, 1, 2, 3, 4, 5, 6, 13, 14]  # keep copyright and licence
    opts.name_languages = [0x409]
    opts.drop_tables += ["GSUB", "GPOS", "GDEF", "DSIG", "kern", "STAT"]
    return opts


def cff_to_glyf(font):
    """Replaces the CFF outlines by TrueType quadratic ones."""
    glyph_order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    glyphs = {}
    for name in glyph_order:
        pen = TTGlyphPen(glyph_set)
        glyph_set[name].draw(Cu2QuPen(pen, max_err=1.0, reverse_direction=True))
        glyphs[name] = pen.glyph()
    del font["CFF "]
    font["loca"] = newTable("loca")
    glyf = font["glyf"] = newTable("glyf")
    glyf.glyphOrder = glyph_order
    glyf.glyphs = glyphs
    for name in glyph_order:
        glyphs[name].recalcBounds(glyf)
    font["head"].glyphDataFormat = 0
    maxp = font["maxp"]
    maxp.tableVersion = 0x00010000
    for field in ("maxZones", "maxTwilightPoints", "maxStorage", "maxFunctionDefs",
                  "maxInstructionDefs", "maxStackElements", "maxSizeOfInstructions",
                  "maxComponentElements", "maxPoints", "maxContours",
                  "maxCompositePoints", "maxCompositeContours", "maxComponentDepth"):
        setattr(maxp, field, 0)
    maxp.maxZones = 1
    post = font["post"]
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = glyph_order
    font.sfntVersion = "\x00\x01\x00\x00"


def serialise(font):
    # The package's own date stays in the head table: the same inputs give
    # the same bytes on every run.
    font.recalcTimestamp = False
    buf = io.BytesIO()
    font.save(buf)
    return buf.getvalue()


def text_face(filename):
    font = TTFont(INTER_DIR + filename)
    sub = subset.Subsetter(subset_options())
    sub.populate(unicodes=TEXT_CODEPOINTS)
    sub.subset(font)
    cff_to_glyf(font)
    # Reload so the converted outlines are compiled once before scaling.
    font = TTFont(io.BytesIO(serialise(font)))
    scale_upem(font, TEXT_UPEM)
    hhea = font["hhea"]
    hhea.ascent, hhea.descent, hhea.lineGap = TEXT_ASCENT, TEXT_DESCENT, 0
    cmap = set(font.getBestCmap())
    if cmap != set(TEXT_CODEPOINTS):
        sys.exit("make_ui_fonts: %s does not cover the text set exactly" % filename)
    return serialise(font)


def icon_face():
    font = TTFont(ICONS_TTF)
    source = font.getBestCmap()
    wanted = {}
    for ui_cp, pkg_cp in ICONS:
        if pkg_cp not in source:
            sys.exit("make_ui_fonts: icon U+%04X missing from the icon package" % pkg_cp)
        wanted[ui_cp] = source[pkg_cp]
    sub = subset.Subsetter(subset_options())
    sub.populate(glyphs=sorted(set(wanted.values())))
    sub.subset(font)
    # The subsetter keeps only the package's own mapping; the UI's mapping
    # replaces it in one Unicode BMP subtable.
    from fontTools.ttLib.tables._c_m_a_p import cmap_format_4
    table = cmap_format_4(4)
    table.platformID, table.platEncID, table.language = 3, 1, 0
    table.cmap = dict(wanted)
    font["cmap"].tables = [table]
    if set(font.getBestCmap()) != {cp for cp, _ in ICONS}:
        sys.exit("make_ui_fonts: icon mapping is not the eight code points")
    return serialise(font)


def c_array(name, data):
    lines = ["extern const unsigned char %s[] = {" % name]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    lines.append("};")
    lines.append("extern const unsigned int %s_SIZE = %d;" % (name, len(data)))
    return "\n".join(lines)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "ui/psx_ui_font_data.cpp"
    regular = text_face("Inter-Regular.otf")
    semibold = text_face("Inter-SemiBold.otf")
    icons = icon_face()
    text = [
        "// The UI font's three faces as compiled-in TrueType data, written by",
        "// tools/make_ui_fonts.py; do not edit. Regular and semibold: subsets of",
        "// Inter (SIL Open Font License 1.1, from fonts-inter). Icons: a subset of",
        "// Material Icons (Apache License 2.0, from",
        "// fonts-material-design-icons-iconfont). The licence texts ship with",
        "// those packages.",
        '#include "ui/psx_ui_font_data.h"',
        "",
        c_array("PSX_UI_FONT_REGULAR_TTF", regular),
        "",
        c_array("PSX_UI_FONT_SEMIBOLD_TTF", semibold),
        "",
        c_array("PSX_UI_FONT_ICONS_TTF", icons),
        "",
    ]
    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(text))
    print("make_ui_fonts: wrote %s (regular %d, semibold %d, icons %d bytes)"
          % (out, len(regular), len(semibold), len(icons)))


if __name__ == "__main__":
    main()
