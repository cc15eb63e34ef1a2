#!/usr/bin/python3
"""Adds a rightwards arrow (U+2192) to the variable Cinzel font, which has no arrows.

    cinzel_arrow.py IN.ttf OUT.ttf

The page writes "→" between two versions in Cinzel; without the glyph the browser takes it from
another face. The arrow is drawn in Cinzel's own strokes: the shaft is the minus sign's bar, the
head is the right guillemet's wedge at 0.8 of its size, and both follow the weight axis as those
glyphs do (their deltas at the heaviest master, scaled with them). Needs python3-fonttools.
"""
import sys

from fontTools.ttLib import TTFont
from fontTools.ttLib.tables import ttProgram
from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphCoordinates
from fontTools.ttLib.tables.TupleVariation import TupleVariation

NAME = "arrowright"
CODEPOINT = 0x2192
HEAD_SCALE = 0.8
TIP_X = 680  # the tip of the head at the lightest weight
ADVANCE = 720


def outline(font, name):
    glyf = font["glyf"]
    coords, ends, flags = glyf[name].getCoordinates(glyf)
    return list(coords), list(ends), list(flags)


def area(points):
    """Twice the signed area of a closed polygon: its sign gives the winding."""
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]))


def heaviest_deltas(font, name, points):
    """The glyph's outline deltas at the end of the weight axis (one variation, as Cinzel has)."""
    variations = font["gvar"].variations.get(name, [])
    if len(variations) != 1 or variations[0].axes != {"wght": (0.0, 1.0, 1.0)}:
        raise SystemExit(f"{name}: expected one variation at the heaviest weight")
    deltas = variations[0].coordinates
    return [d if d is not None else (0, 0) for d in deltas[:points]]


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    font = TTFont(sys.argv[1])
    if NAME in font.getGlyphOrder():
        raise SystemExit(f"{sys.argv[1]} already has {NAME}")

    # Shaft: the minus bar, centred on the math axis, stretched from its left end to inside the head.
    bar, _, _ = outline(font, "minus")
    bar_deltas = heaviest_deltas(font, "minus", len(bar))
    top = max(y for _, y in bar)
    bottom = min(y for _, y in bar)
    left = min(x for x, _ in bar)
    axis = (top + bottom) / 2

    # Head: the guillemet's wedge, scaled about its tip and moved so that the tip sits on the axis.
    wedge, wedge_ends, wedge_flags = outline(font, "guilsinglright")
    wedge_deltas = heaviest_deltas(font, "guilsinglright", len(wedge))
    tip = max(wedge, key=lambda p: p[0])
    inner = min((p for p in wedge if abs(p[1] - tip[1]) < 1 and p != tip), key=lambda p: abs(p[0] - tip[0]))
    head = [(TIP_X + (x - tip[0]) * HEAD_SCALE, axis + (y - tip[1]) * HEAD_SCALE) for x, y in wedge]
    head_deltas = [(dx * HEAD_SCALE, dy * HEAD_SCALE) for dx, dy in wedge_deltas]
    # The shaft ends half-way into the wedge's solid middle.
    shaft_end = TIP_X - (tip[0] - inner[0]) * HEAD_SCALE / 2

    shaft = [(left, top), (shaft_end, top), (shaft_end, bottom), (left, bottom)]
    # The two contours overlap; wound the same way, the overlap stays filled.
    if (area(shaft) > 0) != (area(wedge) > 0):
        shaft.reverse()
    # The bar thickens at the heavier weights exactly as the minus sign does.
    by_corner = {(x == left, y == top): d for (x, y), d in zip(bar, bar_deltas)}
    shaft_deltas = [by_corner[(x == left, y == top)] for x, y in shaft]

    glyph = Glyph()
    glyph.numberOfContours = 1 + len(wedge_ends)
    glyph.coordinates = GlyphCoordinates([(round(x), round(y)) for x, y in shaft + head])
    glyph.endPtsOfContours = [3] + [3 + 1 + e for e in wedge_ends]
    glyph.flags = bytearray([1] * 4 + list(wedge_flags))
    glyph.program = ttProgram.Program()
    glyph.program.fromBytecode(b"")
    glyph.recalcBounds(font["glyf"])

    order = font.getGlyphOrder() + [NAME]
    font.setGlyphOrder(order)
    font["glyf"].glyphOrder = order
    font["glyf"][NAME] = glyph
    font["hmtx"][NAME] = (ADVANCE, glyph.xMin)
    tip_delta = wedge_deltas[wedge.index(tip)][0] * HEAD_SCALE
    # Four phantom points follow the outline: origin, advance, top, bottom. The advance grows with
    # the head's tip, so that the space after the arrow stays.
    deltas = [(round(dx), round(dy)) for dx, dy in shaft_deltas + head_deltas]
    deltas += [(0, 0), (round(tip_delta), 0), (0, 0), (0, 0)]
    font["gvar"].variations[NAME] = [TupleVariation({"wght": (0.0, 1.0, 1.0)}, deltas)]

    hvar = font["HVAR"].table
    data = hvar.VarStore.VarData[0]
    data.Item.append([round(tip_delta)])
    data.ItemCount = len(data.Item)
    hvar.AdvWidthMap.mapping[NAME] = len(data.Item) - 1

    if "GDEF" in font and font["GDEF"].table.GlyphClassDef:
        font["GDEF"].table.GlyphClassDef.classDefs[NAME] = 1  # a base glyph
    for table in font["cmap"].tables:
        if table.isUnicode():
            table.cmap[CODEPOINT] = NAME
    font.save(sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
